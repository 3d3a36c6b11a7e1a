// Live and Meeting with a scripted engine stream: step sizes, the remainder,
// sentences handed on while the language is known, the meeting file, and the
// ends of a stream that fails.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/shutdown.hpp"
#include "platform/linux_process.hpp"
#include "session/session_fixture.hpp"
#include "support/worker_gate.hpp"
#include "session/session_thread.hpp"
#include "session/transcript_step.hpp"
#include "support/eventually.hpp"
#include "translate/translation_jobs.hpp"
#include "translate/pack_fixture.hpp"

namespace quorvel::testing {
namespace {

using Names = std::vector<std::string>;

// The text expected at the head of an English to German meeting file. Tests append the blocks they
// expect, and a meeting without any speech leaves exactly this.
const std::string kHeaderEnDe =
    "# Meeting, Thursday 5 March 2026, 14:07\n\n"
    "Transcribed offline by Quorvel Translator. Spoken: English. Translated into: German.\n\n";

// Serializes the event and parses it back, so the expected value is Json read from text and can be
// compared directly with a recorded payload.
Json transcript_event(const std::string& text, const std::string& pending, const std::string& language, bool done) {
    return Json::parse(TranscriptEvent{text, true, pending, language, done, 0.0f}.to_json().dump());
}

// Drives a session from both ends: script() decides what the engine answers and speak_steps()
// supplies the audio. Call script() before start(), because starting already makes the first
// stream_stop call.
class Streaming : public SessionFixture {
protected:
    // Answers the steps in order with `updates` (then with empty updates),
    // the reset with nothing and the final stop with `last`.
    void script(std::vector<std::string> updates, std::string last = "{}") {
        // The index counts stream_process calls since the engine's last reset, so with two updates
        // the third step gets "{}". The list is captured by value because the responder is still
        // called after script() has returned.
        engine().on_stream([updates](const SessionCall&, std::size_t i) {
            return SessionAnswer{i < updates.size() ? updates[i] : std::string("{}")};
        });
        // A session calls stream_stop twice: index 0 is the reset before any audio, index 1 the
        // final stop. Giving `last` to both would hand over the closing words before the first
        // step.
        engine().on_stop([last](const SessionCall&, std::size_t i) { return SessionAnswer{i == 0 ? "{}" : last}; });
    }
    // One second per step at 16 kHz; waits until the engine has seen it.
    void speak_steps(std::size_t steps) {
        // Counting from the calls already made lets a test call this several times: after one
        // earlier step, the next wait is for call 2.
        const std::size_t before = engine().calls_of("stream_process").size();
        for (std::size_t i = 0; i < steps; ++i) {
            ASSERT_TRUE(deliver(16'000));
            // The engine records a call before answering it, so the events of the last step may
            // still be on their way when this returns. Tests that need them wait for an event as
            // well.
            ASSERT_TRUE(engine().wait_calls("stream_process", before + i + 1));
        }
    }
    // Texts in the order they were sent. A failed translation keeps its place as "error: ...", so
    // a comparison shows which sentence failed instead of just a shorter list.
    std::vector<std::string> translations() const {
        std::vector<std::string> out;
        for (auto& p : payloads("translation")) {
            EXPECT_EQ(p["append"], true);
            out.push_back(p["error"].is_null() ? p["text"].get<std::string>() : "error: " + p["error"].get<std::string>());
        }
        return out;
    }
    // Carries the same date and time as the header, with a dot in place of the colon.
    std::filesystem::path meeting_file() { return meeting_folder() / "Meeting 2026-03-05 14.07.md"; }
};

// Follows sentences across step borders. "How are" waits, "you? Fine" completes "How are you?" and
// leaves "Fine", the empty fourth step changes nothing, and the final stop's "thanks." completes
// "Fine thanks.".
TEST_F(Streaming, LiveShowsEveryStepAndTranslatesEachCompletedSentence) {
    script({update_json("Hello world.", "How", "en"), update_json(" How are", "you", "en"),
            update_json("you? Fine", "", "en")},
           update_json("thanks.", "", "en"));
    ASSERT_TRUE(start(true, false, "en", "en"));
    speak_steps(4);
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    drain_translate();

    // Five transcripts come from four steps and the final stop. Translations are left out because
    // another worker sends them, so their place among these events is not fixed.
    EXPECT_EQ(names(), (Names{"transcript", "transcript", "transcript", "transcript", "transcript", "level",
                              "session-ended"}));
    // The leading space of " How are" is gone from the event, and a step without new words still
    // sends one. Only the final stop's event is marked done.
    EXPECT_EQ(payloads("transcript"), (std::vector<Json>{transcript_event("Hello world.", "How", "en", false),
                                                         transcript_event("How are", "you", "en", false),
                                                         transcript_event("you? Fine", "", "en", false),
                                                         transcript_event("", "", "en", false),
                                                         transcript_event("thanks.", "", "en", true)}));
    // Source and target are both English, so each sentence comes back unchanged.
    EXPECT_EQ(translations(), (Names{"Hello world.", "How are you?", "Fine thanks."}));

    auto calls = engine().calls();
    // One reset, four steps and one final stop. Four chunks of 16,000 samples fill the steps
    // exactly, so there is no remainder to send.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls.front().function, "stream_stop") << "the stream is reset first";
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(calls[i].function, "stream_process");
        EXPECT_EQ(calls[i].samples, 16'000u);
        EXPECT_EQ(calls[i].language, "en");
    }
    EXPECT_EQ(calls.back().function, "stream_stop");
}

// "Un." and "Deux." complete before a language is reported and are never translated, not even
// after "fr" arrives. "Trois." comes in the same update as the language and is.
TEST_F(Streaming, SentencesAreHandedOnOnlyOnceTheLanguageIsKnown) {
    script({update_json("Un.", "", ""), update_json("Deux.", "", ""), update_json("Trois.", "", "fr"),
            update_json("Quatre.", "", "en")});
    ASSERT_TRUE(start(true, false, std::nullopt, "fr"));
    speak_steps(4);
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    drain_translate();

    auto steps = engine().calls_of("stream_process");
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].language, std::nullopt);
    EXPECT_EQ(steps[1].language, std::nullopt);
    // The third step is still sent without a language, since "fr" is only learned from its answer.
    EXPECT_EQ(steps[2].language, std::nullopt);
    EXPECT_EQ(steps[3].language, "fr") << "the first reported language is kept";
    std::vector<std::string> languages;
    for (auto& p : payloads("transcript")) languages.push_back(p["language"]);
    // The fourth answer reports "en" and the final stop reports no language, yet both events keep
    // "fr".
    EXPECT_EQ(languages, (Names{"", "", "fr", "fr", "fr"}));
    EXPECT_EQ(translations(), (Names{"Trois.", "Quatre."}));
}

// The session ends by itself here, without stop_recording. The answer that reports "ja" is still
// shown, and the next second of audio leads to the error instead of a second engine call.
TEST_F(Streaming, ALanguageTheEngineCannotBeGivenEndsTheRecording) {
    script({update_json("Konnichiwa.", "", "ja")});
    ASSERT_TRUE(start(true, false, std::nullopt, "en"));
    speak_steps(1);
    // Delivered directly because speak_steps would wait for an engine call that must not happen.
    ASSERT_TRUE(deliver(16'000));
    ASSERT_TRUE(wait_ended());
    EXPECT_EQ(names(), (Names{"transcript", "error", "level", "session-ended"}));
    EXPECT_EQ(payloads("error")[0], "Quorvel does not support language 'ja'");
    EXPECT_EQ(engine().calls_of("stream_process").size(), 1u);
    EXPECT_FALSE(state->active_session);
}

// `chunk` counts samples at the microphone's 48 kHz, three times the engine's rate, so 48,000
// delivered samples make a step of 16,000.
struct StepCase {
    const char* name;
    std::size_t chunk;
    std::size_t chunks;
    std::vector<std::size_t> steps;  // the engine's sample counts at 16 kHz
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepSizes : public Streaming, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepSizes, EachStepCarriesAtLeastASecondAndTheRemainderRuleHolds) {
    // Replaces the 16 kHz that SetUp chose, and has to come before start() opens the microphone
    // stream.
    audio.config = {1, 48'000, SampleFormat::F32};
    script({});
    ASSERT_TRUE(start(true, false, "en", "en"));
    // Chunks are delivered without waiting for the engine: the step sizes must follow from the
    // sample counts alone, not from how fast the session reads them.
    for (std::size_t i = 0; i < GetParam().chunks; ++i) ASSERT_TRUE(deliver(GetParam().chunk));
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    std::vector<std::size_t> steps;
    for (auto& call : engine().calls_of("stream_process")) steps.push_back(call.samples);
    EXPECT_EQ(steps, GetParam().steps);
    // The reset and the final stop are both made even when the audio was too short for a single
    // step.
    EXPECT_EQ(engine().calls_of("stream_stop").size(), 2u);
}

// A step closes with the chunk that reaches 48,000 samples: 43 chunks of 1,100 give 47,300, the
// 44th gives 48,400, and a third of that rounds up to 16,134. A remainder of 4,800, a tenth of a
// second, is dropped, while 4,801 is sent as 1,601. Three chunks of 24,000 give one full step and
// a remainder of 8,000.
INSTANTIATE_TEST_SUITE_P(
    Streaming, StepSizes,
    ::testing::Values(StepCase{"chunks_of_480", 480, 100, {16'000}},
                      StepCase{"chunks_of_1000", 1'000, 48, {16'000}},
                      StepCase{"chunks_of_1100", 1'100, 44, {16'134}},
                      StepCase{"two_steps", 1'000, 96, {16'000, 16'000}},
                      StepCase{"remainder_of_4800_dropped", 4'800, 1, {}},
                      StepCase{"remainder_of_4801_sent", 4'801, 1, {1'601}},
                      StepCase{"step_then_remainder", 24'000, 3, {16'000, 8'000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds an English to German pack whose output equals its input, which is why the expected files
// repeat each sentence after ">".
class Meeting : public Streaming {
protected:
    void SetUp() override {
        Streaming::SetUp();
        install_copy_pack(fake.models_dir() / "packs", "en", "de");
    }
};

TEST_F(Meeting, SegmentsAreTranslatedAndWrittenWithTheirTimesThenTheMeetingIsSaved) {
    script({update_json("Hello world.", "", "en",
                        R"([{"word":"Hello","start":1.5,"end":1.9},{"word":"world.","start":2.0,"end":2.4}])"),
            update_json("How are", "you", "en",
                        R"([{"word":"How","start":3725.9,"end":3726.1},{"word":"are","start":3726.2,"end":3726.4}])"),
            update_json("you? Fine", "", "en",
                        R"([{"word":"you?","start":3726.5,"end":3726.8},{"word":"Fine","start":3727.0,"end":3727.3}])")},
           update_json("thanks.", "", "en", R"([{"word":"thanks.","start":3727.4,"end":3727.9}])"));
    ASSERT_TRUE(start(false, true, "en", "de"));
    EXPECT_EQ(fake.keep_awake.held(), 1);
    ASSERT_TRUE(state->active_session->keep_awake);
    speak_steps(3);
    stop_recording(*app);
    // Checked before waiting for the session to end, so the release must already have happened
    // when stop_recording returns.
    EXPECT_EQ(fake.keep_awake.held(), 0) << "stop_recording ends the keep-awake request";
    ASSERT_TRUE(wait_ended());
    ASSERT_TRUE(fake.shell.wait_for("meeting-saved", 1, std::chrono::seconds(60)));

    EXPECT_EQ(names_without({"translation"}),
              (Names{"meeting-started", "transcript", "transcript", "transcript", "transcript", "level",
                     "session-ended", "meeting-saved"}));
    EXPECT_EQ(fake.shell.events().back().name, "meeting-saved") << "after every segment's translation";
    EXPECT_EQ(payloads("meeting-started")[0], meeting_file().string());
    EXPECT_EQ(payloads("meeting-saved")[0], meeting_file().string());
    EXPECT_EQ(translations(), (Names{"Hello world.", "How are you?", "Fine thanks."}));
    EXPECT_EQ(read(meeting_file()), kHeaderEnDe +
                                        "**[00:00:01]** Hello world.\n> Hello world.\n\n"
                                        "**[01:02:05]** How are you?\n> How are you?\n\n"
                                        "**[01:02:07]** Fine thanks.\n> Fine thanks.\n\n");
}

// The main window closes while a meeting's last sentences are still on
// their way: the end of the program finishes the meeting first.
TEST_F(Meeting, TheEndOfTheProgramWritesEveryBlockFirst) {
    // These updates carry no word times, so both blocks are stamped 00:00:00. The last update
    // completes two sentences at once, and they go into the file as one block.
    script({update_json("Hello world.", "", "en"), update_json("How are", "you", "en")},
           update_json("you? Fine thanks.", "", "en"));
    ASSERT_TRUE(start(false, true, "en", "de"));
    // Two seconds and a remainder the engine has not seen yet.
    ASSERT_TRUE(deliver(16'000));
    ASSERT_TRUE(deliver(16'000));
    // A quarter of a second, above the tenth that would be dropped, so it becomes the third engine
    // step. The script has no update for it and answers "{}".
    ASSERT_TRUE(deliver(4'000));

    finish_before_exit(*app, std::chrono::steady_clock::now() + std::chrono::minutes(5));  // only a hang guard

    EXPECT_FALSE(state->active_session) << "stopped as Stop would";
    EXPECT_EQ(fake.keep_awake.held(), 0);
    EXPECT_EQ(engine().calls_of("stream_process").size(), 3u);
    EXPECT_EQ(read(meeting_file()), kHeaderEnDe +
                                        "**[00:00:00]** Hello world.\n> Hello world.\n\n"
                                        "**[00:00:00]** How are you? Fine thanks.\n> How are you? Fine thanks.\n\n");
    // A timeout of zero accepts only an event that was sent before finish_before_exit returned.
    EXPECT_TRUE(fake.shell.wait_for("meeting-saved", 1, std::chrono::seconds(0)));
}

// An engine that never answers does not hold up the end.
TEST_F(Meeting, TheEndOfTheProgramGivesUpOnAStuckEngineAtItsDeadline) {
    script({update_json("Hello world.", "", "en")});
    ASSERT_TRUE(start(false, true, "en", "de"));
    speak_steps(1);
    // The engine holds its lock from recording a call until it has answered, so the first step is
    // already past the gate and only the next one is caught.
    engine().close_gate();
    ASSERT_TRUE(deliver(16'000));
    ASSERT_TRUE(engine().wait_calls("stream_process", 2));  // and stays there

    // The wait gives up kCutOffMargin before the deadline, which leaves about 300 ms of real
    // waiting here.
    const auto deadline = std::chrono::steady_clock::now() + kCutOffMargin + std::chrono::milliseconds(300);
    ::testing::internal::CaptureStderr();
    finish_before_exit(*app, deadline);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(std::chrono::steady_clock::now(), deadline - kCutOffMargin) << "the end waits until then";
    EXPECT_FALSE(state->active_session) << "stopped as Stop would";
    EXPECT_TRUE(fake.shell.events_named("session-ended").empty()) << "the session is still waiting for the engine";
    EXPECT_EQ(said, "The program ended before this was done, so it is lost: the last words of the meeting and the "
                    "blocks not yet written to " + meeting_file().string() + "\n");
    // Needed before TearDown, which waits for "session-ended" first and opens the gate only
    // afterwards. With the gate still closed, the session could not end during that wait.
    engine().open_gate();
}

// The meeting has ended, but its last blocks wait behind a translation that
// does not end: the file is named as what the end cuts off.
TEST_F(Meeting, TheEndOfTheProgramNamesTheBlocksItCouldNotWrite) {
    script({update_json("Hello world.", "", "en")});
    ASSERT_TRUE(start(false, true, "en", "de"));
    speak_steps(1);
    // Occupies the translate worker, so the meeting's closing job stays queued behind it until
    // open().
    WorkerGate<PackCache> stuck(state->translate_jobs);
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    const std::string blocks = "the blocks not yet written to " + meeting_file().string();
    // Polled because the session's thread may still be finishing just after it has sent
    // "session-ended", and its own entry would then still be listed.
    ASSERT_TRUE(eventually([&] { return state->work_to_finish->losses() == std::vector{blocks}; }))
        << "the session's thread has ended, leaving only the meeting's last job";

    ::testing::internal::CaptureStderr();
    finish_before_exit(*app, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "The program ended before this was done, so it is lost: " + blocks + "\n");
    stuck.open();
    ASSERT_TRUE(fake.shell.wait_for("meeting-saved", 1, std::chrono::seconds(60))) << "written once the worker is free";
}

// With no text from any step, the meeting gets a notice and a file holding only the header. The
// language in the events is the "en" given to start(), as the engine reports none.
TEST_F(Meeting, ASilentMeetingGetsTheNoticeAndIsStillSaved) {
    script({});
    ASSERT_TRUE(start(true, true, "en", "de"));
    speak_steps(2);
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    ASSERT_TRUE(fake.shell.wait_for("meeting-saved", 1, std::chrono::seconds(60)));
    EXPECT_EQ(names_without({"meeting-saved"}), (Names{"meeting-started", "transcript", "transcript", "transcript",
                                                       "notice", "level", "session-ended"}));
    EXPECT_EQ(payloads("transcript").back(), transcript_event("", "", "en", true));
    EXPECT_EQ(payloads("notice")[0], kNothingHeard);
    EXPECT_EQ(read(meeting_file()), kHeaderEnDe);
}

// The first step succeeds and the second fails. The session has to release what it holds before
// announcing its end, and the block finished before the failure stays in the file without a
// "meeting-saved".
TEST_F(Meeting, AFailureMidStreamReleasesEverythingBeforeSessionEndedAndSavesNothingMore) {
    engine().on_stream([](const SessionCall&, std::size_t i) {
        if (i == 0) return SessionAnswer{update_json("Hello world.", "", "en")};
        return SessionAnswer{"", "decoder exploded"};
    });
    ASSERT_TRUE(start(false, true, "en", "de"));
    speak_steps(1);
    // Set before the failing chunk is delivered, so the session is caught at this event and its
    // state can be checked at that very moment.
    fake.shell.hold_next("session-ended");
    ASSERT_TRUE(deliver(16'000));
    ASSERT_TRUE(fake.shell.wait_held());
    EXPECT_FALSE(state->active_session) << "the session released itself";
    EXPECT_EQ(audio.streams_alive(), 0) << "the microphone is closed";
    EXPECT_EQ(fake.keep_awake.held(), 0) << "the keep-awake request has ended";
    fake.shell.release_held();
    ASSERT_TRUE(wait_ended());
    drain_translate();

    EXPECT_EQ(names_without({"translation"}),
              (Names{"meeting-started", "transcript", "error", "level", "session-ended"}));
    EXPECT_EQ(payloads("error")[0], "speech engine error: decoder exploded");
    // The one call is the reset made at the start.
    EXPECT_EQ(engine().calls_of("stream_stop").size(), 1u) << "no final stop after a failure";
    EXPECT_EQ(read(meeting_file()), kHeaderEnDe + "**[00:00:00]** Hello world.\n> Hello world.\n\n");
    stop_recording(*app);
}

// Threads of this process, and descriptors open on `file`.
std::size_t thread_count() {
    // Linux lists one directory per thread under /proc/self/task.
    std::size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
}
// Each entry is a link to what the descriptor has open. The comparison is by path text, so `file`
// must be spelled as the kernel reports it. A link that cannot be read gives an empty path and
// does not count.
std::size_t descriptors_on(const std::filesystem::path& file) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
        n += std::filesystem::read_symlink(entry.path(), ec) == file;
    return n;
}
TEST_F(Meeting, NothingOfAMeetingStaysOpenOnceItHasEnded) {
    // The translation runtime starts its own thread pool with its first translation.
    ASSERT_TRUE(translate_text_job(state->translate_jobs, "Hello.", "en", "de"));
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "ended by a failure" : "stopped");
        // Jobs left from the warm-up or the previous round must not run into this round's counts.
        drain_translate();
        engine().reset();  // counts this meeting's steps from 0
        // Installed after reset(), which clears the responders. In the failing round the second
        // step, index 1, returns the error.
        engine().on_stream([fails](const SessionCall&, std::size_t i) {
            if (fails && i == 1) return SessionAnswer{"", "decoder exploded"};
            return SessionAnswer{update_json("Hello world.", "", "en")};
        });
        const std::size_t threads = thread_count();
        // Events pile up over both rounds, so the wait below asks for one more than there were
        // before.
        const std::size_t ended = fake.shell.events_named("session-ended").size();
        ASSERT_TRUE(start(true, true, "en", "de"));
        const std::filesystem::path file = payloads("meeting-started").back().get<std::string>();
        EXPECT_EQ(descriptors_on(file), 1u);
        speak_steps(1);
        if (fails) ASSERT_TRUE(deliver(16'000));
        else stop_recording(*app);
        ASSERT_TRUE(wait_ended(ended + 1));
        EXPECT_EQ(fake.keep_awake.held(), 0);
        EXPECT_EQ(audio.streams_alive(), 0);
        drain_translate();  // the segment and saved jobs still queued hold the file until they have run
        EXPECT_EQ(descriptors_on(file), 0u);
        // Polled because a thread can outlive the event that announces its end by a moment.
        EXPECT_TRUE(eventually([&] { return thread_count() == threads; }))
            << "the session and recorder threads end: " << thread_count() << " threads, " << threads << " before";
    }
}

// Uses a real file size limit to make one write fail, then lifts it. The failed block must leave
// no partial text and must go in ahead of the next one.
TEST_F(Meeting, ASegmentThatCannotBeWrittenIsReportedAndWrittenBeforeTheNext) {
    script({update_json("One.", "", "en"), update_json("Two is a longer one.", "", "en"), update_json("Three.", "", "en")});
    ASSERT_TRUE(start(true, true, "en", "en"));
    speak_steps(1);
    ASSERT_TRUE(fake.shell.wait_for("translation", 1));
    // The event shows that the job was queued, and draining then lets it run to its end, including
    // the write. Draining alone could get ahead of a job not yet queued.
    drain_translate();
    const std::string before = read(meeting_file());
    ASSERT_EQ(before, "# Meeting, Thursday 5 March 2026, 14:07\n\n"
                      "Transcribed offline by Quorvel Translator. Spoken: English. Translated into: English.\n\n"
                      "**[00:00:00]** One.\n\n");

    // The file system refuses to let the file grow past a few more bytes:
    // the next block fails part-way.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write fails with EFBIG, the error 27 expected below.
    ignore_write_failure_signals();  // as the program does at start
    rlimit tight = saved;
    // Room for eight more bytes takes only "**[00:00" of the next block. Lowering just the soft
    // limit means the saved value can be restored without privileges.
    tight.rlim_cur = before.size() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    speak_steps(1);
    ASSERT_TRUE(fake.shell.wait_for("translation", 2));
    drain_translate();
    // The limit covers the whole process, so it is lifted before the checks and before the next
    // block is written.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

    ASSERT_EQ(payloads("error").size(), 1u);
    EXPECT_EQ(payloads("error")[0], "Couldn't save the meeting transcript: File too large (os error 27)");
    // The bytes that still fitted under the limit must be gone again, or the retried block would
    // follow a fragment of itself.
    EXPECT_EQ(read(meeting_file()), before) << "what was written stays intact";

    speak_steps(1);
    stop_recording(*app);
    ASSERT_TRUE(wait_ended());
    ASSERT_TRUE(fake.shell.wait_for("meeting-saved", 1, std::chrono::seconds(60)));
    // The kept block is written first, so the file stays in spoken order.
    EXPECT_EQ(read(meeting_file()), before + "**[00:00:00]** Two is a longer one.\n\n**[00:00:00]** Three.\n\n");
    EXPECT_EQ(payloads("error").size(), 1u) << "reported once";
}

}  // namespace
}  // namespace quorvel::testing
