#pragma once
// An App started by setup_app on fake platform services with a scripted
// speech engine and a fake microphone, for recording sessions. The test
// plays the capture thread with deliver().

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>

#include "app/setup.hpp"
#include "audio/fake_audio_host.hpp"
#include "fakes/fake_platform.hpp"
#include "session/recording.hpp"
#include "session/session_engine.hpp"

namespace quorvel::testing {

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Platform platform = fake.platform();
        platform.audio = &audio;
        app = std::make_unique<App>(platform);
        ::testing::internal::CaptureStderr();
        Status status = setup_app(*app);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(status) << status.error().text();
        state = app->app_state();
        dictation = app->dictation_state();
        engine().reset();
        audio.config = {1, 16'000, SampleFormat::F32};
        set_model_loaded(true);
    }

    void TearDown() override {
        if (!app) return;
        stop_recording(*app);
        // Every session thread and queued job uses the App: let them finish first.
        EXPECT_TRUE(fake.shell.wait_for("session-ended", sessions_started_));
        engine().open_gate();
        fake.shell.release_held();
        (void)run_job(state->stt_jobs, [](SpeechEngine&) {});
        (void)run_job(state->translate_jobs, [](PackCache&) {});
    }

    static SessionEngine& engine() { return SessionEngine::get(); }

    void set_model_loaded(bool loaded) {
        ASSERT_TRUE(run_job(state->stt_jobs, [loaded](SpeechEngine& e) {
            e.entry_points = SessionEngine::get().entry_points();
            e.model->set_loaded(loaded);
        }));
    }

    // start_recording; counts the session when a new microphone stream was opened.
    Status start(bool live, bool meeting, std::optional<std::string> from, std::string to) {
        const int built = audio.streams_built();
        Status status = start_recording(*app, live, meeting, std::move(from), std::move(to));
        if (audio.streams_built() > built && audio.streams_alive() > 0 && status) ++sessions_started_;
        return status;
    }

    // Plays the capture thread: one chunk of `count` samples of `value`.
    bool deliver(std::size_t count, float value = 0.25f) {
        std::vector<float> chunk(count, value);
        return audio.deliver(SampleBuffer(std::span<const float>(chunk)));
    }

    bool wait_ended(std::size_t count = 1) { return fake.shell.wait_for("session-ended", count); }

    // The names of the events sent so far, leaving out "translation" (which
    // comes from the other worker) unless asked for.
    std::vector<std::string> names(bool with_translations = false) const {
        std::vector<std::string> out;
        for (auto& e : fake.shell.events())
            if (with_translations || e.name != "translation") out.push_back(e.name);
        return out;
    }
    // The names of the events sent so far without those named in `left_out`.
    std::vector<std::string> names_without(const std::vector<std::string>& left_out) const {
        std::vector<std::string> out;
        for (auto& e : fake.shell.events())
            if (std::find(left_out.begin(), left_out.end(), e.name) == left_out.end()) out.push_back(e.name);
        return out;
    }
    std::vector<Json> payloads(const std::string& name) const {
        std::vector<Json> out;
        for (auto& e : fake.shell.events_named(name)) out.push_back(e.payload);
        return out;
    }

    std::filesystem::path meeting_folder() { return *fake.folders.documents_dir() / "Quorvel Translator"; }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits until every job queued on "translate" so far has run.
    void drain_translate() { ASSERT_TRUE(run_job(state->translate_jobs, [](PackCache&) {})); }

    FakePlatform fake;
    FakeAudioHost audio;
    std::unique_ptr<App> app;
    std::shared_ptr<AppState> state;
    std::shared_ptr<Dictation> dictation;
    std::size_t sessions_started_ = 0;
};

// A stream update as the engine writes it.
inline std::string update_json(const std::string& text, const std::string& pending = "",
                               const std::string& language = "", const std::string& words = "[]") {
    Json json = Json::object();
    json["text"] = text;
    json["words"] = Json::parse(words);
    json["pending"] = pending;
    json["language"] = language;
    return json.dump();
}

inline std::string transcript_json(const std::string& text, const std::string& language = "en", float ttft = 12.5f) {
    Json json = Json::object();
    json["text"] = text;
    json["language"] = language;
    json["ttft_ms"] = ttft;
    json["words"] = Json::array();
    return json.dump();
}

}  // namespace quorvel::testing
