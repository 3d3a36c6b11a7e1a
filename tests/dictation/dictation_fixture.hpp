#pragma once
// The core on fakes, set up as the program does, for dictation tests: a
// scripted speech engine on "stt", the real "translate" worker over an empty
// packs folder, a scriptable microphone, clipboard and keyboard, and a clock
// that moves only when told (it times the window's delayed hides).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/setup.hpp"
#include "audio/fake_audio_host.hpp"
#include "dictation/stream_script.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_platform.hpp"

namespace quorvel::testing {

class DictationFixture : public ::testing::Test {
protected:
    DictationFixture() {
        audio.config = InputConfig{1, 16'000, SampleFormat::F32};  // no resampling: sizes stay as sent
    }

    void SetUp() override {
        StreamScript::get().reset();
        ::testing::internal::CaptureStderr();
        Status status = setup_app(app);
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(status) << status.error().text();
        state = app.app_state();
        dictation = app.dictation_state();
        state->stt_jobs = StreamScript::worker(state->speech_model, true);
    }

    // Every delayed hide started so far has made its checks (the test's
    // objects outlive the hiding threads).
    void TearDown() override { finish_hides(); }

    // The main-thread tasks run once every hide has: the hides, and the
    // lookups of the focused window as microphones close.
    int main_tasks_due() const { return hides_started + keyboard.main_task_lookups(); }

    void finish_hides() {
        if (hides_started == 0) return;
        // A dictation thread may start its hide only after its last event: move on until every hide has run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            fake.clock.advance(std::chrono::hours(1));
        } while (!fake.shell.wait_for_main_tasks(main_tasks_due(), std::chrono::milliseconds(20)) &&
                 std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(fake.shell.wait_for_main_tasks(main_tasks_due(), std::chrono::milliseconds(0)));
    }

    // Waits until the start of the last accepted press has finished (its
    // recorder stored, or its "error" sent).
    bool wait_press_started() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dictation->active_recorder.with([](const DictationRecorder& r) { return r.starting; })) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits for the dictation's last event (typed or error) and counts its hide.
    Json final_event(std::size_t events_before = 0) {
        for (std::size_t n = events_before + 1;; ++n) {
            if (!fake.shell.wait_for("dictation", n)) return nullptr;
            const Json last = dictation_events().at(n - 1);
            if (last["phase"] == "typed" || last["phase"] == "error") {
                ++hides_started;
                return last;
            }
        }
    }
    std::vector<Json> dictation_events() const {
        std::vector<Json> out;
        for (const auto& e : fake.shell.events_named("dictation")) {
            EXPECT_EQ(e.window, "widget");
            out.push_back(e.payload);
        }
        return out;
    }
    static Json event(const char* phase, const std::string& text, const std::string& pending, const char* mode,
                      const std::string& target, const std::string& message) {
        return Json{{"phase", phase}, {"text", text}, {"pending", pending}, {"mode", mode}, {"target", target}, {"message", message}};
    }
    int hides() const {
        int n = 0;
        for (const auto& op : fake.shell.window_operations()) n += op == "hide widget";
        return n;
    }

    Platform platform() {
        Platform p = fake.platform();
        p.audio = &audio;
        p.clipboard = &clipboard;
        p.keyboard = &keyboard;
        return p;
    }

    FakePlatform fake;
    FakeAudioHost audio;
    InputLog log;
    FakeClipboard clipboard{log};
    FakeKeyboard keyboard{log};
    App app{platform()};
    std::shared_ptr<AppState> state;
    std::shared_ptr<Dictation> dictation;
    int hides_started = 0;  // delayed hides the test has caused
};

}  // namespace quorvel::testing
