/*
 * Tests that long audio is recognised window by window and that a WAV file ends in the right
 * events. The first group calls transcribe_in_windows on the test's own thread with a scripted
 * engine; the second goes through transcribe_file, which has the file recognised on the "stt"
 * worker and reported to a fake shell. Both groups share ScriptedEngine's static state: a
 * responder is installed before audio is handed in, answers by call index, and the recorded calls
 * show where windows were cut. Events arrive from other threads, so tests of the command wait for
 * "session-ended" before reading them.
 */
#include "session/file_transcription.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <ostream>

#include "app/app_fixture.hpp"
#include "fakes/scripted_engine.hpp"
#include "support/eventually.hpp"
#include "audio/wav_bytes.hpp"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAre;
using EngineCall = ScriptedEngine::Call;
using EngineAnswer = ScriptedEngine::Answer;

// A word of a scripted answer, its start in seconds from the beginning of its window, not of the
// whole audio.
struct W {
    std::string word;
    float start;
};

// The engine's answer as JSON text. Each word ends 0.2 s after its start, so a word at 5 ends at
// 5.2; the pause test below depends on that length.
std::string reply(const std::string& text, const std::vector<W>& words = {}, const std::string& language = "en",
                  float ttft_ms = 10) {
    Json json = {{"text", text}, {"language", language}, {"ttft_ms", ttft_ms}, {"words", Json::array()}};
    for (const W& w : words) json["words"].push_back({{"word", w.word}, {"start", w.start}, {"end", w.start + 0.2f}});
    return json.dump();
}

// Samples numbered 0, 1, 2... so a window's first sample tells where it starts.
std::vector<float> numbered(std::size_t n) {
    std::vector<float> v(n);
    // A float holds whole numbers exactly up to 16,777,216. The longest input here has 1,440,005
    // samples, so comparing first samples with == is exact.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

class WindowLoop : public ::testing::Test {
protected:
    // The engine is used directly, without a worker: its model has to count as loaded, and its
    // entry points are replaced so that the calls end up in ScriptedEngine.
    WindowLoop() {
        engine.model->set_loaded(true);
        engine.entry_points = ScriptedEngine::entry_points();
    }
    void script(ScriptedEngine::Responder responder) { ScriptedEngine::reset(std::move(responder)); }
    std::vector<EngineCall> calls() const { return ScriptedEngine::recorded(); }

    SpeechEngine engine;
};

// 30 s at 16 kHz are 480,000 samples. Since nothing follows this window, no word is dropped and
// the text is taken as the engine wrote it, outer spaces included.
TEST_F(WindowLoop, ExactlyThirtySecondsIsOneWindowWithItsWholeText) {
    script([](const EngineCall&, std::size_t) { return EngineAnswer{reply(" all of it ", {{"all", 0}, {"of", 1}})}; });
    auto result = transcribe_in_windows(engine, numbered(480'000), std::nullopt);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, " all of it ");
    EXPECT_EQ(result->language, "en");
    // The reply carried two timed words, but the joined result does not hand them on.
    EXPECT_TRUE(result->words.empty());
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].samples.size(), 480'000u);
    EXPECT_FALSE(calls()[0].more_follows);
    EXPECT_EQ(calls()[0].language, std::nullopt);
}

TEST_F(WindowLoop, AWindowWithMoreToComeDropsItsLastWordAndTheNextStartsThere) {
    script([](const EngineCall&, std::size_t i) {
        // With more audio to come, the text is built from the words, not from "ignored". The last
        // word may be cut off by the window's end, so it goes; the others are trimmed, the
        // no-break space included, and joined with one space.
        if (i == 0) return EngineAnswer{reply("ignored", {{" hello\t", 1}, {"\u00a0big ", 2}, {"wor", 12.5f}})};
        return EngineAnswer{reply("world", {{"world", 0.1f}})};
    });
    auto result = transcribe_in_windows(engine, numbered(480'001), std::nullopt);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, "hello big world");
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].more_follows);
    // The dropped word started at 12.5 s, and 12.5 * 16,000 = 200,000. From there 480,001 -
    // 200,000 = 280,001 samples are left, which fit in one window.
    EXPECT_EQ(c[1].first(), 200'000.0f);
    EXPECT_EQ(c[1].samples.size(), 280'001u);
    EXPECT_FALSE(c[1].more_follows);
}

// With a single word, dropping it would leave the window without text. Its text is therefore kept
// whole, and the next window starts a full 480,000 samples further on, even though the word began
// at 3 s.
TEST_F(WindowLoop, FewerThanTwoWordsKeepTheWholeTextAndMoveOnAWholeWindow) {
    script([](const EngineCall&, std::size_t i) {
        return EngineAnswer{i == 0 ? reply("one", {{"one", 3}}) : reply("last")};
    });
    auto result = transcribe_in_windows(engine, numbered(480'001), std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "one last");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].samples.size(), 1u) << "the second window holds only the last sample";
    EXPECT_EQ(calls()[1].first(), 480'000.0f);
}

// One start time for the last word of the first window, and the sample at which the second window
// must then begin.
struct AdvanceCase {
    const char* name;
    // Kept as text so that it enters the JSON digit for digit: 1e39 is too large for a float and
    // could not be stored in one.
    const char* last_word_start;  // as the engine writes it
    std::size_t next_start;
};
void PrintTo(const AdvanceCase& c, std::ostream* os) { *os << c.name; }

class AdvanceTable : public WindowLoop, public ::testing::WithParamInterface<AdvanceCase> {};

// The advance is the last word's start times 16,000, cut to a whole sample and kept within 16,000
// and 480,000. A start of 20 s gives 320,000; 0.5 s would give 8,000 and is raised to 16,000; 45 s
// would give 720,000 and is lowered to 480,000. The lower bound keeps the loop moving forward even
// for a negative start.
TEST_P(AdvanceTable, TheAdvanceIsClampedBetweenOneSecondAndOneWindow) {
    const std::string start = GetParam().last_word_start;
    script([start](const EngineCall&, std::size_t i) {
        // This answer is written by hand and has neither "language" nor "ttft_ms"; the job has to
        // succeed without them.
        return EngineAnswer{i == 0 ? R"({"text":"x","words":[{"word":"a","start":0,"end":1},{"word":"b","start":)" +
                                         start + R"(,"end":1}]})"
                                   : reply("end")};
    });
    // 600,000 samples are 37.5 s, so even after the largest advance 120,000 samples remain for a
    // second window to show its start.
    auto result = transcribe_in_windows(engine, numbered(600'000), std::nullopt);
    ASSERT_TRUE(result) << result.error().text();
    // Small advances need more than two windows: from 16,000 on, 584,000 samples remain, more than
    // one window holds.
    ASSERT_GE(calls().size(), 2u);
    EXPECT_EQ(calls()[1].first(), static_cast<float>(GetParam().next_start));
}

INSTANTIATE_TEST_SUITE_P(
    FileTranscription, AdvanceTable,
    ::testing::Values(AdvanceCase{"word_at_half_a_second", "0.5", 16'000}, AdvanceCase{"word_at_20_s", "20", 320'000},
                      AdvanceCase{"word_at_20_00001_s_truncated", "20.00001", 320'000},
                      AdvanceCase{"negative", "-3", 16'000}, AdvanceCase{"beyond_the_window", "45", 480'000},
                      AdvanceCase{"beyond_every_integer", "1e30", 480'000},
                      AdvanceCase{"beyond_every_float", "1e39", 480'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowLoop, BlankWindowsAddNoSeparatorAndTextsKeepTheirOwnSpacing) {
    script([](const EngineCall&, std::size_t i) {
        // The first and third texts are nothing but white space, an ideographic space among them.
        // None of the answers has words, so each window moves on by its full length: three full
        // windows and one of 5 samples.
        const char* texts[] = {" \u3000", "a ", "\n", " b"};
        return EngineAnswer{reply(texts[i])};
    });
    auto result = transcribe_in_windows(engine, numbered(3 * 480'000 + 5), std::nullopt);
    ASSERT_TRUE(result);
    // Three spaces: the one that ends "a ", the separator, and the one that begins " b". The blank
    // windows before and between them add neither text nor a separator.
    EXPECT_EQ(result->text, "a   b");
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(WindowLoop, TheFirstReportedLanguageIsPinnedAndBecomesTheHint) {
    script([](const EngineCall&, std::size_t i) {
        // The second window is the first to name a language, so "de" is pinned; the "fr" that
        // follows changes nothing. The ttft values are 1, 2 and 3, which tells which window the
        // result's value came from.
        const char* languages[] = {"", "de", "fr"};
        return EngineAnswer{reply("t", {}, languages[i], static_cast<float>(i + 1))};
    });
    auto result = transcribe_in_windows(engine, numbered(2 * 480'000 + 1), std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->language, "de");
    EXPECT_EQ(result->ttft_ms, 2.0f) << "the ttft of the window that pinned the language";
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].language, std::nullopt);
    EXPECT_EQ(c[1].language, std::nullopt) << "an empty language leaves the hint open";
    EXPECT_EQ(c[2].language, "de");
}

TEST_F(WindowLoop, AGivenLanguageIsEveryWindowsHint) {
    script([](const EngineCall&, std::size_t) { return EngineAnswer{reply("t", {}, "en")}; });
    auto result = transcribe_in_windows(engine, numbered(480'001), std::string("fr"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->language, "en") << "the pinned language is still the reported one";
    // The second window still gets "fr", although the first one reported "en": a pinned language
    // becomes the hint just where none was given.
    for (const auto& call : calls()) EXPECT_EQ(call.language, "fr");
}

TEST_F(WindowLoop, APinnedLanguageOutsideTheSpeechLanguagesFailsTheNextWindow) {
    script([](const EngineCall&, std::size_t) { return EngineAnswer{reply("t", {}, "xx")}; });
    auto result = transcribe_in_windows(engine, numbered(480'001), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Quorvel does not support language 'xx'");
    // The hint "xx" is refused before the engine is asked a second time. The first window's text
    // is not returned either, as the job fails as a whole.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(WindowLoop, AFailingWindowFailsTheWholeJob) {
    script([](const EngineCall&, std::size_t i) {
        // The second member of an answer is the engine's error. It comes back with a prefix, and
        // the text the first window had already given is lost with the job.
        return i == 0 ? EngineAnswer{reply("kept?")} : EngineAnswer{"", "decoder broke"};
    });
    auto result = transcribe_in_windows(engine, numbered(480'001), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "speech engine error: decoder broke");
}

// Windows of 8 s follow the same rules: the next window starts at the
// dropped word, at most one window further on.
TEST_F(WindowLoop, ShorterWindowsAdvanceByOneOfTheirOwnAtMost) {
    script([](const EngineCall&, std::size_t i) {
        if (i == 0) return EngineAnswer{reply("a b", {{"a", 1}, {"b", 5}})};
        if (i == 1) return EngineAnswer{reply("b c", {{"b", 0}, {"c", 45}})};
        return EngineAnswer{reply("d")};
    });
    // Windows of 128,000 samples, 8 s, cut at their full length here. The first drops "b" at 5 s,
    // so the second starts at 80,000. That one drops "c", whose start at 45 s is beyond the
    // window, so the advance is held to 128,000 and the third starts at 208,000, with 92,000
    // samples left.
    auto result = transcribe_in_windows(engine, numbered(300'000), std::nullopt, {128'000, 0});
    ASSERT_TRUE(result) << result.error().text();
    // "b" appears once, from the second window, because the first one dropped it; "c" is gone,
    // since the third answer does not repeat it.
    EXPECT_EQ(result->text, "a b d");
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].samples.size(), 128'000u);
    EXPECT_TRUE(c[0].more_follows);
    EXPECT_EQ(c[1].first(), 80'000.0f) << "at the dropped word, 5 s in";
    EXPECT_EQ(c[1].samples.size(), 128'000u);
    EXPECT_EQ(c[2].first(), 208'000.0f) << "a word beyond the window moves on by one window";
    EXPECT_EQ(c[2].samples.size(), 92'000u);
    EXPECT_FALSE(c[2].more_follows);
}

// A file's windows end in a pause near their end: a window whose last word
// ended before it keeps all its words, and the next starts where it ended; a
// last word that runs into the end is dropped, as with windows cut anywhere.
TEST_F(WindowLoop, AFilesWindowsEndInAPause) {
    std::vector<float> samples(300'000, 0.5f);
    std::fill(samples.begin() + 104'000, samples.begin() + 112'000, 0.0f);  // a half-second pause, 6.5 s in
    // Quiet but not zero: a pause is found by how low the sound is, not by exact silence.
    std::fill(samples.begin() + 200'000, samples.begin() + 204'000, 0.001f);  // a quarter second, 12.5 s in
    script([](const EngineCall&, std::size_t i) {
        if (i == 0) return EngineAnswer{reply("a b", {{"a", 1}, {"b", 5}})};  // "b" ends at 5.2 s
        // The second window runs from 108,000 to 202,000, that is 5.875 s. "d" lasts from 5.7 to
        // 5.9 s and so passes the end, while "b" in the first window ended at 5.2 s, well before
        // the cut at 6.75 s.
        if (i == 1) return EngineAnswer{reply("c d", {{"c", 0}, {"d", 5.7f}})};  // "d" runs into the end
        return EngineAnswer{reply("d e")};
    });
    auto result = transcribe_in_windows(engine, samples, std::nullopt, kFileWindows);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->text, "a b c d e");
    auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    // The pause covers samples 104,000 to 112,000, so its middle is 108,000. The full length would
    // have been 128,000.
    EXPECT_EQ(c[0].samples.size(), 108'000u) << "the middle of the first pause";
    EXPECT_TRUE(c[0].more_follows);
    EXPECT_EQ(c[1].samples.size(), 94'000u) << "from there to the middle of the second";
    // The third window starts at 108,000 + 5.7 * 16,000 = 199,200, and 300,000 - 199,200 =
    // 100,800.
    EXPECT_EQ(c[2].samples.size(), 100'800u) << "from the dropped word, 5.7 s into the second window";
    EXPECT_FALSE(c[2].more_follows);
}

// A float file's samples are taken as stored: with no number among them, a
// window ends at its full length.
TEST_F(WindowLoop, WindowsOfSamplesThatAreNoNumbersEndAtTheirFullLength) {
    script([](const EngineCall&, std::size_t) { return EngineAnswer{reply("")}; });
    // Comparisons with NaN are false, so no stretch of these samples can count as quieter than
    // another. The search for a pause must still yield a usable length: 128,000, then the
    // remaining 72,000.
    auto result = transcribe_in_windows(engine, std::vector<float>(200'000, std::nanf("")), std::nullopt, kFileWindows);
    ASSERT_TRUE(result) << result.error().text();
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].samples.size(), 128'000u);
    EXPECT_EQ(c[1].samples.size(), 72'000u);
}

// Empty input is a success with an empty transcript, not an error, and the engine is not called.
// The command's test of an empty file builds on this.
TEST_F(WindowLoop, NoSamplesNoWindow) {
    script([](const EngineCall&, std::size_t) { return EngineAnswer{reply("never")}; });
    auto result = transcribe_in_windows(engine, {}, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Transcript{"", "", 0.0f, {}}));
    EXPECT_TRUE(calls().empty());
}

// ---- the command and its thread ----

class TranscribeFile : public AppFixture {
protected:
    // Sets the answer used unless a test installs its own. The engine on the worker is not
    // replaced yet: a test calls use_scripted_engine for that.
    void SetUp() override {
        start();
        ScriptedEngine::reset([](const EngineCall&, std::size_t) {
            return EngineAnswer{reply(" hello there ", {}, "en", 42.5f)};
        });
    }
    // Jobs still queued (a translation after "session-ended") must not outlive the App.
    void TearDown() override {
        // There is no state to drain if the start failed. Otherwise an empty job is run on both
        // workers, behind the jobs queued before it, so those are done before the App goes.
        if (!state) return;
        (void)run_job(state->translate_jobs, [](PackCache&) {});
        (void)run_job(state->stt_jobs, [](SpeechEngine&) {});
    }
    void use_scripted_engine(bool loaded = true) {
        // The engine lives on the "stt" worker, so it is changed by a job there and not from the
        // test's thread. With `loaded` false the entry points are replaced all the same, but the
        // model counts as not loaded.
        ASSERT_TRUE(run_job(state->stt_jobs, [loaded](SpeechEngine& engine) {
            engine.entry_points = ScriptedEngine::entry_points();
            engine.model->set_loaded(loaded);
        }));
    }
    // The counter gives each file a path of its own, so a second file in the same test does not
    // overwrite the first.
    std::string wav(const std::string& bytes) {
        auto path = fake.temp / ("in" + std::to_string(files_++) + ".wav");
        write_file(path, bytes);
        return path.string();
    }
    // Runs the command and waits for its "session-ended"; the names of the events in order.
    std::vector<std::string> transcribe(const std::string& path, std::optional<std::string> from = std::nullopt) {
        Status started = transcribe_file(app, path, std::move(from), "de");
        EXPECT_TRUE(started) << started.error().text();
        // The command returns before the file is done, so the events are read only after this
        // wait. It is met by the first "session-ended": a test with two files waits for the second
        // one with a count of 2 instead of calling this helper again.
        EXPECT_TRUE(fake.shell.wait_for("session-ended"));
        std::vector<std::string> names;
        for (auto& e : fake.shell.events())
            if (e.name != "translation") names.push_back(e.name);  // comes from the other worker, at any time
        return names;
    }
    // The first error's text, or an empty string if there was none, so that a comparison fails
    // instead of reading past the list.
    std::string error_text() {
        auto errors = fake.shell.events_named("error");
        return errors.empty() ? "" : errors[0].payload.get<std::string>();
    }

private:
    int files_ = 0;
};

TEST_F(TranscribeFile, AFileIsRecognisedAndItsTranscriptHandedOnToTranslation) {
    use_scripted_engine();
    // 16-bit samples are divided by 32,768, so 16384 reaches the engine as 0.5.
    auto names = transcribe(wav(wav_file(WavHeader::pcm(16), int_samples({16384, -8192, 0}, 2))), "en");
    ASSERT_THAT(names, ElementsAre("transcript", "session-ended"));
    // Comparing the dumped text also checks the order of the fields. The spaces around the text
    // survive, and 42.5 has an exact float value, so it prints unchanged.
    EXPECT_EQ(fake.shell.events_named("transcript")[0].payload.dump(),
              R"({"text":" hello there ","append":false,"pending":"","language":"en","done":true,"ttft_ms":42.5})");
    EXPECT_EQ(fake.shell.events_named("session-ended")[0].payload, nullptr);
    ASSERT_TRUE(fake.shell.wait_for("translation")) << "the translation job was queued";

    auto c = ScriptedEngine::recorded();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].samples.size(), 3u) << "16 kHz audio goes to the engine as it is";
    EXPECT_EQ(c[0].first(), 0.5f);
    EXPECT_EQ(c[0].language, "en");
}

TEST_F(TranscribeFile, OtherRatesAndChannelsAreMixedAndResampled) {
    use_scripted_engine();
    // One second of two interleaved channels at 48 kHz: 96,000 values are mixed to 48,000 and
    // resampled three to one, to 16,000.
    std::vector<float> stereo(2 * 48'000, 0.25f);
    transcribe(wav(wav_file(WavHeader::ieee_float(2, 48'000), float_samples(stereo))));
    auto c = ScriptedEngine::recorded();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].samples.size(), 16'000u);
    EXPECT_EQ(c[0].language, std::nullopt);
    EXPECT_EQ(fake.shell.events_named("transcript")[0].payload["language"], "en") << "the detected language";
}

TEST_F(TranscribeFile, AnEmptyFileGivesAnEmptyTranscriptAndTheNotice) {
    use_scripted_engine();
    // A valid header without samples: no window is made, so the engine is not asked, and the blank
    // text brings the notice in place of a translation.
    auto names = transcribe(wav(wav_file(WavHeader::pcm(16), "")));
    EXPECT_THAT(names, ElementsAre("transcript", "notice", "session-ended"));
    EXPECT_EQ(fake.shell.events()[0].payload["text"], "");
    EXPECT_EQ(fake.shell.events()[0].payload["ttft_ms"], 0.0);
    EXPECT_EQ(fake.shell.events()[1].payload, "Didn't catch that. Try again a little closer to the microphone.");
    EXPECT_TRUE(ScriptedEngine::recorded().empty());
    drain_stt();
    EXPECT_TRUE(fake.shell.events_named("translation").empty());
}

struct FileFault {
    const char* name;
    std::string bytes;  // empty: the path names no file
    std::string message;  // "{}" stands for the path
};
void PrintTo(const FileFault& c, std::ostream* os) { *os << c.name; }

class FileFaultTable : public TranscribeFile, public ::testing::WithParamInterface<FileFault> {};

TEST_P(FileFaultTable, ReportedAsErrorThenSessionEnded) {
    use_scripted_engine();
    std::string path = GetParam().bytes.empty() ? (fake.temp / "missing.wav").string() : wav(GetParam().bytes);
    std::string expected = GetParam().message;
    // Not every message names the path: the faults found while opening do, those found once the
    // samples are read or resampled do not.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_THAT(transcribe(path), ElementsAre("error", "session-ended"));
    EXPECT_EQ(error_text(), expected);
    // The file is judged before the engine gets any of it.
    EXPECT_TRUE(ScriptedEngine::recorded().empty());
}

// The "{}" messages belong to files that cannot be opened as WAV at all. The last three cases have
// a header that is accepted and fail later, on the data, the sample container or the rate of 0.
INSTANTIATE_TEST_SUITE_P(
    FileTranscription, FileFaultTable,
    ::testing::Values(
        FileFault{"missing", "", "could not open {}: No such file or directory (os error 2)"},
        FileFault{"text_file", "just some text\n", "could not open {}: Ill-formed WAVE file: no RIFF tag found"},
        FileFault{"float64", wav_file(with_bits(WavHeader::ieee_float(), 64), ""),
                  "could not open {}: Ill-formed WAVE file: bits per sample is not 32"},
        FileFault{"adpcm", wav_file(with_tag(WavHeader::pcm(16), 2), ""),
                  "could not open {}: The wave format of the file is not supported."},
        FileFault{"cut_header", wav_file(WavHeader::pcm(16), "").substr(0, 20), "could not open {}: Failed to read enough bytes."},
        FileFault{"cut_data", wav_file(WavHeader::pcm(16), int_samples({1}, 2), {}, 40), "Failed to read enough bytes."},
        FileFault{"16_bits_in_3_bytes", wav_file(in_container(WavHeader::pcm(16), 3), int_samples({1}, 3)),
                  "The wave format of the file is not supported."},
        FileFault{"rate_0", wav_file(WavHeader::pcm(16, 1, 0), int_samples({1, 2}, 2)),
                  "Input and output sample rates must both be > 0. Provided input: 0, provided output: 16000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Special files are refused at once: nothing waits for a FIFO's writer or reads a device forever.
TEST_F(TranscribeFile, FifoOrDeviceIsRefusedAndTheSessionEnds) {
    use_scripted_engine();
    const std::string fifo = (fake.temp / "chosen.wav").string();
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever and the
    // session would not end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT(transcribe(fifo), ElementsAre("error", "session-ended"));
    EXPECT_EQ(error_text(), "could not open " + fifo + ": Invalid argument (os error 22)");

    ASSERT_TRUE(transcribe_file(app, "/dev/zero", std::nullopt, "de"));
    // The second "session-ended" of this test, hence the count. /dev/zero has no end, so reading
    // it first and judging it afterwards would not finish.
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 2));
    auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].payload, "could not open /dev/zero: Invalid argument (os error 22)");
    EXPECT_TRUE(ScriptedEngine::recorded().empty());
}

TEST_F(TranscribeFile, ModelNotLoaded) {
    // The file itself is fine; the refusal comes from the engine's side and ends the session like
    // a broken file does.
    use_scripted_engine(false);
    EXPECT_THAT(transcribe(wav(wav_file(WavHeader::pcm(16), int_samples({1}, 2)))), ElementsAre("error", "session-ended"));
    EXPECT_EQ(error_text(), "the Quorvel model is not loaded");
}

TEST_F(TranscribeFile, TheCommandChecksTheTargetThenTheSpokenLanguage) {
    struct Case {
        std::optional<std::string> from;
        std::string to, message;
    };
    // The second case has two faults and must name the target, which shows the order of the
    // checks. "EN" is refused because codes are compared with their case.
    for (const Case& c : {Case{std::nullopt, "xx", "unsupported language 'xx'"},
                          Case{"ar", "xx", "unsupported language 'xx'"},
                          Case{"ar", "de", "'ar' can't be spoken, only translated into"},
                          Case{"EN", "de", "'EN' can't be spoken, only translated into"}}) {
        // The path names no file, yet no message mentions it: the languages are checked first, and
        // the failure is returned to the caller instead of being sent as an event.
        Status started = transcribe_file(app, "/nowhere.wav", c.from, c.to);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), c.message);
    }
    EXPECT_TRUE(fake.shell.events().empty()) << "nothing is started";
}

// Samples of 16 kHz silence as a WAV file: `seconds` long.
std::string silent_wav(int seconds) { return wav_file(WavHeader::pcm(16), std::string(seconds * 32'000, '\0')); }

// Each window is a job of its own, queued once nothing else waits on "stt":
// work queued while a window is recognised (a dictation's step) goes before
// the next window.
TEST_F(TranscribeFile, WorkQueuedDuringAWindowGoesBeforeTheNext) {
    use_scripted_engine();
    std::promise<void> queued;
    std::shared_future<void> other_queued = queued.get_future().share();
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> started = 0;
    // Answered under the engine's lock: the test does not ask the engine meanwhile.
    ScriptedEngine::reset([&](const EngineCall&, std::size_t i) {
        // Counted before the wait below, so the test can see that the first window is under way
        // while it is still held.
        ++started;
        if (i == 0) other_queued.wait();  // a long first window
        std::lock_guard lock(mutex);
        order.push_back("window " + std::to_string(i));
        return EngineAnswer{reply("w")};
    });
    // 20 s are 320,000 samples, which take three windows of at most 128,000.
    ASSERT_TRUE(transcribe_file(app, wav(silent_wav(20)), std::nullopt, "de"));
    // Without this wait the other job could be queued before the first window and run ahead of it.
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    submit_job<SpeechEngine>(state->stt_jobs, [&](SpeechEngine&) {
        std::lock_guard lock(mutex);
        order.push_back("other");
    });
    // Released only after the other job is queued. The other way round, the second window might be
    // queued first and the order would depend on timing.
    queued.set_value();
    ASSERT_TRUE(fake.shell.wait_for("session-ended"));
    std::lock_guard lock(mutex);
    EXPECT_THAT(order, ElementsAre("window 0", "other", "window 1", "window 2"));
}

// Once file transcriptions are stopped (the program is closing), the window
// under way ends and no other starts; a file given later starts none.
TEST_F(TranscribeFile, AStopLetsTheWindowUnderWayEndAndStartsNoOther) {
    use_scripted_engine();
    std::promise<void> stopped;
    std::shared_future<void> stop_made = stopped.get_future().share();
    std::atomic<int> started = 0;
    ScriptedEngine::reset([&](const EngineCall&, std::size_t) {
        ++started;
        stop_made.wait();
        return EngineAnswer{reply("w")};
    });
    // A file of 60 s needs at least eight windows, so a single recorded call proves that the stop
    // took effect.
    ASSERT_TRUE(transcribe_file(app, wav(silent_wav(60)), std::nullopt, "de"));
    ASSERT_TRUE(eventually([&] { return started == 1; }));
    stop_file_transcriptions(app);
    // The window is let go after the stop is made, so the decision about a next window surely sees
    // it.
    stopped.set_value();
    ASSERT_TRUE(fake.shell.wait_for("session-ended"));
    EXPECT_EQ(ScriptedEngine::recorded().size(), 1u);
    EXPECT_EQ(error_text(), kClosing);

    // The stop stays in force. The command still accepts the file and returns success; the refusal
    // arrives as an error event followed by "session-ended".
    ASSERT_TRUE(transcribe_file(app, wav(silent_wav(1)), std::nullopt, "de"));
    ASSERT_TRUE(fake.shell.wait_for("session-ended", 2));
    const auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].payload, kClosing);
    EXPECT_EQ(ScriptedEngine::recorded().size(), 1u);
}

TEST_F(TranscribeFile, AGoneWorkerIsACrashedJob) {
    auto [sender, receiver] = make_channel<WorkerJob<SpeechEngine>>();
    // Assigning an empty receiver drops the real one, so the channel has no worker at its other
    // end and a window's job cannot be delivered.
    receiver = Receiver<WorkerJob<SpeechEngine>>();
    // Called directly on the test's thread, so the events are there when it returns and no wait is
    // needed. The spoken language comes last here, after the target, unlike in transcribe_file.
    transcribe_file_thread(app, JobSender<SpeechEngine>(std::move(sender)), state->translate_jobs,
                           wav(wav_file(WavHeader::pcm(16), int_samples({1}, 2))), "de", std::nullopt);
    auto events = fake.shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, "internal error: the job crashed");
    EXPECT_EQ(events[1].name, "session-ended");
}

}  // namespace
}  // namespace quorvel::testing
