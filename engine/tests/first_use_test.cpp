// A transcription's text depends on its own audio only: a freshly loaded
// engine hears its first file or stream as well as the ones after it.
#include <gtest/gtest.h>

#include <array>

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

// The text of `audio`, transcribed whole or streamed in one-second steps.
std::string recognise(const std::vector<float>& audio, How how) {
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
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    auto n = std::uint32_t(std::min<std::size_t>(16000, audio.size() - at));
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

}  // namespace
}  // namespace first_use
