#include "dictation/key_handler.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "audio/capture.hpp"
#include "audio/json_float.hpp"
#include "common/thread.hpp"
#include "dictation/dictation_events.hpp"
#include "dictation/dictation_settings.hpp"
#include "dictation/dictation_thread.hpp"
#include "session/recording.hpp"
#include "speech/speech_engine.hpp"
#include "speech/speech_stream.hpp"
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

// The recorder reports to the dictation window. When the microphone closes
// (the keys went up), the window that has the focus is looked up on the
// main thread, without waiting for it there, and sent to `focus`.
CaptureReports dictation_capture_reports(App& app, std::shared_ptr<DictationPill> pill, Sender<FocusAtRelease> focus) {
    CaptureReports reports;
    reports.level = [app = &app](float level) { app->shell().emit_to(kWidgetWindow, "level", json_float(level)); };
    // A stream problem is not shown: the dictation goes on, and its reader hears the silence.
    reports.closed = [app = &app, pill = std::move(pill), focus = std::move(focus)]() mutable {
        app->shell().run_on_main(
            [app, focus = std::exchange(focus, {})]() mutable { focus.send(app->keyboard().focused_window()); });
        pill->microphone_closed();
    };
    return reports;
}

// A press accepted on the main thread, whose start runs on a thread of its own.
struct PressStart {
    App* app;
    std::shared_ptr<AppState> state;
    std::shared_ptr<Dictation> dictation;
    std::uint64_t generation;
    std::string target;
    std::chrono::steady_clock::time_point pressed_at;
    // Held until the start has run: the program's end waits for it, and then for its dictation.
    std::shared_ptr<WorkToFinish::Token> unfinished;
    bool stored = false;  // the recorder is in the slot: the slot is no longer this press's to clear
};

// The checks, the recorder and the dictation thread. A failure is the message
// to show. From the test for a recording until the recorder is stored,
// recordings are held off, so none can start in between.
Status start_dictation(PressStart& press) {
    App& app = *press.app;
    AppState& state = *press.state;
    Dictation& dictation = *press.dictation;

    std::optional<RecordingsHeldOff> no_recording = hold_off_recordings(state);
    if (!no_recording) return Error("The main window is recording. Stop it first.");
    // Known without a job on "stt", which may be busy for minutes: the
    // microphone opens at once, and its audio waits for the engine. A load
    // still under way is waited for by the dictation, with the microphone open.
    const SpeechModelState::Readiness model = state.speech_model->readiness();
    if (model == SpeechModelState::Readiness::absent) return Error(kModelNotReady);

    stop_speech(state);

    auto pill = std::make_shared<DictationPill>(app, dictation.current_mode, press.target);
    auto [focus_sender, focus_receiver] = make_channel<FocusAtRelease>();
    auto capture = start_capture(app, dictation_capture_reports(app, pill, std::move(focus_sender)));
    if (!capture) return capture.error();

    DictationContext context;
    context.app = &app;
    context.stt_jobs = state.stt_jobs;
    context.translate_jobs = state.translate_jobs;
    context.chunks = std::move(capture->chunks);
    context.target_language = std::move(press.target);
    context.current_mode = dictation.current_mode;
    context.generation = press.generation;
    context.pressed_at = press.pressed_at;
    context.sample_rate = capture->sample_rate;
    context.paste_turns = dictation.paste_turns;
    context.stream_place = reserve_stream(state.stream_turns);
    context.pill = std::move(pill);
    context.focus_at_release = std::move(focus_receiver);
    context.words = std::make_shared<DictationWords>();
    context.unfinished =
        state.work_to_finish->begin(std::string(kDictationLoss), [words = context.words] { return words->cut_off(); });
    if (model == SpeechModelState::Readiness::loading) {
        context.loading_model = state.speech_model;
        context.pill->waiting(true);  // the audio waits behind the load
    }

    auto recorder = std::make_shared<RecorderHandle>(std::move(capture->recorder));
    bool released = false;
    std::shared_ptr<RecorderHandle> left_behind;
    dictation.active_recorder.with([&](DictationRecorder& slot) {
        left_behind = std::exchange(slot.handle, recorder);
        released = std::exchange(slot.released, false);
        slot.starting = false;
    });
    press.stored = true;
    no_recording.reset();
    if (left_behind) left_behind->stop();  // cannot happen: only this start fills the slot, and the press found it empty

    // Should the thread not start, the recorder stays stored until the release stops it.
    Status started = spawn_detached([context = std::move(context)]() mutable { run_dictation(std::move(context)); });
    if (released) end_held_dictation(dictation);  // the keys went up while this dictation started
    return started;
}

void refuse(App& app, std::uint64_t generation, const Error& error) {
    emit_dictation(app, DictationEvent{DictationPhase::error, "", "", DictationMode::spoken, "", error.text()});
    hide_widget_later(app, generation, time_to_read(error.text(), kHideAfterRefusal));
}

void run_press_start(PressStart press) {
    set_current_thread_name("dictation-start");
    Status started = Error("internal error");
    try {
        started = start_dictation(press);
    } catch (const std::exception& e) {
        started = Error(std::string("internal error: ") + e.what());
    } catch (...) {
        started = Error("internal error");
    }
    if (started) return;
    // The error is shown before the next press can be accepted.
    try {
        refuse(*press.app, press.generation, started.error());
    } catch (...) {
        // The slot is freed all the same.
    }
    if (press.stored) return;
    press.dictation->active_recorder.with([](DictationRecorder& slot) {
        slot.starting = false;
        slot.released = false;
    });
}

void on_press(App& app, const Shortcut& shortcut) {
    auto state = app.app_state();
    auto dictation = app.dictation_state();
    if (!state || !dictation) return;
    // Ignored while the keys of a dictation are held, and while a press is still starting.
    const bool accepted = dictation->active_recorder.with([](DictationRecorder& slot) {
        if (slot.starting || slot.handle) return false;
        slot.starting = true;
        slot.released = false;
        return true;
    });
    if (!accepted) return;

    const std::uint64_t generation = ++*dictation->generation;
    const DictationMode mode = mode_of_press(shortcut, *dictation);
    dictation->current_mode->set(mode);
    std::string target = dictation->target_language.get();

    show_widget(app);
    emit_dictation(app, DictationEvent{DictationPhase::listening, "", "", mode, target, ""});

    PressStart press{&app, state, dictation, generation, std::move(target), app.clock().now(),
                     std::make_shared<WorkToFinish::Token>(state->work_to_finish->begin(std::string(kDictationLoss)))};
    Status spawned = spawn_detached([press]() mutable { run_press_start(std::move(press)); });
    if (!spawned) {
        refuse(app, generation, spawned.error());
        dictation->active_recorder.with([](DictationRecorder& slot) { slot.starting = false; });
    }
}

}  // namespace

std::shared_ptr<RecorderHandle> release_dictation_keys(Dictation& dictation) {
    std::shared_ptr<RecorderHandle> recorder = dictation.active_recorder.with([](DictationRecorder& slot) {
        if (slot.starting) slot.released = true;  // its start ends the dictation once it has begun
        return std::exchange(slot.handle, nullptr);
    });
    return recorder;
}

void end_held_dictation(Dictation& dictation) {
    // The capture ends and the dictation thread sees its audio close.
    if (std::shared_ptr<RecorderHandle> recorder = release_dictation_keys(dictation)) recorder->stop();
}

void on_dictation_shortcut(App& app, const Shortcut& shortcut, KeyState state) {
    if (shortcut != kDictationShortcut && shortcut != kTranslatedShortcut) return;
    try {
        if (state == KeyState::pressed) {
            on_press(app, shortcut);
        } else if (auto dictation = app.dictation_state()) {
            end_held_dictation(*dictation);
        }
    } catch (...) {
        // Nothing reaches the shortcut plugin.
    }
}

}  // namespace quorvel
