#include "models/model_loading.hpp"

#include <cstdint>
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

Status load_model_file(SpeechEngine& engine, const std::filesystem::path& model_path) {
    auto bytes = read_whole_file(model_path);
    if (!bytes) return bytes.error();
    const std::int32_t code =
        entry_points(engine).load(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    std::string().swap(*bytes);  // the engine keeps no pointer into the bytes
    engine.loaded = code >= 0;
    if (code < 0) return Error("could not load the Quorvel model", Error(last_engine_error(engine)));
    return {};
}

}  // namespace

void request_model_load(App& app, const JobSender<SpeechEngine>& stt_jobs, std::filesystem::path model_path) {
    submit_job<SpeechEngine>(stt_jobs, [&app, model_path = std::move(model_path)](SpeechEngine& engine) {
        load_speech_model(engine, app, model_path);
    });
}

void load_speech_model(SpeechEngine& engine, App& app, const std::filesystem::path& model_path) {
    Status loaded = load_model_file(engine, model_path);
    if (!loaded) {
        std::error_code ignored;
        std::filesystem::remove(model_path, ignored);
        emit_error(app, "The Quorvel model is damaged and was removed; please download it again. (" +
                            loaded.error().text() + ")");
    }
    emit_status_changed(app);
}

}  // namespace quorvel
