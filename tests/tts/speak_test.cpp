// speak and stop_speech with the real process launcher and a fake espeak-ng
// that records its arguments, environment, standard streams and input.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>

#include "tts/speech_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<VoiceEntry> kVoices{{"Microsoft Hedda Desktop", "de-DE"}, {"gmw/en", "en-GB"}};

class SpeakTest : public SpeechFixture {};

struct TextCase {
    const char* name;
    std::string text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SpeakText : public SpeakTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SpeakText, ReachesTheSynthesizerUnchangedOnStandardInputOnly) {
    const std::string text = GetParam().text;
    auto answer = speak(app, voices(kVoices), text, "de");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, nullptr) << "a German voice was chosen";

    const long pid = slot_pid();
    ASSERT_NE(pid, 0) << "the speech process is on record";
    auto record = record_of(pid);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->stdin_bytes, text);
    // The voice arrives through the environment; the text is in no argument.
    EXPECT_EQ(record->argv, (std::vector<std::string>{"espeak-ng", "-v", "Microsoft Hedda Desktop", "-b", "1", "--stdin"}));
    EXPECT_EQ(record->env_values("QUORVEL_VOICE"), std::vector<std::string>{"Microsoft Hedda Desktop"});
    // Input from a pipe, output to the null device, the program's own standard error.
    EXPECT_TRUE(record->info["fd0"].starts_with("pipe:")) << record->info["fd0"];
    EXPECT_EQ(record->info["fd1"], "/dev/null");
    EXPECT_EQ(record->info["fd2"], std::filesystem::read_symlink("/proc/self/fd/2").string());
    EXPECT_EQ(record->info["sigpipe"], "default") << "the program's ignored SIGPIPE is not handed on";
    EXPECT_FALSE(std::filesystem::exists(records / "ran")) << "a subexpression in the text was run";
}

INSTANTIATE_TEST_SUITE_P(Texts, SpeakText,
                         ::testing::Values(TextCase{"quotes_and_semicolons", "He said \"stop\"; then 'go' & left"},
                                           TextCase{"subexpressions", "$(touch \"$FAKE_ESPEAK_DIR/ran\") `touch \"$FAKE_ESPEAK_DIR/ran\"` ${HOME}"},
                                           TextCase{"line_breaks", "one\ntwo\r\nthree\n\n"},
                                           TextCase{"letters_outside_ascii", "Grüße ä, Łódź ł, مرحبا بالعالم"},
                                           TextCase{"empty", ""},
                                           TextCase{"longer_than_a_pipe", std::string(300000, 'a') + "z"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeakTest, AnInheritedVoiceVariableNeverReachesTheSynthesizer) {
    ScopedEnv inherited("QUORVEL_VOICE", "gmw/fr");

    auto answer = speak(app, voices(kVoices), "marhaba", "ar");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, std::string(kNoVoiceNote));
    auto record = record_of(slot_pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->env_values("QUORVEL_VOICE"), std::vector<std::string>{""}) << "set, and empty";
    EXPECT_EQ(record->argv.at(2), "");

    answer = speak(app, voices(kVoices), "hello", "en");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, nullptr);
    record = record_of(slot_pid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->env_values("QUORVEL_VOICE"), std::vector<std::string>{"gmw/en"});
}

// The note tells a Linux user what to do: the voices are espeak-ng's, from
// its data package (EspeakListing.ChoiceFromThisMachinesVoices finds one for
// every spoken language in what Debian installs).
TEST_F(SpeakTest, NoVoiceNoteIsItsExactText) {
    auto answer = speak(app, voices({}), "text", "de");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(),
              "\"No voice for this language is installed, so the default voice was used. Voices for espeak-ng come "
              "with the espeak-ng-data package: reinstall it, then check that \xE2\x80\x9C" "espeak-ng --voices"
              "\xE2\x80\x9D lists the language.\"");
}

TEST_F(SpeakTest, ASecondSpeakEndsAndReapsTheFirstBeforeStarting) {
    ASSERT_TRUE(speak(app, voices(kVoices), "first", "de"));
    const long first = slot_pid();
    ASSERT_TRUE(record_of(first)) << "the first speaker is running";

    ASSERT_TRUE(speak(app, voices(kVoices), "second", "de"));
    const long second = slot_pid();
    ASSERT_NE(second, first);
    auto record = record_of(second);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->info["previous"], "gone") << "the first was reaped before the second started";
    EXPECT_EQ(record->stdin_bytes, "second");
    EXPECT_EQ(live_children(), std::vector<long>{second});
}

TEST_F(SpeakTest, StopReapsASpeakerThatEndedByItself) {
    ::setenv("FAKE_ESPEAK_MODE", "exit", 1);
    ASSERT_TRUE(speak(app, voices(kVoices), "short", "de"));
    const long pid = slot_pid();
    ASSERT_TRUE(record_of(pid));

    stop_speech(*state);
    EXPECT_EQ(slot_pid(), 0);
    EXPECT_FALSE(process_exists(pid)) << "ended and reaped, no zombie left";
    stop_speech(*state);  // nothing on record: nothing to do
}

// A speech that ends by itself is reaped then, while it stays on record
// until the next stop: no zombie waits for the next Speak.
TEST_F(SpeakTest, ASpeechThatEndsIsReapedWithoutAStop) {
    ::setenv("FAKE_ESPEAK_MODE", "exit", 1);
    ASSERT_TRUE(speak(app, voices(kVoices), "short", "de"));
    const long pid = slot_pid();
    ASSERT_TRUE(record_of(pid));

    // Nothing announces the reaping: look until the process is gone (the deadline only guards a failure).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (process_exists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(process_exists(pid)) << "a zombie until the next stop";
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(slot_pid(), pid);

    stop_speech(*state);  // ends nothing and finds the exit status all the same
    EXPECT_EQ(slot_pid(), 0);
}

TEST_F(SpeakTest, ASynthesizerThatClosesItsInputRejectsWithTheWriteError) {
    ::setenv("FAKE_ESPEAK_MODE", "close-input", 1);
    // More than a pipe holds, so the write is still going when the input closes.
    auto answer = speak(app, voices(kVoices), std::string(1 << 20, 'x'), "de");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Broken pipe (os error 32)");
    EXPECT_EQ(slot_pid(), 0) << "a process whose text could not be written is not stored";
    EXPECT_TRUE(children().empty()) << "it was ended and reaped";

    ::setenv("FAKE_ESPEAK_MODE", "linger", 1);
    EXPECT_TRUE(speak(app, voices(kVoices), "still speaking", "de")) << "the program goes on";
}

// A synthesizer that never reads its text holds speak no longer than the bound,
// and is killed and reaped.
TEST_F(SpeakTest, ASynthesizerThatDoesNotTakeTheTextIsEndedAtTheBound) {
    ::setenv("FAKE_ESPEAK_MODE", "deaf", 1);
    // More than a pipe holds; with no time allowed, the first full pipe ends the wait.
    auto answer = speak(app, voices(kVoices), std::string(1 << 20, 'x'), "de", 0ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), kTextNotTakenError);
    EXPECT_EQ(slot_pid(), 0);
    EXPECT_TRUE(children().empty()) << "it was killed and reaped";
}

TEST_F(SpeakTest, AMissingSynthesizerCannotStartAfterTheOldSpeechStopped) {
    ASSERT_TRUE(speak(app, voices(kVoices), "running", "de"));
    const long running = slot_pid();
    ASSERT_TRUE(record_of(running));

    TempDir empty;
    ScopedEnv no_synthesizer("PATH", empty.path().string());
    auto answer = speak(app, voices(kVoices), "text", "de");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "couldn't start the system voice");
    EXPECT_EQ(slot_pid(), 0);
    EXPECT_FALSE(process_exists(running));
    EXPECT_TRUE(children().empty());
}

// A stop made while speak is between its own stop and its store (here from
// inside the voice lookup) does not see the new process; speak ends it itself.
TEST_F(SpeakTest, AStopDuringTheStartEndsTheNewSpeech) {
    VoiceSource stopping = [this] {
        stop_speech(*state);
        return voices(kVoices)();
    };
    auto answer = speak(app, stopping, "never heard", "de");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(slot_pid(), 0);
    EXPECT_TRUE(children().empty()) << "started, then ended and reaped";
}

TEST_F(SpeakTest, ASpeechStoredDuringTheStartIsKeptAndTheStaleOneEnded) {
    bool nested = false;
    long inner = 0;
    VoiceSource overlapping = [&] {
        if (!nested) {
            nested = true;
            EXPECT_TRUE(speak(app, voices(kVoices), "later call", "de"));
            inner = slot_pid();
        }
        return voices(kVoices)();
    };
    ASSERT_TRUE(speak(app, overlapping, "earlier call", "de"));
    ASSERT_NE(inner, 0);
    EXPECT_EQ(slot_pid(), inner) << "the later call's speech stays on record";
    EXPECT_EQ(live_children(), std::vector<long>{inner});
    EXPECT_TRUE(children().size() == 1) << "the earlier call's process was reaped";
}

// speak, stop_speaking, a recording start (stop under the session lock) and a
// dictation press, all at once, many times: afterwards exactly the process on
// record, if any, is alive, and nothing else is left, not even a zombie.
TEST_F(SpeakTest, RacingCallsLeaveAtMostTheRecordedSpeechAlive) {
    ::unsetenv("FAKE_ESPEAK_DIR");  // no records: only the processes count here
    constexpr int kRounds = 10;
    constexpr int kIterations = 40;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int> failures{0};
        auto wait_for_go = [&] { while (!go.load()) std::this_thread::yield(); };
        std::vector<std::thread> threads;
        for (int speaker = 0; speaker < 2; ++speaker)
            threads.emplace_back([&] {
                wait_for_go();
                for (int i = 0; i < kIterations; ++i)
                    if (!speak(app, voices(kVoices), "race " + std::to_string(i), i % 2 ? "de" : "ar")) ++failures;
            });
        threads.emplace_back([&] {  // stop_speaking
            wait_for_go();
            for (int i = 0; i < kIterations; ++i) stop_speech(*state);
        });
        threads.emplace_back([&] {  // start_recording: stops while holding the session lock
            wait_for_go();
            for (int i = 0; i < kIterations; ++i) {
                std::lock_guard session(state->session_mutex);
                stop_speech(*state);
            }
        });
        threads.emplace_back([&] {  // dictation press
            wait_for_go();
            for (int i = 0; i < kIterations; ++i) {
                stop_speech(*state);
                std::this_thread::yield();
            }
        });
        go = true;
        for (auto& t : threads) t.join();

        EXPECT_EQ(failures.load(), 0);
        const long recorded = slot_pid();
        const std::vector<long> expected = recorded ? std::vector<long>{recorded} : std::vector<long>{};
        ASSERT_EQ(live_children(), expected) << "round " << round;
        ASSERT_EQ(children().size(), expected.size()) << "no zombie left in round " << round;
    }
    stop_speech(*state);
    EXPECT_TRUE(children().empty());
}

// How a speech that began ends: speak has answered by then (the fake waits at
// its gate until the test lets it go on), so a failure is said in an "error"
// event; an end by success or by a stop says nothing.
struct SpeechEnd {
    const char* name;
    const char* mode;
    bool stopped;                       // ended by stop_speech rather than by itself
    std::optional<std::string> error;  // the event that says so
};
void PrintTo(const SpeechEnd& c, std::ostream* os) { *os << c.name; }

class SpeechEnds : public SpeakTest, public ::testing::WithParamInterface<SpeechEnd> {
protected:
    // Lets the speaker waiting at the gate go on, and waits until it has ended and been reaped.
    void let_it_end(const std::filesystem::path& gate, long pid) {
        const int fd = wait_at_gate(gate);
        ASSERT_GE(fd, 0) << "the speaker never reached its gate";
        ::close(fd);
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (process_exists(pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
        ASSERT_FALSE(process_exists(pid));
    }
    std::vector<std::string> errors() {
        std::vector<std::string> texts;
        for (const auto& event : shell.events_named("error")) texts.push_back(event.payload.get<std::string>());
        std::sort(texts.begin(), texts.end());
        return texts;
    }
};

TEST_P(SpeechEnds, AFailureIsSaidOnceTheTextIsHandedOver) {
    const SpeechEnd& c = GetParam();
    const std::filesystem::path gate = set_gate();
    ::setenv("FAKE_ESPEAK_MODE", c.mode, 1);
    auto answer = speak(app, voices(kVoices), "gesprochen", "de");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, nullptr);
    const long pid = slot_pid();
    ASSERT_TRUE(record_of(pid)) << "the speaker took the text";

    if (c.stopped) {
        stop_speech(*state);
        ASSERT_FALSE(process_exists(pid));
    } else {
        let_it_end(gate, pid);
    }
    std::vector<std::string> expected;
    if (c.error) {
        expected.push_back(*c.error);
        ASSERT_TRUE(shell.wait_for("error", 1)) << "the failure was not said";
    }

    // A later speech that crashes: its event comes after any of the first one's.
    ::setenv("FAKE_ESPEAK_MODE", "crash", 1);
    ASSERT_TRUE(speak(app, voices(kVoices), "zweite", "de"));
    const long later = slot_pid();
    let_it_end(gate, later);
    expected.push_back("the system voice failed: espeak-ng was killed by signal SIGSEGV");
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(shell.wait_for("error", expected.size()));
    EXPECT_EQ(errors(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SpeechEnds,
    ::testing::Values(SpeechEnd{"exits_with_status_1", "fail", false, "the system voice failed: espeak-ng ended with status 1"},
                      SpeechEnd{"crashes", "crash", false, "the system voice failed: espeak-ng was killed by signal SIGSEGV"},
                      SpeechEnd{"ends_in_success", "exit", false, std::nullopt},
                      SpeechEnd{"is_stopped", "linger", true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A synthesizer that fails as soon as it has the text may end before speak
// answers: then speak rejects with the failure, else the event says it; never both.
TEST_F(SpeakTest, ASynthesizerThatFailsAtOnceIsReportedOnce) {
    const std::string failure = "the system voice failed: espeak-ng ended with status 1";
    ::setenv("FAKE_ESPEAK_MODE", "fail", 1);
    auto answer = speak(app, voices(kVoices), "gesprochen", "de");
    if (answer) {
        EXPECT_EQ(*answer, nullptr);
        ASSERT_TRUE(shell.wait_for("error", 1)) << "the failure was not said";
        EXPECT_EQ(shell.events_named("error").at(0).payload, Json(failure));
    } else {
        EXPECT_EQ(answer.error().text(), failure);
    }
    const long pid = slot_pid();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (process_exists(pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    stop_speech(*state);
    EXPECT_EQ(shell.events_named("error").size(), answer ? 1u : 0u);
}

}  // namespace
}  // namespace quorvel::testing
