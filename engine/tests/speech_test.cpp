// End to end: English spoken by espeak-ng, recognised through the library
// with the phrases model, whole and streamed.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace {

using namespace needle_test;
using Json = nlohmann::json;

// Size in bytes of the result buffer, passed with each call as its capacity.
constexpr std::uint32_t kBuffer = 262144;

// The form in which the tests expect a phrase back: "what time is it" becomes "What time is it."
// The phrase must not be empty, as its first character is overwritten.
std::string sentence(std::string phrase) {
  phrase[0] = char(std::toupper(phrase[0]));
  return phrase + ".";
}

class Speech : public ::testing::Test {
 protected:
  // Runs before each test. The fatal assertion makes gtest skip the test body when the model does
  // not load, so no test goes on without one.
  void SetUp() override {
    auto model = read_bytes(NEEDLE_PHRASES_MODEL_FILE);
    ASSERT_GE(needle_load(model.data(), model.size()), 0) << needle_last_error();
  }

  // On failure the caller gets an empty object instead of a parse of whatever the buffer holds.
  // Looking up "text" in it then gives null, so the caller's comparison fails too.
  Json transcribe(const std::vector<float>& samples, bool more_follows = false) {
    std::int32_t rc = needle_transcribe(samples.data(), std::uint32_t(samples.size()), "en", nullptr,
                                        more_follows ? 1 : 0, out.data(), kBuffer);
    EXPECT_GE(rc, 0) << needle_last_error();
    return rc < 0 ? Json::object() : Json::parse(out.data());
  }

  // Streams the samples in steps of `step` samples and a stop; returns every update.
  std::vector<Json> stream(const std::vector<float>& samples, std::size_t step) {
    std::vector<Json> updates;
    for (std::size_t at = 0; at < samples.size(); at += step) {
      // The last piece may be shorter: 10,000 samples in steps of 4,000 go in as 4,000, 4,000 and
      // 2,000.
      auto n = std::uint32_t(std::min(step, samples.size() - at));
      std::int32_t rc = needle_stream_transcribe_process(samples.data() + at, n, nullptr, nullptr,
                                                         out.data(), kBuffer);
      EXPECT_GE(rc, 0) << needle_last_error();
      updates.push_back(Json::parse(out.data()));
    }
    // The stop's result is always added last, even for no samples, so `updates.back()` is what the
    // stop gave and the entries before it are what came while streaming.
    EXPECT_GE(needle_stream_transcribe_stop(out.data(), kBuffer), 0) << needle_last_error();
    updates.push_back(Json::parse(out.data()));
    return updates;
  }

  // Updates in which no sentence ended have an empty text. Skipping them avoids doubled spaces, so
  // the result can be compared with the text of a whole clip.
  static std::string joined_text(const std::vector<Json>& updates) {
    std::string text;
    for (const auto& u : updates) {
      std::string piece = u["text"];
      if (piece.empty()) continue;
      if (!text.empty()) text += ' ';
      text += piece;
    }
    return text;
  }

  // Words must follow one another without overlap, each must last some time, and the last may pass
  // the end of the audio by 10 ms at most. The 1e-9 lets a word start exactly where the one before
  // it ended despite rounding.
  static void expect_sane_words(const Json& words, double duration) {
    double previous_end = 0;
    for (const auto& w : words) {
      double start = w["start"], end = w["end"];
      EXPECT_LE(previous_end, start + 1e-9) << w;
      EXPECT_LT(start, end) << w;
      EXPECT_LE(end, duration + 0.01) << w;
      previous_end = end;
    }
  }

  // Shared by all calls of a test and overwritten by each, so a result must be parsed before the
  // next call.
  std::vector<char> out = std::vector<char>(kBuffer);
};

TEST_F(Speech, EveryPhraseOfTheGrammarIsRecognisedExactly) {
  for (const auto& phrase : grammar_phrases()) {
    auto audio = silence(0.5);
    append(audio, speak(phrase));
    append(audio, silence(0.5));
    Json result = transcribe(audio);
    std::string expected = sentence(phrase == grammar_phrases()[5] ? "I" + phrase.substr(1) : phrase);
    EXPECT_EQ(result["text"], expected) << result;
    EXPECT_EQ(result["language"], "en");
  }
}

TEST_F(Speech, AWholeUtteranceHasWordsWithTheirTimes) {
  auto audio = silence(0.5);
  append(audio, speak("turn on the kitchen light"));
  append(audio, silence(0.5));
  Json result = transcribe(audio);
  EXPECT_EQ(result["text"], "Turn on the kitchen light.");
  EXPECT_GT(result["ttft_ms"].get<double>(), 0.0);
  ASSERT_EQ(result["words"].size(), 5u);
  std::vector<std::string> words;
  for (const auto& w : result["words"]) words.push_back(w["word"]);
  // The full stop belongs to the last word, so the words joined by spaces give the text again.
  EXPECT_EQ(words, (std::vector<std::string>{"Turn", "on", "the", "kitchen", "light."}));
  double first_start = result["words"][0]["start"];
  // The speech was put after 0.5 s of silence, so the first word must start between 0.35 s and
  // 0.65 s.
  EXPECT_NEAR(first_start, 0.5, 0.15);
  expect_sane_words(result["words"], double(audio.size()) / 16000);
}

TEST_F(Speech, SpeechRightFromTheFirstSampleIsHeard) {
  EXPECT_EQ(transcribe(speak("where is the train station"))["text"], "Where is the train station.");
}

// Speech that starts late in the first second: the audio before it is all
// silence, and how loud the speaker is must be learnt from the speech alone.
TEST_F(Speech, SpeechLateInTheFirstSecondIsHeardWholeAndStreamed) {
  // Counting in whole steps gives onsets from 0.3 s to 0.3 + 0.05 * 18 = 1.2 s without adding up
  // rounding errors, and so also covers speech just past the first second.
  for (int step = 0; step <= 18; ++step) {
    const double onset = 0.3 + 0.05 * step;
    for (const std::string& phrase : {std::string("open the front door"), std::string("what time is it")}) {
      auto audio = silence(onset);
      append(audio, speak(phrase));
      append(audio, silence(0.3));
      EXPECT_EQ(transcribe(audio)["text"], sentence(phrase)) << "speech from " << onset << " s in a file";
      EXPECT_EQ(joined_text(stream(audio, 4000)), sentence(phrase)) << "speech from " << onset << " s in a stream";
    }
  }
}

TEST_F(Speech, PausesEndSentences) {
  auto audio = speak("turn on the kitchen light");
  append(audio, silence(1.0));
  append(audio, speak("what time is it"));
  append(audio, silence(1.0));
  EXPECT_EQ(transcribe(audio)["text"], "Turn on the kitchen light. What time is it.");
}

// The same samples are transcribed twice and only the flag differs. With more audio to follow, the
// last sentence lacks its full stop; the first, ended by the pause, keeps it.
TEST_F(Speech, AudioThatContinuesLeavesItsLastSentenceOpen) {
  auto audio = speak("turn on the kitchen light");
  append(audio, silence(1.0));
  append(audio, speak("what time is it"));
  EXPECT_EQ(transcribe(audio, true)["text"], "Turn on the kitchen light. What time is it");
  EXPECT_EQ(transcribe(audio, false)["text"], "Turn on the kitchen light. What time is it.");
}

TEST_F(Speech, StreamingGivesTheSentencesAsTheyEndAndTheRestAtTheStop) {
  auto audio = silence(0.5);
  append(audio, speak("turn on the kitchen light"));
  append(audio, silence(1.0));
  append(audio, speak("what time is it"));  // still being spoken when the stream stops
  Json whole = transcribe(audio);
  // The whole clip is the reference for the streamed words below, so the test stops here if it is
  // wrong.
  ASSERT_EQ(whole["text"], "Turn on the kitchen light. What time is it.");

  // One step is a full second; the other is an odd size, so its pieces begin and end at unrelated
  // places in the speech.
  for (std::size_t step : {16000u, 2999u}) {
    SCOPED_TRACE(step);
    auto updates = stream(audio, step);
    EXPECT_EQ(joined_text(updates), "Turn on the kitchen light. What time is it.");
    // The first sentence was final before the stop, the second came with it.
    EXPECT_EQ(updates.back()["text"], "What time is it.");
    EXPECT_EQ(updates.back()["pending"], "");
    bool pending_seen = false;
    // The last update is left out because it belongs to the stop, where nothing may be pending any
    // more.
    for (std::size_t i = 0; i + 1 < updates.size(); ++i)
      pending_seen = pending_seen || !updates[i]["pending"].get<std::string>().empty();
    EXPECT_TRUE(pending_seen);

    // Word times count from the start of the stream, as in the whole clip.
    Json words = Json::array();
    for (const auto& u : updates)
      for (const auto& w : u["words"]) words.push_back(w);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(words.size(), whole["words"].size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i]["word"], whole["words"][i]["word"]);
      EXPECT_NEAR(words[i]["start"].get<double>(), whole["words"][i]["start"].get<double>(), 0.1);
    }
    expect_sane_words(words, double(audio.size()) / 16000);
  }
}

// The first stream holds 2 s of silence before its speech, and the second begins with speech at
// once. If the clock ran on after the stop, the second stream's first word would start well after
// 2 s and miss the 0.3 s limit.
TEST_F(Speech, AStopStartsTheNextStreamAtTimeZero) {
  auto audio = silence(2.0);
  append(audio, speak("close all the windows"));
  auto first = stream(audio, 16000);
  auto second = stream(speak("open the front door"), 16000);
  EXPECT_EQ(joined_text(first), "Close all the windows.");
  EXPECT_EQ(joined_text(second), "Open the front door.");
  EXPECT_LT(second.back()["words"][0]["start"].get<double>(), 0.3);
  // A stop with nothing open gives an empty update.
  ASSERT_GE(needle_stream_transcribe_stop(out.data(), kBuffer), 0);
  // Compared as text and not as JSON, so the order of the fields and the absence of spaces are
  // checked as well.
  EXPECT_EQ(std::string(out.data()), R"({"text":"","words":[],"pending":"","language":"en"})");
}

}  // namespace
