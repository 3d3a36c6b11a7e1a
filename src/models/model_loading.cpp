#include "models/model_loading.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "speech/engine_binding.hpp"

namespace quorvel {
namespace {

// A failure to send an event is the shell's to handle; nothing is reported here.
void emit_error(App& app, const std::string& text) { app.shell().emit("error", text); }

void emit_status_changed(App& app) { app.shell().emit("status-changed", nullptr); }

// needle_load's code for a model file it refuses: not a model, damaged, a
// format version it does not read. Other failures (out of memory, a
// recogniser that could not start) say nothing against the file.
constexpr std::int32_t kModelRefused = -5;

struct LoadFailure {
    Error error;
    bool file_is_bad;  // the engine refused the bytes
};

std::optional<LoadFailure> load_model_file(SpeechEngine& engine, const std::filesystem::path& model_path) {
    auto bytes = read_whole_file(model_path);
    if (!bytes) return LoadFailure{bytes.error(), false};
    const std::int32_t code =
        entry_points(engine).load(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    std::string().swap(*bytes);  // the engine keeps no pointer into the bytes
    engine.model->set_loaded(code >= 0);
    if (code < 0)
        return LoadFailure{Error("could not load the Quorvel model", Error(last_engine_error(engine))),
                           code == kModelRefused};
    return std::nullopt;
}

}  // namespace

void request_model_load(App& app, const JobSender<SpeechEngine>& stt_jobs, std::shared_ptr<SpeechModelState> model,
                        std::filesystem::path model_path) {
    SpeechModelState::PendingLoad pending(std::move(model));
    submit_job<SpeechEngine>(stt_jobs, [&app, model_path = std::move(model_path),
                                        pending = std::move(pending)](SpeechEngine& engine) mutable {
        load_speech_model(engine, app, model_path);
        pending.release();
    });
}

void load_speech_model(SpeechEngine& engine, App& app, const std::filesystem::path& model_path) {
    if (std::optional<LoadFailure> failure = load_model_file(engine, model_path)) {
        std::error_code ec;
        // Only a file the engine refused is deleted. After a failure of the
        // moment (memory, open files, a read error) the file stays for the
        // next start; one that is already gone needs downloading all the same.
        if (failure->file_is_bad) std::filesystem::remove(model_path, ec);
        if (failure->file_is_bad || !std::filesystem::exists(std::filesystem::symlink_status(model_path, ec)))
            emit_error(app, "The Quorvel model is damaged and was removed; please download it again. (" +
                                failure->error.text() + ")");
        else
            emit_error(app, std::string(kModelKept) + " (" + failure->error.text() + ")");
    }
    emit_status_changed(app);
}

}  // namespace quorvel
