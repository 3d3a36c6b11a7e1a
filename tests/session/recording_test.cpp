// The recording roads with a scripted engine and a fake microphone: the
// command checks, hold-to-talk, the 30-second limit, the session slot, and
// what every road sends, in order.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/commands.hpp"
#include "audio/json_float.hpp"
#include "dictation/dictation_settings.hpp"
#include "session/session_fixture.hpp"
#include "session/session_thread.hpp"
#include "session/transcript_step.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Adds nothing to SessionFixture but the suite's name. The tests script the engine's answer, start
// a recording, push sample chunks through the fake microphone, stop, wait for the session's end
// and compare the events sent. Start's two flags choose the road: both false is hold-to-talk, the
// first is live, the second is a meeting.
class Recording : public SessionFixture {};

// Two half-second chunks must reach the engine as one clip of 16,000 samples. No spoken language
// is given, so the engine gets no hint and the transcript carries the language from its answer.
TEST_F(Recording, HoldToTalkTranscribesTheClipAndEnds) {
    engine().on_transcribe([](const SessionCall&, std::size_t) { return SessionAnswer{transcript_json("Hello there.")}; });
    ASSERT_TRUE(start(false, false, std::nullopt, "en"));
    EXPECT_TRUE(state->active_session);
    ASSERT_TRUE(deliver(8'000));
    ASSERT_TRUE(deliver(8'000));
    stop_recording(*app);
    // The slot is free as soon as stop_recording returns, although the session may still be
    // transcribing.
    EXPECT_FALSE(state->active_session);
    EXPECT_EQ(audio.streams_alive(), 0) << "stop_recording joins the recorder";
    // The translation is queued by the session, so the drain has to come after its end; the other
    // way round it could find the queue still empty.
    ASSERT_TRUE(wait_ended());
    drain_translate();

    // Called without an argument, names() leaves the translation out, so it is checked separately
    // below. Both levels are 0: one before the transcript, one at the end.
    EXPECT_EQ(names(), (Names{"level", "transcript", "level", "session-ended"}));
    EXPECT_EQ(payloads("level"), (std::vector<Json>{0.0, 0.0}));
    // Compares the serialised text, so the order of the keys counts as well as their values.
    EXPECT_EQ(payloads("transcript")[0].dump(),
              R"({"text":"Hello there.","append":false,"pending":"","language":"en","done":true,"ttft_ms":12.5})");
    EXPECT_EQ(payloads("session-ended")[0], Json(nullptr));
    ASSERT_EQ(payloads("translation").size(), 1u);
    EXPECT_EQ(payloads("translation")[0].dump(), R"({"text":"Hello there.","append":false,"error":null})");

    auto calls = engine().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "transcribe");
    EXPECT_EQ(calls[0].samples, 16'000u);
    EXPECT_EQ(calls[0].language, std::nullopt);
}

TEST_F(Recording, AGivenLanguageIsTheHintAndTheTranscriptsLanguage) {
    // The engine claims "en" on purpose: the event must still say "de", the language that was
    // given.
    engine().on_transcribe([](const SessionCall&, std::size_t) { return SessionAnswer{transcript_json("Hallo.", "en")}; });
    ASSERT_TRUE(start(false, false, "de", "de"));
    ASSERT_TRUE(deliver(16'000));
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(engine().calls()[0].language, "de");
    EXPECT_EQ(payloads("transcript")[0]["language"], "de");
}

// One clip length at 16 kHz and whether it is long enough to be transcribed.
struct ShortClipCase {
    std::size_t samples;
    bool transcribed;
};
// GoogleTest finds this by argument lookup and prints the length in failures instead of raw bytes.
void PrintTo(const ShortClipCase& c, std::ostream* os) { *os << c.samples << " samples"; }

class ShortClip : public SessionFixture, public ::testing::WithParamInterface<ShortClipCase> {};

// The limit is 4,000 samples, which is 4,000 / 16,000 = 0.25 s. One sample fewer gives the notice
// and the engine isn't called at all; exactly 4,000 is transcribed.
TEST_P(ShortClip, UnderAQuarterSecondGetsTheHoldNotice) {
    engine().on_transcribe([](const SessionCall&, std::size_t) { return SessionAnswer{transcript_json("Yes.")}; });
    ASSERT_TRUE(start(false, false, "en", "en"));
    ASSERT_TRUE(deliver(GetParam().samples));
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    if (GetParam().transcribed) {
        EXPECT_EQ(names(), (Names{"level", "transcript", "level", "session-ended"}));
        // at() throws if the engine was never called, where operator[] would read past the end.
        EXPECT_EQ(engine().calls_of("transcribe").at(0).samples, GetParam().samples);
    } else {
        EXPECT_EQ(names(), (Names{"level", "notice", "level", "session-ended"}));
        EXPECT_EQ(payloads("notice")[0], kHoldTheButton);
        EXPECT_TRUE(engine().calls().empty());
    }
}

// Covers both sides of the limit and an empty chunk. The lambda makes names such as samples_3999,
// since test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recording, ShortClip,
                         ::testing::Values(ShortClipCase{3'999, false}, ShortClipCase{4'000, true}, ShortClipCase{0, false}),
                         [](const auto& info) { return "samples_" + std::to_string(info.param.samples); });

// Spaces alone count as nothing heard. The transcript is still sent, followed by the notice. Here
// names(true) includes translations, so the list also proves that none was made.
TEST_F(Recording, ABlankTranscriptGetsTheNoticeAndNoTranslation) {
    engine().on_transcribe([](const SessionCall&, std::size_t) { return SessionAnswer{transcript_json("  ")}; });
    ASSERT_TRUE(start(false, false, "en", "en"));
    ASSERT_TRUE(deliver(16'000));
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    drain_translate();
    EXPECT_EQ(names(true), (Names{"level", "transcript", "notice", "level", "session-ended"}));
    EXPECT_EQ(payloads("notice")[0], kNothingHeard);
}

TEST_F(Recording, HoldPastThirtySecondsStopsItselfAndFreesTheSlot) {
    // Set before the start, because the stream is built with it. At 48 kHz the clip also has to be
    // resampled.
    audio.config = {1, 48'000, SampleFormat::F32};
    engine().on_transcribe([](const SessionCall&, std::size_t) { return SessionAnswer{transcript_json("Long.")}; });
    ASSERT_TRUE(start(false, false, "en", "en"));
    // These fill 29 s. The next chunk holds 1.25 s: 48,000 samples complete the 30 s and 12,000
    // are dropped. The engine then gets 30 x 16,000 = 480,000 samples.
    for (int second = 0; second < 29; ++second) ASSERT_TRUE(deliver(48'000));
    // The chunk that fills the clip exactly: its rest is dropped, the recorder is told to stop.
    ASSERT_TRUE(deliver(60'000));
    // Nothing has called stop_recording here, so the end comes from the limit itself.
    ASSERT_TRUE(wait_ended());

    EXPECT_EQ(names(), (Names{"notice", "level", "transcript", "level", "session-ended"}));
    EXPECT_EQ(payloads("notice")[0], kThirtySecondLimit);
    EXPECT_EQ(engine().calls_of("transcribe").at(0).samples, 480'000u);
    EXPECT_FALSE(state->active_session) << "the session released itself";
    EXPECT_EQ(audio.streams_alive(), 0);

    stop_recording(*app);  // the page's release still comes: nothing to do
    ASSERT_TRUE(start(false, false, "en", "en"));
    // A second stream proves that the slot was really free; a start during a recording would
    // succeed without building one.
    EXPECT_EQ(audio.streams_built(), 2) << "a new recording starts";
}

TEST_F(Recording, AMicrophoneProblemGoesToEveryWindowAndTheRecordingGoesOn) {
    ASSERT_TRUE(start(false, false, "en", "en"));
    ASSERT_TRUE(audio.fail_stream("device unplugged"));
    auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 1u);
    // An empty window name is how the fake shell records an event sent to all windows.
    EXPECT_EQ(errors[0].window, "");
    EXPECT_EQ(errors[0].payload, "Microphone problem: device unplugged");
    EXPECT_EQ(audio.streams_alive(), 1);
}

// Most calls break two rules at once, and the error returned shows which is checked first: target
// language, spoken language, model, dictation, then the meeting's folder.
TEST_F(Recording, TheChecksComeInTheirOrder) {
    auto speaking = fake.processes.spawn(SpawnRequest{{"espeak-ng"}, {}, ChildStream::pipe, ChildStream::null});
    ASSERT_TRUE(speaking);
    state->speaker = std::move(*speaking);
    // The record is kept apart from the speaker, so that the test can see whether the process was
    // terminated.
    auto speech = fake.processes.records.back();

    // "ar" is refused as a spoken language too, but the unknown target is reported first.
    EXPECT_EQ(start(false, false, "ar", "xx").error().text(), "unsupported language 'xx'");
    EXPECT_EQ(start(false, false, "ar", "en").error().text(), "'ar' can't be spoken, only translated into");

    // A dictation with a recorder now runs while the model is also unloaded. The model's message
    // wins; once it is loaded again, the dictation's appears.
    dictation->active_recorder.set({false, false, std::make_shared<RecorderHandle>(Sender<StopRecorder>(), std::thread())});
    set_model_loaded(false);
    EXPECT_EQ(start(false, false, "en", "de").error().text(), "The Quorvel model isn't ready yet.");
    set_model_loaded(true);
    EXPECT_EQ(start(false, true, "en", "de").error().text(), "Dictation is in progress.");
    // Asked for a meeting, so this shows that the dictation check comes before anything is written
    // to disk.
    EXPECT_FALSE(std::filesystem::exists(meeting_folder())) << "no transcript while dictating";
    dictation->active_recorder.set({});
    EXPECT_FALSE(speech->terminated) << "speech goes on while nothing starts";
    // A press whose start is still running has not begun a dictation: it refuses nothing.
    dictation->active_recorder.set({true, false, nullptr});

    // Getting the folder's error also proves that the pending press set above passed the dictation
    // check.
    fake.folders.fail = true;
    EXPECT_EQ(start(false, true, "en", "de").error().text(), "unknown path");
    fake.folders.fail = false;

    // None of the refused starts opened a microphone, sent an event or took the slot.
    EXPECT_EQ(audio.streams_built(), 0);
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_FALSE(state->active_session);
}

TEST_F(Recording, StartingStopsSpeechOutput) {
    auto speaking = fake.processes.spawn(SpawnRequest{{"espeak-ng"}, {}, ChildStream::pipe, ChildStream::null});
    ASSERT_TRUE(speaking);
    state->speaker = std::move(*speaking);
    auto speech = fake.processes.records.back();
    ASSERT_TRUE(start(false, false, std::nullopt, "de"));
    // The process is terminated and the speaker emptied, so the microphone doesn't record the
    // program's own voice.
    EXPECT_TRUE(speech->terminated);
    EXPECT_FALSE(state->speaker);
}

TEST_F(Recording, AMicrophoneFailureRejectsTheStart) {
    audio.has_device = false;
    EXPECT_EQ(start(false, false, "en", "de").error().text(),
              "No microphone found. Connect one, or choose it as the input in your desktop's sound settings.");
    // With the device back, the start gets past the search and fails at opening the stream, which
    // has its own message.
    audio.has_device = true;
    audio.start_error = "device busy";
    EXPECT_EQ(start(true, false, "en", "de").error().text(), "could not start the microphone: device busy");
    EXPECT_FALSE(state->active_session);
    EXPECT_EQ(audio.streams_alive(), 0);
    // The failure is told through the returned error alone; no session-ended follows, because no
    // session began.
    EXPECT_TRUE(fake.shell.events().empty());
}

TEST_F(Recording, StartWhileRecordingKeepsTheRunningOneAndStopTwiceIsHarmless) {
    ASSERT_TRUE(start(false, false, "en", "en"));
    auto running = state->active_session;
    // Asks for other modes, yet succeeds without effect: the same session stays in the slot, no
    // second stream is built and no meeting folder appears.
    ASSERT_TRUE(start(true, true, "en", "en"));
    EXPECT_EQ(state->active_session, running);
    EXPECT_EQ(audio.streams_built(), 1);
    EXPECT_FALSE(std::filesystem::exists(meeting_folder()));

    ASSERT_TRUE(deliver(16'000));
    stop_recording(*app);
    // The second stop finds an empty slot, so the session still ends once.
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(fake.shell.events_named("session-ended").size(), 1u);
    EXPECT_EQ(audio.streams_alive(), 0);
}

TEST_F(Recording, AStartWhileThePreviousSessionFinishesStartsANewOneThatTheOldLeavesAlone) {
    engine().on_transcribe([](const SessionCall&, std::size_t) { return SessionAnswer{transcript_json("First.")}; });
    ASSERT_TRUE(start(false, false, "en", "en"));
    ASSERT_TRUE(deliver(16'000));
    // Must be set before the stop, which leads to the transcript. Holding that event keeps the old
    // session alive after its slot is free. stop_recording still returns, so it doesn't wait for
    // the session to finish.
    fake.shell.hold_next("transcript");  // the old session stops just before it ends
    stop_recording(*app);
    ASSERT_TRUE(fake.shell.wait_held());

    ASSERT_TRUE(start(false, false, "en", "en"));
    auto second = state->active_session;
    ASSERT_TRUE(second);
    // The old session now ends while the slot belongs to the second. It may clear the slot only if
    // it still finds itself there; otherwise the new recording could no longer be stopped.
    fake.shell.release_held();
    ASSERT_TRUE(wait_ended());

    EXPECT_EQ(state->active_session, second) << "the old session's end left the new one in the slot";
    EXPECT_EQ(audio.streams_alive(), 1) << "the new microphone still records";
    EXPECT_TRUE(deliver(16'000));
    stop_recording(*app);
    // The count covers the whole test, so the second session's end is number two.
    ASSERT_TRUE(wait_ended(2));
}

// The first chunk comes at 0 ms and sends no level. The second comes at 50 ms and does. The third
// comes 49 ms later, one short of the next turn, and sends none.
TEST_F(Recording, LevelsFollowTheChunksAtMostEvery50Milliseconds) {
    ASSERT_TRUE(start(true, false, "en", "en"));
    std::vector<float> loud(16'000, 0.5f);
    ASSERT_TRUE(audio.deliver(SampleBuffer(std::span<const float>(loud))));
    // Waiting for the engine call makes sure the chunk was handled before the clock moves.
    // Otherwise the session could measure it against the later time.
    ASSERT_TRUE(engine().wait_calls("stream_process", 1));
    fake.clock.advance(50ms);
    std::vector<float> ramp(16'000);
    // Alternating 0.3 and -0.4 gives a level of sqrt((0.09 + 0.16) / 2), about 0.354. The loud
    // chunk has 0.5, so a level taken from the wrong chunk would show.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = (i % 2 ? 0.3f : -0.4f);
    ASSERT_TRUE(audio.deliver(SampleBuffer(std::span<const float>(ramp))));
    ASSERT_TRUE(engine().wait_calls("stream_process", 2));
    fake.clock.advance(49ms);
    ASSERT_TRUE(deliver(16'000));
    ASSERT_TRUE(engine().wait_calls("stream_process", 3));
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());

    const std::vector<Json> levels = payloads("level");
    ASSERT_EQ(levels.size(), 2u) << "one chunk level, then 0 at the end";
    EXPECT_EQ(levels[0], json_float(rms_level(ramp)));
    EXPECT_EQ(levels[1], 0.0);
}

// For a meeting, the file, its event and the keep-awake request all come before the microphone is
// opened. When that fails, the file with its header stays and the request is withdrawn.
TEST_F(Recording, AMeetingWhoseMicrophoneFailsKeepsItsFileAndWithdrawsTheKeepAwake) {
    audio.has_device = false;
    EXPECT_EQ(start(false, true, "en", "de").error().text(),
              "No microphone found. Connect one, or choose it as the input in your desktop's sound settings.");
    const auto file = meeting_folder() / "Meeting 2026-03-05 14.07.md";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read(file),
              "# Meeting, Thursday 5 March 2026, 14:07\n\n"
              "Transcribed offline by Quorvel Translator. Spoken: English. Translated into: German.\n\n");
    // No session-ended follows the meeting-started event; the page learns of the failure from the
    // start's error.
    EXPECT_EQ(names(), (Names{"meeting-started"}));
    EXPECT_EQ(payloads("meeting-started")[0], file.string());
    ASSERT_EQ(fake.keep_awake.requests().size(), 1u);
    EXPECT_EQ(fake.keep_awake.requests()[0].reason, "Recording a meeting");
    EXPECT_EQ(fake.keep_awake.requests()[0].app_name, "Quorvel Translator");
    EXPECT_EQ(fake.keep_awake.requests()[0].app_identifier, "com.zelvar.quorveltranslator");
    EXPECT_EQ(fake.keep_awake.held(), 0) << "the request is withdrawn";
    EXPECT_FALSE(state->active_session);
}

// A transcript that cannot be made: the start says that the meeting did not
// start, naming the folder and why; no microphone opens, nothing is sent.
TEST_F(Recording, AMeetingWhoseTranscriptCannotBeMadeSaysItDidNotStart) {
    std::filesystem::create_directories(meeting_folder().parent_path());
    // A plain file at the folder's path makes creating the folder fail, whatever rights the test
    // runs with.
    std::ofstream(meeting_folder()) << "a file where the folder belongs";
    const Status started = start(false, true, "en", "de");
    ASSERT_FALSE(started);
    // rfind with position 0 tests for a prefix. The system's own reason follows it and isn't
    // compared.
    EXPECT_EQ(started.error().text().rfind("The meeting didn't start: couldn't create " + meeting_folder().string() + ": ", 0), 0u)
        << started.error().text();
    EXPECT_EQ(audio.streams_built(), 0);
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_FALSE(state->active_session);
}

TEST_F(Recording, AMeetingGoesOnWhenTheComputerCannotBeKeptAwake) {
    fake.keep_awake.fail = "The name org.freedesktop.login1 was not provided by any .service files";
    ::testing::internal::CaptureStderr();
    // Only the start runs under the capture, so the exact comparison below sees the warning and
    // nothing else.
    Status started = start(false, true, std::nullopt, "en");
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(stderr_text, "meeting: couldn't keep the computer awake: The name org.freedesktop.login1 was not "
                           "provided by any .service files\n");
    // The session runs without a keep-awake request, so its end has to cope with there being none.
    EXPECT_FALSE(state->active_session->keep_awake);
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    drain_translate();
    // No samples were delivered, yet a transcript and the notice are sent. The meeting-saved event
    // is counted apart, so its place among the others doesn't matter.
    EXPECT_EQ(names_without({"meeting-saved"}), (Names{"meeting-started", "transcript", "notice", "level", "session-ended"}));
    EXPECT_EQ(payloads("meeting-saved").size(), 1u);
}

// A Documents folder whose name is not UTF-8 (from an older system): the
// meeting file is written there, and its path reaches the page as its bytes,
// so that "Show file" finds the file.
TEST_F(Recording, AMeetingInAFolderWhoseNameIsNotUtf8IsWrittenAndShownByItsBytes) {
    // The byte E4 followed by a plain letter is not valid UTF-8. The escape ends at the "l", which
    // is no hex digit.
    fake.folders.documents = "Dokumente \xE4lter";
    ASSERT_TRUE(start(false, true, "en", "en"));
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    drain_translate();
    const auto file = meeting_folder() / "Meeting 2026-03-05 14.07.md";
    EXPECT_EQ(read(file).substr(0, 11), "# Meeting, ");
    EXPECT_EQ(payloads("meeting-started"), std::vector<Json>{Json(file.native())});
    ASSERT_EQ(payloads("meeting-saved"), std::vector<Json>{Json(file.native())});

    // As the page gets it, and gives it back to show the file.
    const std::string sent = json_text_with_byte_escapes(payloads("meeting-saved")[0]);
    // The bad byte travels as a lone surrogate, DC00 + E4 = DCE4, so the JSON stays valid text.
    EXPECT_NE(sent.find(R"(/Dokumente \udce4lter/Quorvel Translator/Meeting)"), std::string::npos) << sent;
    // The matching parser turns the surrogate back into the byte; without that the path would name
    // no existing file.
    auto back = parse_json_strict_with_byte_escapes(sent);
    ASSERT_TRUE(back) << back.error().text();
    const Status shown = reveal_file(*app, back->get<std::string>());
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_FALSE(fake.processes.records.empty());
    // The folder is opened, not the file, and its name has the original byte again.
    EXPECT_EQ(fake.processes.records.back()->request.argv, (std::vector<std::string>{"xdg-open", meeting_folder().native()}));

    // A message names the file as GLib shows it.
    std::filesystem::remove(file);
    // For display the byte becomes the replacement character, since a message has to be valid
    // text. Such a path can't be used to find the file.
    EXPECT_EQ(reveal_file(*app, file.native()).error().text(),
              (fake.temp / "Dokumente \uFFFDlter/Quorvel Translator/Meeting 2026-03-05 14.07.md no longer exists").native());
}

TEST_F(Recording, MeetingsOfTheSameMinuteGetCounters) {
    // The clock isn't advanced, so all three meetings want the same name. The first gets it plain
    // and the counters begin at (2). Each round waits for one more session end in total, so the
    // sessions don't overlap.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(start(false, true, "en", "en"));
        stop_recording(*app);
        ASSERT_TRUE(wait_ended(static_cast<std::size_t>(i + 1)));
    }
    // Needed before counting the meeting-saved events, which may still be behind work on the
    // translate queue.
    drain_translate();
    std::vector<std::string> started;
    for (auto& p : payloads("meeting-started")) started.push_back(p);
    const std::string folder = meeting_folder().string();
    EXPECT_EQ(started, (std::vector<std::string>{folder + "/Meeting 2026-03-05 14.07.md",
                                                 folder + "/Meeting 2026-03-05 14.07 (2).md",
                                                 folder + "/Meeting 2026-03-05 14.07 (3).md"}));
    EXPECT_EQ(payloads("meeting-saved").size(), 3u);
}

}  // namespace
}  // namespace quorvel::testing
