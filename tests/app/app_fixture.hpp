#pragma once
// An App started by setup_app on fake platform services.

#include <gtest/gtest.h>

#include <fstream>

#include "app/setup.hpp"
#include "fakes/fake_platform.hpp"
#include "models/manifest.hpp"
#include "speech/speech_engine.hpp"
#include "translate/pack_cache.hpp"

namespace quorvel::testing {

class AppFixture : public ::testing::Test {
protected:
    // Call after preparing files; setup prints the shortcut line, which is captured.
    void start() {
        ::testing::internal::CaptureStderr();
        Status status = setup_app(app);
        setup_stderr = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(status) << status.error().text();
        state = app.app_state();
        dictation = app.dictation_state();
    }

    void make_pack(const std::string& from, const std::string& to) {
        std::filesystem::create_directories(fake.models_dir() / "packs" / (from + "_" + to) / "model");
    }

    // Waits until everything queued on "stt" so far has run.
    void drain_stt() { ASSERT_TRUE(run_job(state->stt_jobs, [](SpeechEngine&) {})); }

    FakePlatform fake;
    App app{fake.platform()};
    std::shared_ptr<AppState> state;
    std::shared_ptr<Dictation> dictation;
    std::string setup_stderr;
};

}  // namespace quorvel::testing
