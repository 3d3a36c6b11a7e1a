// File transcription end to end: espeak-ng speaks the phrases of the engine's
// test grammar, sox strings them into more than 30 seconds of audio and
// writes it in several WAV formats and rates; the files go through the
// transcribe_file command and the real speech engine with the phrases model.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>

#include "app/app_fixture.hpp"
#include "support/process.hpp"
#include "session/file_transcription.hpp"
#include "audio/wav_reader.hpp"
#include "support/speech_model.hpp"


namespace quorvel::testing {
namespace {

const std::vector<std::string> kPhrases{
    "turn on the kitchen light",     "what time is it",         "open the front door",
    "please call my sister tomorrow", "the weather is nice today", "i would like a cup of coffee",
    "where is the train station",     "send the report to the office", "close all the windows",
    "play some music in the living room", "turn on the kitchen light", "what time is it"};

bool on_path(const std::string& program) {
    std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Lower-case words without punctuation.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

struct FormatCase {
    const char* name;
    std::vector<std::string> sox_options;  // empty: espeak-ng's own 22,050 Hz 16-bit file
    // The file sox writes is converted once more to 32-bit containers, where sox puts
    // the 24 bits in the most significant bytes, and its valid-bits field is set to 24.
    bool valid_bits_24_in_32 = false;
};

// Sets the valid-bits field of a WAVE file's extensible fmt chunk; false when there is none.
bool set_valid_bits(const std::string& file, std::uint16_t bits) {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(64, '\0');
    io.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto fmt = head.find("fmt ");
    if (!io || fmt == std::string::npos || head.substr(fmt + 8, 2) != "\xFE\xFF") return false;
    io.seekp(static_cast<std::streamoff>(fmt + 8 + 18));
    const char field[2] = {static_cast<char>(bits & 0xff), static_cast<char>(bits >> 8)};
    io.write(field, 2);
    return static_cast<bool>(io);
}
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SpokenFile : public AppFixture, public ::testing::WithParamInterface<FormatCase> {
protected:
    // The long recording, spoken once and kept in the build tree; every test
    // program that needs it first renames a complete file into place.
    static void SetUpTestSuite() {
        const std::filesystem::path kept = std::filesystem::path(QUORVEL_BINARY_DIR) / "tests" / "audio" / "spoken-phrases.wav";
        if (std::filesystem::exists(kept)) {
            recording_ = kept.string();
            return;
        }
        if (!on_path("espeak-ng") || !on_path("sox")) return;
        std::error_code error;
        std::filesystem::create_directories(kept.parent_path(), error);
        std::string pattern = (kept.parent_path() / "spoken-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        const std::filesystem::path folder = pattern;
        std::vector<std::string> concat{"sox"};
        bool spoken_all = true;
        for (std::size_t i = 0; i < kPhrases.size() && spoken_all; ++i) {
            std::string spoken = (folder / ("phrase" + std::to_string(i) + ".wav")).string();
            std::string padded = (folder / ("padded" + std::to_string(i) + ".wav")).string();
            spoken_all = run_quietly({"espeak-ng", "-v", "en-us", "-w", spoken, kPhrases[i]}) &&
                         run_quietly({"sox", spoken, padded, "pad", "0.5", "1.3"});
            concat.push_back(padded);
        }
        concat.push_back((folder / "long.wav").string());
        if (spoken_all && run_quietly(concat)) {
            std::filesystem::rename(folder / "long.wav", kept, error);
            if (!error) recording_ = kept.string();
        }
        std::filesystem::remove_all(folder, error);
    }

    void SetUp() override {
        if (recording_.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to speak the test recording";
        start();
        ASSERT_TRUE(load_model_file(state->stt_jobs, NEEDLE_PHRASES_MODEL_FILE)) << "the engine refused the phrases model";
    }
    void TearDown() override {
        if (!state) return;
        (void)run_job(state->translate_jobs, [](PackCache&) {});
    }

    static inline std::string recording_;
};

TEST_P(SpokenFile, EveryPhraseOfALongRecordingIsTranscribedInOrder) {
    std::string file = recording_;
    if (!GetParam().sox_options.empty()) {
        file = (fake.temp / (std::string(GetParam().name) + ".wav")).string();
        // Repeatable mode: sox seeds its dither, so the same file is written every run.
        std::vector<std::string> convert{"sox", "-R", recording_};
        convert.insert(convert.end(), GetParam().sox_options.begin(), GetParam().sox_options.end());
        convert.push_back(file);
        ASSERT_TRUE(run_quietly(convert));
        if (GetParam().valid_bits_24_in_32) {
            const std::string wide = (fake.temp / (std::string(GetParam().name) + "-32.wav")).string();
            ASSERT_TRUE(run_quietly({"sox", "-R", file, "-b", "32", "-e", "signed-integer", wide}));
            ASSERT_TRUE(set_valid_bits(wide, 24));
            file = wide;
        }
    }
    auto reader = WavReader::open(file);
    ASSERT_TRUE(reader) << reader.error().text();
    if (GetParam().valid_bits_24_in_32) {
        ASSERT_EQ(reader->layout().bits_per_sample, 24);
        ASSERT_EQ(reader->layout().bytes_per_sample, 4);
    }
    ASSERT_GT(reader->sample_count() / reader->layout().channels, 30ull * reader->layout().sample_rate)
        << "the recording needs more than one window";

    ASSERT_TRUE(transcribe_file(app, file, "en", "de"));
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 1, std::chrono::seconds(60)));
    ASSERT_TRUE(fake.shell.events_named("error").empty()) << fake.shell.events_named("error")[0].payload;
    auto transcripts = fake.shell.events_named("transcript");
    ASSERT_EQ(transcripts.size(), 1u);
    const std::string text = transcripts[0].payload["text"];
    EXPECT_EQ(transcripts[0].payload["language"], "en");

    // Every phrase in order. The one at a window's end loses its last word to
    // the next window, where that word alone is heard as whatever it sounds like.
    std::vector<std::string> heard = words_of(text);
    auto at = heard.begin();
    int shortened = 0;
    for (const std::string& phrase : kPhrases) {
        std::vector<std::string> want = words_of(phrase);
        auto length = static_cast<std::ptrdiff_t>(want.size());
        auto found = std::search(at, heard.end(), want.begin(), want.end());
        if (found == heard.end()) {
            --length;
            found = std::search(at, heard.end(), want.begin(), want.begin() + length);
            ++shortened;
        }
        ASSERT_NE(found, heard.end()) << "\"" << phrase << "\" missing from: " << text;
        at = found + length;
    }
    EXPECT_LE(shortened, 1) << text;
}

INSTANTIATE_TEST_SUITE_P(
    FileTranscription, SpokenFile,
    ::testing::Values(FormatCase{"espeak_22k_s16_mono", {}},
                      FormatCase{"sox_44k_s16_stereo", {"-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer"}},
                      FormatCase{"sox_48k_float_mono", {"-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point"}},
                      FormatCase{"sox_32k_s24_mono", {"-r", "32000", "-c", "1", "-b", "24", "-e", "signed-integer"}},
                      FormatCase{"sox_24k_s24_in_32_stereo",
                                 {"-r", "24000", "-c", "2", "-b", "24", "-e", "signed-integer"}, true},
                      FormatCase{"sox_16k_s32_stereo", {"-r", "16000", "-c", "2", "-b", "32", "-e", "signed-integer"}},
                      FormatCase{"sox_22k_u8_mono", {"-r", "22050", "-c", "1", "-b", "8", "-e", "unsigned-integer"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::testing
