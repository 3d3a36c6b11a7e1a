// The dictation shortcuts' handler: which presses start a dictation and in
// which mode, the checks before the microphone opens and their messages, the
// release, the window's delayed hide against newer presses, and the end of a
// recording dictation when the shortcuts are withdrawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <ostream>
#include <thread>

#include "app/end_notes.hpp"
#include "app/shutdown.hpp"
#include "audio/wav_bytes.hpp"
#include "dictation/dictation_fixture.hpp"
#include "dictation/dictation_events.hpp"
#include "dictation/dictation_settings.hpp"
#include "dictation/dictation_thread.hpp"
#include "dictation/key_handler.hpp"
#include "dictation/paste.hpp"
#include "session/file_transcription.hpp"
#include "support/eventually.hpp"
#include "support/worker_gate.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

const Shortcut kCtrlSpace{kControl, "Space"};

class KeyHandler : public DictationFixture {
protected:
    // A press, and the end of its start (which runs on a thread of its own).
    void press(const Shortcut& s = kDictationShortcut) {
        on_dictation_shortcut(app, s, KeyState::pressed);
        ASSERT_TRUE(wait_press_started());
    }
    void release(const Shortcut& s = kDictationShortcut) { on_dictation_shortcut(app, s, KeyState::released); }

    // Plays the microphone: `n` samples of a quiet tone.
    void speak(std::size_t n) {
        std::vector<float> samples(n, 0.05f);
        ASSERT_TRUE(audio.deliver(std::span<const float>(samples)));
    }
    // A main-window recording in the session slot (its content is never looked at).
    void store_session() {
        static int token;
        state->active_session = std::shared_ptr<RecordingSession>(std::shared_ptr<RecordingSession>(),
                                                                  reinterpret_cast<RecordingSession*>(&token));
    }
    // A speech process in the speaker slot; true once it has been stopped.
    std::function<bool()> speaking() {
        auto child = fake.processes.spawn(SpawnRequest{});
        EXPECT_TRUE(child);
        state->speaker = std::move(*child);
        auto record = fake.processes.records.back();
        return [record] { return record->terminated; };
    }

    // Waits until a dictation's first job (its reset) waits on the busy "stt" worker.
    bool reset_queued() {
        return eventually([&] {
            std::lock_guard lock(state->stt_jobs.load()->mutex);
            return state->stt_jobs.load()->queued == 1;
        });
    }
    // The end of the program, as the closed main window starts it, on a
    // thread of its own; `guard` only catches a hang.
    std::future<void> start_end(std::chrono::seconds guard = 60s) {
        return std::async(std::launch::async,
                          [this, guard] { finish_before_exit(app, std::chrono::steady_clock::now() + guard); });
    }
    // Waits for the end, moving the fake clock on: the end waits for the
    // dictation window's last hide.
    void wait_end(std::future<void>& end) {
        while (end.wait_for(20ms) != std::future_status::ready) fake.clock.advance(std::chrono::hours(1));
        end.get();
    }

    std::vector<Json> events_since(std::size_t before) const {
        const std::vector<Json> all = dictation_events();
        return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    }

    StreamScript& script = StreamScript::get();
};

struct ModeCase {
    const char* name;
    Shortcut shortcut;
    DictationMode default_mode;
    const char* mode;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PressModes : public KeyHandler, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PressModes, APressRecordsInItsModeUntilTheRelease) {
    const ModeCase& c = GetParam();
    dictation->settings.set(Settings{true, c.default_mode});
    dictation->target_language.set("fr");
    auto speech_stopped = speaking();
    script.stop({});
    script.step(StreamScript::update("Bonjour.", "", "en"));
    script.stop(StreamScript::update(""));

    press(c.shortcut);
    EXPECT_EQ(*dictation->generation, 1u);
    EXPECT_TRUE(is_dictating(*dictation));
    EXPECT_EQ(dictation->current_mode->get(), c.mode == std::string("spoken") ? DictationMode::spoken : DictationMode::translated);
    EXPECT_EQ(fake.shell.window_operations(), std::vector<std::string>{"show widget"});
    EXPECT_EQ(dictation_events(), std::vector<Json>{event("listening", "", "", c.mode, "fr", "")});
    EXPECT_TRUE(speech_stopped());
    EXPECT_EQ(audio.streams_alive(), 1);

    // A press of either shortcut while the keys are held is ignored whole.
    dictation->target_language.set("de");
    press(kTranslatedShortcut);
    press(kDictationShortcut);
    EXPECT_EQ(*dictation->generation, 1u);

    fake.clock.advance(50ms);  // a "level" at most every 50 ms
    speak(16000);
    ASSERT_TRUE(fake.shell.wait_for("dictation", 2));
    EXPECT_FALSE(fake.shell.events_named("level").empty());
    release(kTranslatedShortcut);  // either shortcut's release ends it
    EXPECT_FALSE(is_dictating(*dictation));
    EXPECT_EQ(audio.streams_alive(), 0);

    const Json last = final_event(3);
    if (c.mode == std::string("spoken")) {
        EXPECT_EQ(last, event("typed", "Bonjour.", "", "spoken", "fr", ""));
    } else {  // translated into the target of the press, whose pack is missing: the words wait on the clipboard
        EXPECT_EQ(last, event("error", "", "", "translated", "fr",
                              "Couldn't translate: the en→fr language pack is not installed. The text is on the "
                              "clipboard: paste it where it should go."));
        EXPECT_EQ(clipboard.content(), "Bonjour.");
    }
    release();  // the other key's release finds nothing to stop
    EXPECT_EQ(dictation_events().size(), 5u);  // listening, listening, recognising at the release, working, the outcome
}

INSTANTIATE_TEST_SUITE_P(Shortcuts, PressModes,
                         ::testing::Values(ModeCase{"alt_space_spoken", kDictationShortcut, DictationMode::spoken, "spoken"},
                                           ModeCase{"alt_shift_space_spoken", kTranslatedShortcut, DictationMode::spoken, "translated"},
                                           ModeCase{"alt_space_translated", kDictationShortcut, DictationMode::translated, "translated"},
                                           ModeCase{"alt_shift_space_translated", kTranslatedShortcut, DictationMode::translated,
                                                    "translated"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    bool session = false;
    bool model_loaded = true;
    bool microphone = true;
    const char* message;
    bool speech_stopped;
    // The window stays until the message can have been read: 1.5 s and 0.3 s a word.
    std::chrono::milliseconds shown;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PressRefusals : public KeyHandler, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PressRefusals, AFailedPressShowsItsMessageAndHidesTheWindowLater) {
    const RefusalCase& c = GetParam();
    if (c.session) store_session();
    if (!c.model_loaded) state->speech_model->set_loaded(false);
    audio.has_device = c.microphone;
    dictation->settings.set(Settings{true, DictationMode::translated});
    auto speech_stopped = speaking();

    press(kTranslatedShortcut);
    ++hides_started;
    EXPECT_FALSE(is_dictating(*dictation));
    EXPECT_EQ(dictation_events(), (std::vector<Json>{event("listening", "", "", "translated", "de", ""),
                                                     event("error", "", "", "spoken", "", c.message)}));
    EXPECT_EQ(speech_stopped(), c.speech_stopped);
    EXPECT_EQ(dictation->current_mode->get(), DictationMode::translated);  // a refused press leaves its mode

    release();  // nothing to stop, nothing sent
    EXPECT_EQ(dictation_events().size(), 2u);

    ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
    fake.clock.advance(c.shown - 1ms);
    EXPECT_TRUE(fake.clock.wait_for_sleepers(1, 100ms));
    EXPECT_EQ(fake.shell.window_operations(), (std::vector<std::string>{"show widget"}));
    fake.clock.advance(1ms);
    ASSERT_TRUE(fake.shell.wait_for_main_tasks(1));
    EXPECT_EQ(fake.shell.window_operations(), (std::vector<std::string>{"show widget", "hide widget"}));

    // Nothing was stored: the next press is accepted.
    audio.has_device = true;
    state->active_session.reset();
    state->speech_model->set_loaded(true);
    press();
    EXPECT_EQ(*dictation->generation, 2u);
    EXPECT_TRUE(is_dictating(*dictation));
    release();
    final_event(3);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, PressRefusals,
    ::testing::Values(
        RefusalCase{"main_window_records", true, true, true, "The main window is recording. Stop it first.", false, 3900ms},
        RefusalCase{"recording_is_reported_before_the_model", true, false, true,
                    "The main window is recording. Stop it first.", false, 3900ms},
        RefusalCase{"model_not_ready", false, false, true, "The speech model isn't ready yet.", false, 3300ms},
        RefusalCase{"no_microphone", false, true, false,
                    "No microphone found. Connect one, or choose it as the input in your desktop's sound settings.", true,
                    6300ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyHandler, OtherShortcutsChangeNothing) {
    press(kCtrlSpace);
    release(kCtrlSpace);
    press(Shortcut{kAlt, "v"});
    EXPECT_EQ(*dictation->generation, 0u);
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_TRUE(fake.shell.window_operations().empty());
}

TEST_F(KeyHandler, WordsSpokenWhileTheEngineIsBusyAreTypedOnceItIsFree) {
    WorkerGate<SpeechEngine> busy(state->stt_jobs);  // a long job, as a file transcription

    // Without a model the press is refused at once: the busy engine is not asked.
    state->speech_model->set_loaded(false);
    press();
    ++hides_started;
    EXPECT_EQ(dictation_events().back(), event("error", "", "", "spoken", "", "The speech model isn't ready yet."));
    state->speech_model->set_loaded(true);

    script.stop({});  // the reset
    script.step(StreamScript::update("Hello", "wor", "en"));
    script.step(StreamScript::update("world."));
    script.stop(StreamScript::update(""));
    const std::size_t before = dictation_events().size();
    press();
    ASSERT_TRUE(is_dictating(*dictation));
    EXPECT_EQ(audio.streams_alive(), 1) << "the microphone opens while the engine is busy";
    speak(16000);
    speak(8000);
    ASSERT_TRUE(reset_queued());
    release();
    EXPECT_EQ(audio.streams_alive(), 0);
    // The words wait: nothing reached the engine, and the window says so.
    EXPECT_TRUE(script.calls().empty());
    EXPECT_EQ(events_since(before), (std::vector<Json>{event("listening", "", "", "spoken", "de", ""),
                                                       event("recognising", "", kWaitingForTheEngine, "spoken", "de", "")}));

    busy.open();
    EXPECT_EQ(final_event(before + 2), event("typed", "Hello world.", "", "spoken", "de", ""));
    EXPECT_EQ(script.calls(), (std::vector<StreamScript::Call>{{"stop"}, {"step", 16000}, {"step", 8000, "en"}, {"stop"}}));
    EXPECT_EQ(log.entries()[1], "write Hello world.");
    // Once the engine has taken the audio up, the words show as they come and stay until the outcome.
    EXPECT_EQ(events_since(before + 2), (std::vector<Json>{event("recognising", "", "", "spoken", "de", ""),
                                                           event("recognising", "Hello", "wor", "spoken", "de", ""),
                                                           event("recognising", "Hello world.", "", "spoken", "de", ""),
                                                           event("working", "Hello world.", "", "spoken", "de", ""),
                                                           event("typed", "Hello world.", "", "spoken", "de", "")}));
}

// The keys tapped on an idle engine: the pill never says the engine is busy.
TEST_F(KeyHandler, AQuickTapNeverSaysTheEngineIsBusy) {
    script.stop({});
    script.stop(StreamScript::update(""));
    press();
    speak(800);
    release();
    EXPECT_EQ(final_event(1), event("error", "", "", "spoken", "de", "Didn't catch that."));
    EXPECT_EQ(dictation_events(), (std::vector<Json>{event("listening", "", "", "spoken", "de", ""),
                                                     event("recognising", "", "", "spoken", "de", ""),
                                                     event("working", "", "", "spoken", "de", ""),
                                                     event("error", "", "", "spoken", "de", "Didn't catch that.")}));
}

// Where the keyboard focus was as the keys went up, and where it is once the
// text is ready (the engine was busy meanwhile). The window system reports
// no window for a focus on nothing, on the root window or on the window
// manager's own window alike.
struct FocusCase {
    const char* name;
    std::optional<FocusedWindow> at_release;
    std::optional<FocusedWindow> when_ready;
    const char* message;  // "" when typed
    std::optional<std::string> clipboard_after;
    bool keys_sent;
};
void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.name; }

const FocusedWindow kEditor{"mousepad", "Mousepad", 0x1400003};
const FocusedWindow kTerminal{"xterm", "XTerm", 0x1800022};
const FocusedWindow kOtherEditor{"mousepad", "Mousepad", 0x1400077};  // the same program's second window
const FocusedWindow kMainWindow{"quorvel-translator", "Quorvel-translator", 0x2000005, true};  // this program's main window

class TypedWhereTheUserWas : public KeyHandler, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(TypedWhereTheUserWas, TheTextGoesToTheWindowOfTheReleaseOrWaitsOnTheClipboard) {
    const FocusCase& c = GetParam();
    clipboard.text = "earlier";
    keyboard.move_focus(c.at_release);
    WorkerGate<SpeechEngine> busy(state->stt_jobs);
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    release();
    keyboard.move_focus(c.when_ready);
    busy.open();

    const Json last = final_event(1);
    if (*c.message) {
        EXPECT_EQ(last, event("error", "", "", "spoken", "de", c.message));
    } else {
        EXPECT_EQ(last, event("typed", "Hello.", "", "spoken", "de", ""));
    }
    EXPECT_EQ(clipboard.content(), c.clipboard_after);
    const auto entries = log.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "open"), c.keys_sent ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Focus, TypedWhereTheUserWas,
    ::testing::Values(
        FocusCase{"focus_unchanged", kEditor, kEditor, "", "earlier", true},
        FocusCase{"moved_to_another_program", kEditor, kTerminal, kFocusMoved.data(), "Hello.", false},
        FocusCase{"moved_to_another_window_of_the_program", kEditor, kOtherEditor, kFocusMoved.data(), "Hello.", false},
        FocusCase{"moved_to_no_window", kEditor, std::nullopt, kFocusMoved.data(), "Hello.", false},
        FocusCase{"no_window_at_the_release", std::nullopt, kEditor, kNoFocusedWindow.data(), "Hello.", false},
        FocusCase{"no_window_at_all", std::nullopt, std::nullopt, kNoFocusedWindow.data(), "Hello.", false},
        FocusCase{"this_programs_own_window", kMainWindow, kMainWindow, kOwnWindow.data(), "Hello.", false},
        FocusCase{"moved_to_this_programs_own_window", kEditor, kMainWindow, kFocusMoved.data(), "Hello.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The window with the focus cannot be found out as the keys go up (the
// window system fails to answer): the words wait on the clipboard, and the
// window says why.
TEST_F(KeyHandler, AFocusThatCannotBeFoundOutLeavesTheWordsOnTheClipboard) {
    clipboard.text = "earlier";
    keyboard.focus_error = "the X server did not answer";
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    release();
    EXPECT_EQ(final_event(1), event("error", "", "", "spoken", "de",
                                    std::string(kFocusUnknown) + " (the X server did not answer)"));
    EXPECT_EQ(clipboard.content(), "Hello.");
    const auto entries = log.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "open"), 0) << "no key is sent";
}

// Two dictations one after the other: the second is typed after a space
// where it follows the first's sentence in the same window, soon after.
struct SequenceCase {
    const char* name;
    const char* first;
    std::optional<FocusedWindow> second_window;  // nullopt: the first's window
    std::chrono::milliseconds gap;
    bool own_window_between;  // a dictation into this program's window in between (left on the clipboard)
    const char* second_typed;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class DictationsInARow : public KeyHandler, public ::testing::WithParamInterface<SequenceCase> {
protected:
    // One dictation of `text` into `window`; its outcome.
    Json dictate(const std::string& text, const FocusedWindow& window) {
        keyboard.move_focus(window);
        script.stop({});
        script.stop(StreamScript::update(text));
        const std::size_t before = dictation_events().size();
        press();
        speak(1000);
        release();
        return final_event(before + 1);
    }
    // What each paste put on the clipboard to be pasted (not the user's text put back).
    std::vector<std::string> pasted() const {
        std::vector<std::string> out;
        for (const std::string& entry : log.entries())
            if (entry.starts_with("write ") && entry != "write earlier") out.push_back(entry.substr(6));
        return out;
    }
};

TEST_P(DictationsInARow, ASentenceTypedAfterAnotherIsSeparatedAsATypistWould) {
    const SequenceCase& c = GetParam();
    clipboard.text = "earlier";
    EXPECT_EQ(dictate(c.first, kEditor)["phase"], "typed");
    if (c.own_window_between) {
        EXPECT_EQ(dictate("Elsewhere.", kMainWindow)["message"], kOwnWindow.data());
    }
    clipboard.text = "earlier";
    fake.clock.advance(c.gap);
    const Json second = dictate("Please send the report.", c.second_window.value_or(kEditor));
    EXPECT_EQ(second, event("typed", "Please send the report.", "", "spoken", "de", ""));  // the pill shows the words
    EXPECT_EQ(pasted().back(), c.second_typed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DictationsInARow,
    ::testing::Values(
        SequenceCase{"after_a_sentence_in_the_same_window", "The quick brown fox jumps over the lazy dog.", std::nullopt,
                     2s, false, " Please send the report."},
        SequenceCase{"after_words_without_a_sentence_end", "the quick brown fox", std::nullopt, 2s, false,
                     "Please send the report."},
        SequenceCase{"in_another_window_of_the_program", "Over the lazy dog.", kOtherEditor, 2s, false, "Please send the report."},
        SequenceCase{"pressed_half_a_minute_later", "Over the lazy dog.", std::nullopt, 30s, false,
                     "Please send the report."},
        SequenceCase{"after_words_left_on_the_clipboard_in_between", "Over the lazy dog.", std::nullopt, 2s, true,
                     "Please send the report."}),
    [](const auto& info) { return std::string(info.param.name); });

// The main window is closed while a dictation's words wait for the engine:
// the end of the program lets it type them first.
TEST_F(KeyHandler, TheEndOfTheProgramLetsADictationFinish) {
    WorkerGate<SpeechEngine> busy(state->stt_jobs);  // a long job, as a file transcription
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    release();
    auto finished = start_end();
    busy.open();
    wait_end(finished);
    ++hides_started;
    EXPECT_EQ(dictation_events().back(), event("typed", "Hello.", "", "spoken", "de", ""));
    EXPECT_EQ(log.entries()[1], "write Hello.");
}

// A long file transcription gives the engine to a dictation after the window
// it is on: the words are typed while the file waits, and then it goes on.
TEST_F(KeyHandler, ADictationGoesBeforeTheNextWindowOfAFile) {
    const auto path = fake.temp / "long.wav";
    write_file(path, wav_file(WavHeader::pcm(16), std::string(3 * kFileWindows.length * 2, '\0')));  // three windows
    ASSERT_TRUE(transcribe_file(app, path.string(), std::nullopt, "de"));
    ASSERT_TRUE(eventually([&] { return script.windows_started() == 1; }));
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    release();
    ASSERT_TRUE(reset_queued());

    script.allow_windows(1);  // the window under way ends
    EXPECT_EQ(final_event(1), event("typed", "Hello.", "", "spoken", "de", ""));
    EXPECT_TRUE(eventually([&] { return script.windows_started() == 2; })) << "the file goes on";
    script.allow_windows(10);  // windows of silence end in their last 3 s: more than three
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 1));
    EXPECT_TRUE(fake.shell.events_named("error").empty());
    (void)run_job(state->translate_jobs, [](PackCache&) {});  // its translation is done before the test's objects go
}

// The main window is closed while a dictation's words wait behind a long
// file transcription: the transcription, whose result no window would show,
// stops after the window it is on, and the dictation types its words.
TEST_F(KeyHandler, TheEndOfTheProgramStopsAFileTranscriptionThatHoldsUpADictation) {
    const auto path = fake.temp / "long.wav";
    write_file(path, wav_file(WavHeader::pcm(16), std::string(3 * kFileWindows.length * 2, '\0')));  // three windows
    ASSERT_TRUE(transcribe_file(app, path.string(), std::nullopt, "de"));
    ASSERT_TRUE(eventually([&] { return script.windows_started() == 1; }));
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    release();
    ASSERT_TRUE(reset_queued());

    // A transcription that went on would hold the dictation until the guard.
    auto finished = start_end();
    EXPECT_TRUE(eventually([&] { return state->file_transcriptions_stopped->load(); }));
    script.allow_windows(1);  // the window under way ends
    wait_end(finished);
    EXPECT_EQ(dictation_events().back(), event("typed", "Hello.", "", "spoken", "de", ""));

    // The transcription ends without another window.
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 1));
    EXPECT_EQ(script.windows_started(), 1);
    (void)final_event(1);  // the dictation's outcome, and its hide
    const auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, kClosing);
}

// The engine is still busy when the end's time is up: the words are cut
// off, and standard error says so, since no window is left to say it.
TEST_F(KeyHandler, TheEndOfTheProgramSaysWhichDictationItCutsOff) {
    WorkerGate<SpeechEngine> busy(state->stt_jobs);
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    release();
    ASSERT_TRUE(eventually([&] { return state->work_to_finish->losses().size() == 1; }))
        << "the press's start has handed over to the dictation";

    ::testing::internal::CaptureStderr();
    finish_before_exit(app, std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "The program ended before this was done, so it is lost: the words of a dictation\n");
    busy.open();
    EXPECT_EQ(final_event(1), event("typed", "Hello.", "", "spoken", "de", "")) << "typed as the end ran out";
    EXPECT_EQ(take_end_notes(fake.data_dir()),
              std::vector<std::string>{"The program ended before this was done, so it was lost: the words of a dictation."})
        << "told at the next start";
}

// The engine is still busy with the end of a dictation whose first words it
// has recognised when the end's time is up: those words are kept on the
// clipboard and named with them, on standard error and at the next start;
// the dictation types nothing more.
TEST_F(KeyHandler, TheEndOfTheProgramKeepsTheWordsOfADictationItCutsOff) {
    clipboard.text = "earlier";
    script.stop({});
    script.step(StreamScript::update("Turn on", "the"));  // a tentative word too
    script.stop(StreamScript::update("kitchen light."));
    press();
    speak(16'000);
    ASSERT_TRUE(eventually([&] { return script.calls().size() == 2; })) << "the reset and the first step";
    ASSERT_TRUE(fake.shell.wait_for("dictation", 2)) << "the first words are shown";
    WorkerGate<SpeechEngine> busy(state->stt_jobs);
    release();

    ::testing::internal::CaptureStderr();
    finish_before_exit(app, std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "The program ended before this was done: the words of a dictation. What was recognised of them is on "
              "the clipboard: \u201cTurn on the\u201d\n");
    EXPECT_EQ(clipboard.content(), "Turn on the");
    EXPECT_EQ(take_end_notes(fake.data_dir()),
              std::vector<std::string>{"The program ended before this was done: the words of a dictation. What was "
                                       "recognised of them was put on the clipboard: \u201cTurn on the\u201d"});
    busy.open();
    EXPECT_EQ(final_event(2), event("error", "", "", "spoken", "de", kCutOffByTheEnd));
    const auto entries = log.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "open"), 0) << "nothing is typed";
    EXPECT_EQ(clipboard.content(), "Turn on the");
}

// Words left on the clipboard as the program closes: the window says so
// for its whole time, and only then does the program end.
TEST_F(KeyHandler, TheEndOfTheProgramKeepsTheLastMessageShownForItsTime) {
    WorkerGate<SpeechEngine> busy(state->stt_jobs);
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    auto finished = start_end();
    ASSERT_TRUE(fake.shell.wait_for_main_tasks(1));  // the keys went up: the focus was looked up
    keyboard.move_focus(kOtherEditor);               // and moves on while the words wait for the engine
    busy.open();
    const Json last = final_event(1);
    EXPECT_EQ(last, event("error", "", "", "spoken", "de", kFocusMoved.data()));
    ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
    fake.clock.advance(9599ms);  // the time to read the message's 27 words
    EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "the program ended under the message";
    EXPECT_EQ(hides(), 0);
    fake.clock.advance(1ms);
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);  // only a hang guard
    EXPECT_EQ(hides(), 1);
    wait_end(finished);
}

// The main window is closed while the keys are still held: no release will
// come (the shortcuts went with the window), so the end of the program ends
// the dictation as one would, and its words are typed before the end.
TEST_F(KeyHandler, TheEndOfTheProgramEndsADictationStillHeld) {
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    speak(1000);
    ASSERT_EQ(audio.streams_alive(), 1);
    // A dictation left recording would hold the end until the guard.
    auto finished = start_end();
    wait_end(finished);
    ++hides_started;
    EXPECT_FALSE(is_dictating(*dictation));
    EXPECT_EQ(audio.streams_alive(), 0);
    EXPECT_EQ(dictation_events().back(), event("typed", "Hello.", "", "spoken", "de", ""));
    ASSERT_GE(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[1], "write Hello.");
}

TEST_F(KeyHandler, APressDuringTheModelLoadListensAndWaitsForTheLoad) {
    for (const bool load_succeeds : {true, false}) {
        SCOPED_TRACE(load_succeeds ? "the load succeeds" : "the load fails");
        const std::size_t before = dictation_events().size();
        state->speech_model->set_loaded(false);
        SpeechModelState::PendingLoad load(state->speech_model);
        script.reset();
        script.stop({});
        script.stop(StreamScript::update("Hello."));

        press();
        ASSERT_TRUE(is_dictating(*dictation));
        EXPECT_EQ(audio.streams_alive(), 1);
        speak(1000);
        release();
        state->speech_model->set_loaded(load_succeeds);
        load.release();

        const Json last = final_event(before + 2);
        EXPECT_EQ(dictation_events()[before + 1], event("recognising", "", kWaitingForTheEngine, "spoken", "de", ""));
        if (load_succeeds) {
            EXPECT_EQ(last, event("typed", "Hello.", "", "spoken", "de", ""));
        } else {
            EXPECT_EQ(last, event("error", "", "", "spoken", "de", "The speech model isn't ready yet."));
            EXPECT_TRUE(script.calls().empty());
        }
    }
}

TEST_F(KeyHandler, AnEarlierHideLeavesTheWindowOfANewerPress) {
    state->speech_model->set_loaded(false);
    press();  // refused: hidden at 3300 ms unless a newer press comes
    ++hides_started;
    ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
    fake.clock.advance(500ms);
    press();  // also refused: its own hide is due at 3800 ms
    ++hides_started;
    ASSERT_TRUE(fake.clock.wait_for_sleepers(2));
    fake.clock.advance(2800ms);
    ASSERT_TRUE(fake.shell.wait_for_main_tasks(1));
    EXPECT_EQ(hides(), 0);
    fake.clock.advance(500ms);
    ASSERT_TRUE(fake.shell.wait_for_main_tasks(2));
    EXPECT_EQ(hides(), 1);
}

TEST_F(KeyHandler, AHideWaitsWhileTheKeysOfADictationAreHeld) {
    script.stop({});
    script.step({-1, ""});
    press();
    speak(16000);  // the step fails while the keys are held
    const Json error = final_event(1);
    EXPECT_EQ(error, event("error", "", "", "spoken", "de", "speech engine error: engine broke"));
    EXPECT_TRUE(is_dictating(*dictation));
    ASSERT_TRUE(fake.clock.wait_for_sleepers(1));
    fake.clock.advance(4000ms);
    ASSERT_TRUE(fake.shell.wait_for_main_tasks(1));
    EXPECT_EQ(hides(), 0);  // the recorder is stored: the window stays
    speak(8000);            // audio after the failure goes nowhere
    release();
    EXPECT_EQ(audio.streams_alive(), 0);
    EXPECT_EQ(dictation_events().size(), 2u);
}

TEST_F(KeyHandler, WithdrawingTheShortcutsEndsARecordingDictation) {
    script.stop({});
    script.stop(StreamScript::update("Hello."));
    press();
    ASSERT_TRUE(is_dictating(*dictation));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set_dictation(app, false, DictationMode::spoken));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(is_dictating(*dictation));
    EXPECT_TRUE(fake.hotkeys.registered.empty());
    // The dictation finishes with what it heard, its microphone closed.
    EXPECT_EQ(final_event(1), event("typed", "Hello.", "", "spoken", "de", ""));
    EXPECT_EQ(audio.streams_alive(), 0);
    release();  // a release that arrives after all the same stops nothing
    EXPECT_EQ(dictation_events().size(), 4u);  // listening, recognising as the microphone closed, working, typed
}

}  // namespace
}  // namespace quorvel::testing
