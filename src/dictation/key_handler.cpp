#include "dictation/key_handler.hpp"

#include <system_error>
#include <thread>

#include "audio/capture.hpp"
#include "speech/engine_binding.hpp"
#include "dictation/dictation_events.hpp"
#include "dictation/dictation_settings.hpp"
#include "dictation/dictation_thread.hpp"
#include "common/os_error.hpp"
#include "tts/speech_output.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kHideAfterRefusal = 3000ms;

DictationMode mode_of_press(const Shortcut& shortcut, const Dictation& dictation) {
    const Settings settings = dictation.settings.get();
    if (shortcut == kTranslatedShortcut || settings.default_mode == DictationMode::translated)
        return DictationMode::translated;
    return DictationMode::spoken;
}

void on_release(Dictation& dictation) {
    std::shared_ptr<RecorderHandle> recorder = dictation.active_recorder.take();
    if (recorder) recorder->stop();  // the capture ends and the dictation thread sees its audio close
}

// Everything of a press after its first "listening": the checks, the
// recorder and the dictation thread. A failure is the message to show.
Status start_dictation(App& app, AppState& state, Dictation& dictation, std::uint64_t generation,
                       std::string target) {
    // The model question waits behind whatever "stt" is doing: no lock is held meanwhile.
    Result<bool> ready = is_model_ready(state.stt_jobs);

    // From the session test until the recorder is stored, a recording cannot start.
    std::lock_guard session_lock(state.session_mutex);
    if (state.active_session) return Error("The main window is recording. Stop it first.");
    if (!ready) return ready.error();
    if (!*ready) return Error("The speech model isn't ready yet.");

    stop_speech(state);

    auto capture = start_capture(app, CaptureKind::dictation);
    if (!capture) return capture.error();

    DictationContext context;
    context.app = &app;
    context.stt_jobs = state.stt_jobs;
    context.translate_jobs = state.translate_jobs;
    context.chunks = std::move(capture->chunks);
    context.target_language = std::move(target);
    context.current_mode = dictation.current_mode;
    context.generation = generation;
    context.sample_rate = capture->sample_rate;
    context.paste_turns = dictation.paste_turns;

    auto recorder = std::make_shared<RecorderHandle>(std::move(capture->recorder));
    std::shared_ptr<RecorderHandle> left_behind;
    dictation.active_recorder.with([&](std::shared_ptr<RecorderHandle>& slot) {
        left_behind = std::exchange(slot, recorder);
    });
    if (left_behind) left_behind->stop();  // cannot happen: only presses fill the slot, and this one found it empty

    try {
        std::thread(run_dictation, std::move(context)).detach();
    } catch (const std::system_error& e) {
        // The recorder stays stored until the release stops it.
        return Error(os_error_text(e.code().value()));
    }
    return {};
}

void on_press(App& app, const Shortcut& shortcut) {
    auto state = app.app_state();
    auto dictation = app.dictation_state();
    if (!state || !dictation) return;
    if (is_dictating(*dictation)) return;  // the keys of a dictation are held

    const std::uint64_t generation = ++*dictation->generation;
    const DictationMode mode = mode_of_press(shortcut, *dictation);
    dictation->current_mode->set(mode);
    std::string target = dictation->target_language.get();

    show_widget(app);
    emit_dictation(app, DictationEvent{DictationPhase::listening, "", "", mode, target, ""});

    if (Status started = start_dictation(app, *state, *dictation, generation, std::move(target)); !started) {
        emit_dictation(app, DictationEvent{DictationPhase::error, "", "", DictationMode::spoken, "", started.error().text()});
        hide_widget_later(app, dictation->generation->load(), kHideAfterRefusal);
    }
}

}  // namespace

void on_dictation_shortcut(App& app, const Shortcut& shortcut, KeyState state) {
    if (shortcut != kDictationShortcut && shortcut != kTranslatedShortcut) return;
    try {
        if (state == KeyState::pressed) {
            on_press(app, shortcut);
        } else if (auto dictation = app.dictation_state()) {
            on_release(*dictation);
        }
    } catch (...) {
        // Nothing reaches the shortcut plugin.
    }
}

}  // namespace quorvel
