// The engine's one stream between a main-window recording and a dictation:
// whoever comes second waits for the first one's last step and final stop,
// so neither loses words to the other. The engine here keeps the words of
// its open stream until a stop hands them out (as an engine that settles its
// text at the end does), so a stop made by the wrong user takes them away.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "dictation/dictation_fixture.hpp"
#include "dictation/dictation_settings.hpp"
#include "dictation/key_handler.hpp"
#include "session/recording.hpp"
#include "session/session_engine.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Each chunk size the test sends stands for one word.
const std::map<std::size_t, std::string> kWords{
    {16'000, "Good"}, {8'000, "morning."}, {20'000, "dictated"}};

class StreamOwner : public DictationFixture {
protected:
    void SetUp() override {
        DictationFixture::SetUp();
        SessionEngine& engine = SessionEngine::get();
        engine.reset();
        open_words.clear();
        engine.on_stream([this](const SessionCall& call, std::size_t) {
            const auto word = kWords.find(call.samples);
            if (word != kWords.end()) open_words += (open_words.empty() ? "" : " ") + word->second;
            return SessionAnswer{update("", open_words)};
        });
        engine.on_stop([this](const SessionCall&, std::size_t) {
            return SessionAnswer{update(std::exchange(open_words, {}), "")};
        });
        ASSERT_TRUE(run_job(state->stt_jobs, [](SpeechEngine& e) { e.entry_points = SessionEngine::get().entry_points(); }));
    }
    void TearDown() override {
        fake.shell.release_held();
        DictationFixture::TearDown();
        (void)run_job(state->stt_jobs, [](SpeechEngine&) {});
        (void)run_job(state->translate_jobs, [](PackCache&) {});
    }

    static std::string update(const std::string& text, const std::string& pending) {
        return Json{{"text", text}, {"pending", pending}, {"language", "en"}}.dump();
    }

    void speak(std::size_t samples) {
        std::vector<float> chunk(samples, 0.1f);
        ASSERT_TRUE(audio.deliver(std::span<const float>(chunk)));
    }
    void wait_steps(std::size_t count) { ASSERT_TRUE(SessionEngine::get().wait_calls("stream_process", count)); }

    // A press whose start has finished: its recorder is stored.
    void press_and_wait() {
        on_dictation_shortcut(app, kDictationShortcut, KeyState::pressed);
        ASSERT_TRUE(wait_press_started());
        ASSERT_TRUE(is_dictating(*dictation));
    }
    // A newcomer that did not wait for the stream would have reset it by now
    // (its reset being stop number `stops`): a wait for something that must
    // not happen, bounded so that it ends.
    void give_a_newcomer_time_to_cut_in(std::size_t stops) {
        EXPECT_FALSE(SessionEngine::get().wait_calls("stream_stop", stops, 500ms)) << "the stream was reset in between";
    }
    void release() { on_dictation_shortcut(app, kDictationShortcut, KeyState::released); }

    // The recording's last "transcript" (done) and its translations.
    Json last_transcript() {
        EXPECT_TRUE(fake.shell.wait_for("session-ended"));
        const auto events = fake.shell.events_named("transcript");
        return events.empty() ? Json(nullptr) : events.back().payload;
    }
    std::vector<std::string> translations() {
        EXPECT_TRUE(run_job(state->translate_jobs, [](PackCache&) {}));
        std::vector<std::string> out;
        for (auto& e : fake.shell.events_named("translation")) out.push_back(e.payload.value("text", ""));
        return out;
    }

    // A Live or Meeting recording that has shown one step, stopped with its
    // remainder stepped but not yet shown (its thread is held sending it):
    // the final stop is still to come.
    void stop_with_tail_held() {
        speak(16'000);
        wait_steps(1);
        ASSERT_TRUE(fake.shell.wait_for("transcript", 1));
        speak(8'000);
        fake.shell.hold_next("transcript");
        stop_recording(app);
        ASSERT_TRUE(fake.shell.wait_held());
    }

    // Then a dictation pressed at once, which says its one word.
    void stop_and_dictate_at_once() {
        stop_with_tail_held();
        press_and_wait();
        give_a_newcomer_time_to_cut_in(2);
        fake.shell.release_held();
        speak(20'000);
        release();
    }

    std::string open_words;  // the engine's open stream; touched only inside engine calls
};

TEST_F(StreamOwner, ALiveSessionKeepsItsLastSentenceFromADictationPressedAtOnce) {
    ASSERT_TRUE(start_recording(app, true, false, "en", "en"));
    stop_and_dictate_at_once();

    const Json last = last_transcript();
    EXPECT_EQ(last["text"], "Good morning.");
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(translations(), std::vector<std::string>{"Good morning."});
    EXPECT_TRUE(fake.shell.events_named("notice").empty());
    EXPECT_EQ(final_event(), event("typed", "dictated", "", "spoken", "de", ""));
}

TEST_F(StreamOwner, AMeetingWritesItsLastBlockThoughADictationWasPressedAtOnce) {
    ASSERT_TRUE(start_recording(app, false, true, "en", "en"));
    stop_and_dictate_at_once();

    ASSERT_TRUE(fake.shell.wait_for("meeting-saved"));
    const std::filesystem::path file = fake.shell.events_named("meeting-saved")[0].payload.get<std::string>();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Good morning."), std::string::npos) << text;
    EXPECT_EQ(text.find("dictated"), std::string::npos) << text;
    EXPECT_EQ(final_event(), event("typed", "dictated", "", "spoken", "de", ""));
}

TEST_F(StreamOwner, ARecordingStartedDuringADictationsTailWaitsForItsFinalStop) {
    press_and_wait();
    fake.shell.hold_next("dictation");  // the dictation thread, about to show its step
    speak(20'000);
    ASSERT_TRUE(fake.shell.wait_held());
    // The keys are up: the slot is empty at once, and the recorder stops on
    // the key poller's thread, which tells the window once the thread above
    // has shown its step. The final stop is still to come.
    std::shared_ptr<RecorderHandle> recorder = release_dictation_keys(*dictation);
    ASSERT_TRUE(recorder);
    std::thread poller([recorder] { recorder->stop(); });

    ASSERT_TRUE(start_recording(app, true, false, "en", "en"));
    give_a_newcomer_time_to_cut_in(2);
    fake.shell.release_held();
    poller.join();
    EXPECT_EQ(final_event(), event("typed", "dictated", "", "spoken", "de", ""));

    speak(16'000);
    wait_steps(2);
    stop_recording(app);
    const Json last = last_transcript();
    EXPECT_EQ(last["text"], "Good");
    EXPECT_EQ(translations(), std::vector<std::string>{"Good"});
}

TEST_F(StreamOwner, AReleaseDuringThePressStartEndsThatDictationOnceStarted) {
    // The audio server is slow: the start waits for the microphone, off this thread.
    audio.hold_open();
    on_dictation_shortcut(app, kDictationShortcut, KeyState::pressed);
    ASSERT_TRUE(audio.wait_openings(1));
    EXPECT_EQ(dictation_events(), std::vector<Json>{event("listening", "", "", "spoken", "de", "")});
    EXPECT_FALSE(is_dictating(*dictation));
    on_dictation_shortcut(app, kDictationShortcut, KeyState::pressed);  // the keys are still held: ignored
    EXPECT_EQ(*dictation->generation, 1u);
    release();
    audio.let_open();

    EXPECT_EQ(final_event(), event("error", "", "", "spoken", "de", "Didn't catch that."));
    EXPECT_FALSE(is_dictating(*dictation));
    EXPECT_EQ(audio.streams_alive(), 0) << "the microphone closed once the dictation had started";
}

}  // namespace
}  // namespace quorvel::testing
