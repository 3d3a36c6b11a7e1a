// Live and Meeting end to end: espeak-ng speaks English phrases into the pipe
// source of a private PulseAudio server; the program records it through its
// PulseAudio capture, the real speech engine (with the phrases model) and a
// language pack made in the test, and the meeting file is read back.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/setup.hpp"
#include "audio/pulse_server.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/pulse_audio_host.hpp"
#include "speech/engine_binding.hpp"
#include "session/recording.hpp"
#include "support/process.hpp"
#include "support/speech_model.hpp"
#include "translate/pack_fixture.hpp"

extern char** environ;

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The first list is what espeak-ng is given to say, the second what the engine is expected to
// write, with a capital and a full stop. Both share one order, and the copying language pack makes
// the second list the expected translation too.
const std::vector<std::string> kPhrases{"turn on the kitchen light", "what time is it", "open the front door"};
const std::vector<std::string> kSentences{"Turn on the kitchen light.", "What time is it.", "Open the front door."};

// Walks PATH entry by entry, with a default of two system directories when it is unset. Empty
// entries are skipped.
bool on_path(const std::string& program) {
    std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Reads in binary mode, so the bytes come back unchanged. A file that can't be opened gives an
// empty string.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Prepares the speech file, the sound server and an App that records from it. Tests start a
// recording, call feed(), wait for the text and stop. TearDown also runs after a failed assertion,
// so it stops and drains whatever is still going.
class SpokenRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves app null, which TearDown takes as nothing to clean up.
        if (!PulseServer::binary() || !on_path("espeak-ng") || !on_path("sox"))
            GTEST_SKIP() << "pulseaudio, espeak-ng and sox are needed";
        ASSERT_TRUE(speak_phrases());
        // The server's format matches the raw file from speak_phrases(), so its bytes can go into
        // the pipe without a header or conversion.
        std::string failure = server.start("s16le", 16'000, 1);
        ASSERT_TRUE(failure.empty()) << failure;
        ::setenv("PULSE_SERVER", server.address().c_str(), 1);

        Platform platform = fake.platform();
        // Audio alone is real here; the rest of the platform stays fake.
        platform.audio = &host;
        app = std::make_unique<App>(platform);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(setup_app(*app));
        ::testing::internal::GetCapturedStderr();
        state = app->app_state();
        install_copy_pack(fake.models_dir() / "packs", "en", "de");

        // The model is loaded on the speech queue before any test body runs, so a recording never
        // starts without it.
        ASSERT_TRUE(load_model_file(state->stt_jobs, NEEDLE_PHRASES_MODEL_FILE)) << NEEDLE_PHRASES_MODEL_FILE;
    }
    void TearDown() override {
        if (!app) return;
        stop_recording(*app);
        // Without a started recording no session-ended event would come, and the wait would run
        // its full minute.
        if (started) {
            EXPECT_TRUE(fake.shell.wait_for("session-ended", 1, 60s));
        }
        (void)run_job(state->stt_jobs, [](SpeechEngine&) {});
        (void)run_job(state->translate_jobs, [](PackCache&) {});
        // A thread still joinable when destroyed ends the process. It isn't joinable if feed()
        // never ran.
        if (feeder.joinable()) feeder.join();
    }

    // The phrases, each followed by a pause, as raw 16 kHz 16-bit mono samples.
    bool speak_phrases() {
        // Grows into one command such as "sox padded0.wav padded1.wav padded2.wav -t raw
        // speech.raw", which joins the inputs in order.
        std::vector<std::string> concat{"sox"};
        for (std::size_t i = 0; i < kPhrases.size(); ++i) {
            std::string spoken = (fake.temp / ("phrase" + std::to_string(i) + ".wav")).string();
            std::string padded = (fake.temp / ("padded" + std::to_string(i) + ".wav")).string();
            // Each phrase gets 0.5 s of silence before and 1.5 s after, so 2 s lie between two
            // phrases and let the engine tell the sentences apart.
            if (!run_quietly({"espeak-ng", "-v", "en-us", "-w", spoken, kPhrases[i]}) ||
                !run_quietly({"sox", spoken, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", padded, "pad",
                      "0.5", "1.5"}))
                return false;
            concat.push_back(padded);
        }
        raw = fake.temp / "speech.raw";
        concat.insert(concat.end(), {"-t", "raw", raw.string()});
        return run_quietly(concat);
    }

    // Writes the speech into the pipe source from a thread of its own.
    void feed() {
        feeder = server.play(read(raw));
    }

    // Waits until the streamed text holds every phrase's sentence.
    std::string wait_for_all_sentences() {
        // Rebuilt from all transcript events on each pass, so nothing is counted twice. On timeout
        // the partial text is returned instead of failing, and the caller's checks then show what
        // is missing.
        std::string heard;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            heard.clear();
            for (auto& e : fake.shell.events_named("transcript")) heard += e.payload["text"].get<std::string>() + " ";
            bool all = true;
            for (auto& s : kSentences) all = all && heard.find(s) != std::string::npos;
            if (all) break;
            std::this_thread::sleep_for(50ms);
        }
        return heard;
    }

    // A failed translation becomes an "error: ..." entry, so that a comparison prints the reason;
    // reading its text as a string could throw.
    std::vector<std::string> translations() {
        std::vector<std::string> out;
        for (auto& e : fake.shell.events_named("translation"))
            out.push_back(e.payload["error"].is_null() ? e.payload["text"].get<std::string>()
                                                       : "error: " + e.payload["error"].get<std::string>());
        return out;
    }

    // Members are destroyed in reverse order, so app goes before the host its platform points to.
    PulseServer server;
    FakePlatform fake;
    PulseAudioHost host;
    std::unique_ptr<App> app;
    std::shared_ptr<AppState> state;
    std::filesystem::path raw;
    std::thread feeder;
    bool started = false;
};

TEST_F(SpokenRecording, LiveShowsAndTranslatesEverySentence) {
    ASSERT_TRUE(start_recording(*app, true, false, "en", "de"));
    started = true;
    // Speech is fed after the start has succeeded, so the first phrase isn't played to a recorder
    // that doesn't exist yet.
    feed();
    const std::string heard = wait_for_all_sentences();
    stop_recording(*app);
    // The session must end first, since it may still queue translations; the empty job then waits
    // behind them.
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 1, 60s));
    (void)run_job(state->translate_jobs, [](PackCache&) {});

    // The message is evaluated only when the check fails, so index 0 is never read from an empty
    // list.
    EXPECT_TRUE(fake.shell.events_named("error").empty()) << fake.shell.events_named("error")[0].payload;
    for (auto& s : kSentences) EXPECT_NE(heard.find(s), std::string::npos) << heard;
    EXPECT_EQ(translations(), kSentences);
    EXPECT_EQ(fake.shell.events_named("transcript").back().payload["done"], true);
}

TEST_F(SpokenRecording, MeetingWritesEverySentenceWithItsTranslation) {
    ASSERT_TRUE(start_recording(*app, false, true, "en", "de"));
    started = true;
    feed();
    wait_for_all_sentences();
    stop_recording(*app);
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 1, 60s));
    // The file is read after this event, when the last translations have been written.
    ASSERT_TRUE(fake.shell.wait_for("meeting-saved", 1, 60s));
    EXPECT_TRUE(fake.shell.events_named("error").empty()) << fake.shell.events_named("error")[0].payload;

    const std::filesystem::path file = fake.shell.events_named("meeting-saved")[0].payload.get<std::string>();
    // The name writes the time as 14.07, while the heading inside has 14:07.
    EXPECT_EQ(file, *fake.folders.documents_dir() / "Quorvel Translator" / "Meeting 2026-03-05 14.07.md");
    const std::string text = read(file);
    const std::string header =
        "# Meeting, Thursday 5 March 2026, 14:07\n\n"
        "Transcribed offline by Quorvel Translator. Spoken: English. Translated into: German.\n\n";
    // An assertion, because the later substr(header.size()) throws on a text shorter than the
    // header.
    ASSERT_EQ(text.substr(0, header.size()), header) << text;

    // One block per sentence, in order, each with its translation and a later time than the one before.
    const std::regex block(R"(\*\*\[(\d\d):(\d\d):(\d\d)\]\*\* ([^\n]*)\n> ([^\n]*)\n\n)");
    std::string rest = text.substr(header.size());
    std::vector<std::string> written, translated;
    int last_time = -1;
    // A match must begin exactly where the last one ended. Stray text therefore stops the loop and
    // stays in rest, instead of being skipped.
    for (std::smatch m; std::regex_search(rest, m, block, std::regex_constants::match_continuous);
         rest = m.suffix().str()) {
        // A stamp of 00:01:05 gives 65. Starting last_time at -1 lets a first block at 00:00:00
        // pass.
        const int time = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
        EXPECT_GE(time, last_time);
        last_time = time;
        written.push_back(m[4]);
        translated.push_back(m[5]);
    }
    EXPECT_TRUE(rest.empty()) << "unexpected text: " << rest;
    EXPECT_EQ(written, kSentences) << text;
    EXPECT_EQ(translated, kSentences) << text;
    // Padding alone puts 4.5 s before the third phrase (0.5 + 2 + 2), so 3 leaves some room.
    EXPECT_GE(last_time, 3) << "the last phrase starts seconds into the meeting";
}

}  // namespace
}  // namespace quorvel::testing
