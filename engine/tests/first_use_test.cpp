// A transcription's text depends on its own audio only: a freshly loaded
// engine hears its first file or stream as well as the ones after it, a quiet
// microphone as well as a loud one, and neither decoder (files, the stream)
// changes what the other hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace first_use {
namespace {

using namespace needle_test;

constexpr std::uint32_t kBuffer = 262144;

enum class How { whole, streamed };

std::string text_of(const std::vector<char>& out) {
  return nlohmann::json::parse(out.data())["text"].get<std::string>();
}

void load(const char* model_path) {
  auto model = read_bytes(model_path);
  ASSERT_GE(needle_load(model.data(), model.size()), 0) << needle_last_error();
}

// The text of `audio`, transcribed whole or streamed in steps of `step`
// samples (one second, as Live's; a quarter, as a dictation's).
std::string recognise(const std::vector<float>& audio, How how, std::size_t step = 16000) {
  std::vector<char> out(kBuffer);
  if (how == How::whole) {
    EXPECT_GE(needle_transcribe(audio.data(), std::uint32_t(audio.size()), "en", nullptr, 0,
                                out.data(), kBuffer),
              0)
        << needle_last_error();
    return text_of(out);
  }
  std::string text;
  auto add = [&] {
    std::string piece = text_of(out);
    if (!piece.empty()) text += (text.empty() ? "" : " ") + piece;
  };
  for (std::size_t at = 0; at < audio.size(); at += step) {
    auto n = std::uint32_t(std::min<std::size_t>(step, audio.size() - at));
    EXPECT_GE(needle_stream_transcribe_process(audio.data() + at, n, "en", nullptr, out.data(), kBuffer), 0)
        << needle_last_error();
    add();
  }
  EXPECT_GE(needle_stream_transcribe_stop(out.data(), kBuffer), 0) << needle_last_error();
  add();
  return text;
}

struct Case {
  const char* name;
  How how;
  const char* said;
  double lead_seconds;  // silence before the speech
  const char* heard;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FirstUse : public ::testing::TestWithParam<Case> {};

TEST_P(FirstUse, TheSameSpeechGivesTheSameRightTextEveryTime) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(load(NEEDLE_MODEL_FILE));
  auto audio = silence(c.lead_seconds);
  append(audio, speak(c.said));
  append(audio, silence(0.5));
  for (int use = 1; use <= 3; ++use) EXPECT_EQ(recognise(audio, c.how), c.heard) << "use " << use;
}

// The general English model.
INSTANTIATE_TEST_SUITE_P(
    GeneralModel, FirstUse,
    ::testing::Values(
        Case{"AFile", How::whole, "i would like a cup of coffee", 0.0, "I would like a cup of coffee."},
        Case{"AFileWithSilenceFirst", How::whole, "i would like a cup of coffee", 1.5,
             "I would like a cup of coffee."},
        Case{"ADictation", How::streamed, "i would like a cup of coffee", 0.0,
             "I would like a cup of coffee."},
        Case{"ALiveSessionThatStartsQuiet", How::streamed, "i would like a cup of coffee", 1.5,
             "I would like a cup of coffee."}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the general model makes of a sentence, it makes the same of it in
// a fresh engine and after other speech, whole or streamed.
TEST(FirstUseAfterOtherSpeech, WhatCameBeforeChangesNothing) {
  const std::vector<std::vector<float>> spoken = {
      speak("the quick brown fox jumps over the lazy dog"),
      speak("we need to buy milk bread and eggs", {"en-us+f2", 150}),
      speak("my brother lives in a small town near the river", {"en-us", 140}),
  };
  constexpr How kHows[] = {How::whole, How::streamed};
  // The file and the stream have decoders of their own: one load hears each alone.
  std::vector<std::array<std::string, 2>> alone;
  for (const auto& audio : spoken) {
    ASSERT_NO_FATAL_FAILURE(load(NEEDLE_MODEL_FILE));
    alone.push_back({recognise(audio, How::whole), recognise(audio, How::streamed)});
  }
  ASSERT_NO_FATAL_FAILURE(load(NEEDLE_MODEL_FILE));
  for (int round = 0; round < 2; ++round) {  // in order, then from the last to the first
    for (std::size_t k = 0; k < spoken.size(); ++k) {
      std::size_t i = round == 0 ? k : spoken.size() - 1 - k;
      for (int h = 0; h < 2; ++h)
        EXPECT_EQ(recognise(spoken[i], kHows[h]), alone[i][h])
            << "sentence " << i << (h == 0 ? " whole" : " streamed") << ", round " << round;
    }
  }
}

// Every update of a stream that hears `audio` in one-second steps, then its
// stop; `between` runs after the step that ends at `between_at` samples.
std::vector<std::string> stream_updates(const std::vector<float>& audio, std::size_t between_at = 0,
                                        const std::function<void()>& between = {}) {
  std::vector<char> out(kBuffer);
  std::vector<std::string> updates;
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    auto n = std::uint32_t(std::min<std::size_t>(16000, audio.size() - at));
    EXPECT_GE(needle_stream_transcribe_process(audio.data() + at, n, "en", nullptr, out.data(), kBuffer), 0)
        << needle_last_error();
    updates.emplace_back(out.data());
    if (between && at + n == between_at) between();
  }
  EXPECT_GE(needle_stream_transcribe_stop(out.data(), kBuffer), 0) << needle_last_error();
  updates.emplace_back(out.data());
  return updates;
}

struct Between {
  const char* name;
  const char* model;
  const char* said;
  needle_test::Voice voice;
};

void PrintTo(const Between& c, std::ostream* os) { *os << c.name; }

class OtherDecoder : public ::testing::TestWithParam<Between> {};

// A file is transcribed while a Live sentence is being spoken: the stream's
// updates, tentative words and word times included, are those it gives alone.
TEST_P(OtherDecoder, AFileDuringAnOpenSentenceChangesNothingInIt) {
  const Between& c = GetParam();
  auto sentence = silence(0.5);
  append(sentence, speak(c.said, c.voice));
  append(sentence, silence(0.5));
  ASSERT_GT(sentence.size(), 48000u);
  auto file = speak("turn on the kitchen light", {"en-gb", 170});
  ASSERT_NO_FATAL_FAILURE(load(c.model));
  auto alone = stream_updates(sentence);
  ASSERT_NO_FATAL_FAILURE(load(c.model));
  std::string file_text;
  auto with_file = stream_updates(sentence, 32000, [&] { file_text = recognise(file, How::whole); });
  EXPECT_FALSE(file_text.empty());
  EXPECT_EQ(with_file, alone);
}

INSTANTIATE_TEST_SUITE_P(
    Models, OtherDecoder,
    ::testing::Values(Between{"Phrases", NEEDLE_PHRASES_MODEL_FILE, "i would like a cup of coffee", {"en-us", 150}},
                      Between{"General", NEEDLE_MODEL_FILE, "my brother lives in a small town near the river", {"en-us", 140}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream's sentence ended by a pause is heard again from its own mean: its
// text is the file's, though the running decode heard it otherwise.
TEST(PauseEndedSentence, IsHeardAsTheSameAudioInAFile) {
  ASSERT_NO_FATAL_FAILURE(load(NEEDLE_MODEL_FILE));
  auto audio = silence(0.3);
  append(audio, speak("i will call you when i get home tonight", {"en-us+m3", 190}));
  append(audio, silence(1.2));
  const std::string whole = recognise(audio, How::whole);
  EXPECT_FALSE(whole.empty());
  EXPECT_EQ(recognise(audio, How::streamed), whole);
}

// The speech without the silence the synthesizer puts around it.
std::vector<float> trimmed(std::vector<float> audio) {
  auto loud = [](float s) { return std::abs(s) > 0.01f; };
  auto first = std::find_if(audio.begin(), audio.end(), loud);
  auto last = std::find_if(audio.rbegin(), audio.rend(), loud).base();
  return {first, last};
}

class Release : public ::testing::TestWithParam<double> {};

// A dictation (quarter-second steps) gives the whole file's text, whether the
// keys go up right after the last word or a second later: the sentence still
// open at the stop too, not a rougher text of its own.
TEST_P(Release, ADictationGivesTheFilesText) {
  ASSERT_NO_FATAL_FAILURE(load(NEEDLE_MODEL_FILE));
  for (const auto& [said, voice] : {std::pair<const char*, Voice>{"i will call you when i get home tonight", {"en-us", 175}},
                                    {"the weather will be cold and windy tomorrow", {"en-us+m3", 190}}}) {
    auto audio = silence(0.3);
    append(audio, trimmed(speak(said, voice)));
    append(audio, silence(GetParam()));
    const std::string whole = recognise(audio, How::whole);
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(recognise(audio, How::streamed, 4000), whole) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(SecondsAfterTheLastWord, Release, ::testing::Values(0.2, 0.6, 1.0),
                         [](const auto& info) { return "After" + std::to_string(int(info.param * 10)) + "Tenths"; });

// `audio` with its peak `db` below full scale.
std::vector<float> at_level(std::vector<float> audio, double db) {
  float peak = 0;
  for (float s : audio) peak = std::max(peak, std::abs(s));
  auto gain = float(std::pow(10.0, -db / 20.0) / peak);
  for (float& s : audio) s *= gain;
  return audio;
}

struct LevelCase {
  const char* name;
  How how;
  double db;       // below full scale
  double dc = 0;   // a microphone's offset, of full scale
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class Level : public ::testing::TestWithParam<LevelCase> {};

// A dictation is one stream of one sentence; Live hears several in one stream.
TEST_P(Level, EverySentenceIsHeardRightFromTheFirstUse) {
  const LevelCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(load(NEEDLE_PHRASES_MODEL_FILE));
  const std::string said = "please call my sister tomorrow";
  auto offset = [&](std::vector<float> audio) {
    for (float& s : audio) s += float(c.dc);
    return audio;
  };
  auto one = silence(0.3);
  append(one, at_level(speak(said, {"en-us+f2", 150}), c.db));
  append(one, silence(0.3));
  one = offset(one);
  for (int use = 1; use <= 2; ++use)
    EXPECT_EQ(recognise(one, c.how), "Please call my sister tomorrow.") << "use " << use;

  auto several = silence(0.3);
  append(several, at_level(speak("open the front door", {"en-gb", 170}), c.db));
  append(several, silence(1.2));
  append(several, at_level(speak("where is the train station", {"en-us+m3", 190}), c.db));
  append(several, silence(0.3));
  several = offset(several);
  EXPECT_EQ(recognise(several, c.how), "Open the front door. Where is the train station.");
}

INSTANTIATE_TEST_SUITE_P(
    PhrasesModel, Level,
    ::testing::Values(LevelCase{"FileAtFullScale", How::whole, 0}, LevelCase{"FileAt12dBDown", How::whole, 12},
                      LevelCase{"FileAt20dBDown", How::whole, 20}, LevelCase{"FileAt26dBDown", How::whole, 26},
                      LevelCase{"StreamAtFullScale", How::streamed, 0},
                      LevelCase{"StreamAt12dBDown", How::streamed, 12},
                      LevelCase{"StreamAt20dBDown", How::streamed, 20},
                      LevelCase{"StreamAt26dBDown", How::streamed, 26},
                      // A microphone's offset of 0.01 of full scale, above quiet speech.
                      LevelCase{"FileAt26dBDownWithAnOffset", How::whole, 26, 0.01},
                      LevelCase{"StreamAt26dBDownWithAnOffset", How::streamed, 26, 0.01}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace first_use
