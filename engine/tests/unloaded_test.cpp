// A process that has loaded no model yet; then the general English model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace {

TEST(Unloaded, EveryRecognitionCallNeedsAModel) {
  EXPECT_STREQ(needle_last_error(), "");
  std::vector<char> out(1000, 'x');
  std::vector<float> samples(16000);
  std::vector<std::uint8_t> garbage(64, 0xAA);
  EXPECT_EQ(needle_load(garbage.data(), garbage.size()), -5);  // a refusal loads nothing

  EXPECT_EQ(needle_transcribe(samples.data(), 16000, nullptr, nullptr, 0, out.data(), 1000), -2);
  EXPECT_STREQ(needle_last_error(), "no speech model is loaded");
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(needle_stream_transcribe_process(samples.data(), 16000, "en", nullptr, out.data(), 1000), -2);
  EXPECT_STREQ(needle_last_error(), "no speech model is loaded");
  EXPECT_EQ(needle_stream_transcribe_stop(out.data(), 1000), -2);
  EXPECT_STREQ(needle_last_error(), "no speech model is loaded");
}

// Runs after the test above when the whole program runs in one process.
TEST(Unloaded, TheGeneralEnglishModelLoadsAndRecognises) {
  auto model = needle_test::read_bytes(NEEDLE_MODEL_FILE);
  ASSERT_GE(needle_load(model.data(), model.size()), 0) << needle_last_error();
  auto audio = needle_test::speak("the weather is nice today");
  std::vector<char> out(262144);
  ASSERT_GE(needle_transcribe(audio.data(), std::uint32_t(audio.size()), nullptr, nullptr, 0,
                              out.data(), std::uint32_t(out.size())),
            0)
      << needle_last_error();
  auto result = nlohmann::json::parse(out.data());
  EXPECT_EQ(result["language"], "en");
  // The general model hears words, though not always these.
  EXPECT_FALSE(result["text"].get<std::string>().empty());
  EXPECT_FALSE(result["words"].empty());
}

}  // namespace
