/*
 * Follows recognised words on their way to a caller's buffer: SentenceWriter gives them capitals
 * and full stops, the JSON functions lay them out, and write_result copies the text out. The
 * writer remembers between calls whether a sentence is open, so the order of the writes matters.
 */
#include "results.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace needle {
namespace {

std::vector<TimedWord> words(std::initializer_list<const char*> texts) {
  std::vector<TimedWord> out;
  double t = 0;
  // Braces evaluate left to right: the start is read before t moves on, giving 0 to 0.25, then
  // 0.25 to 0.5.
  for (const char* text : texts) out.push_back({text, t, t += 0.25});
  return out;
}

TEST(SentenceWriter, SentencesGetACapitalAndAFullStop) {
  SentenceWriter writer;
  std::vector<ResultWord> out;
  writer.write(words({"i", "think", "so"}), true, out);
  writer.write(words({"it", "is", "i'm", "sure"}), false, out);  // cut, not ended
  // The sentence is still open, so "and" stays small; the same words are then written, which shows
  // that pending added nothing.
  EXPECT_EQ(writer.pending({"and", "i", "know"}), "and I know");
  writer.write(words({"and", "i", "know"}), true, out);
  EXPECT_EQ(join_words(out), "I think so. It is I'm sure and I know.");
  EXPECT_EQ(writer.pending({"next"}), "Next");
  writer.write({}, true, out);  // nothing heard changes nothing
  EXPECT_EQ(writer.pending({"next"}), "Next");
}

TEST(Results, JsonHasTheFieldsInOrderAndTimesInCentiseconds) {
  std::vector<ResultWord> out = {{"Hello.", 0.30000001, 0.6251}};
  EXPECT_EQ(transcript_json(out, 12.3456),
            R"({"text":"Hello.","language":"en","ttft_ms":12.35,"words":[{"word":"Hello.","start":0.3,"end":0.63}]})");
  EXPECT_EQ(stream_update_json({}, "Tentative"),
            R"({"text":"","words":[],"pending":"Tentative","language":"en"})");
}

TEST(Results, AResultMustFitWithItsNul) {
  std::string json = R"({"text":""})";
  std::vector<char> buffer(json.size() + 1, 'x');
  // The JSON has 11 characters: a capacity of 11 is refused, 12 fits and returns 11, the NUL not
  // counted.
  EXPECT_THROW(write_result(json, buffer.data(), std::uint32_t(json.size())), BufferTooSmall);
  EXPECT_EQ(write_result(json, buffer.data(), std::uint32_t(buffer.size())), std::int32_t(json.size()));
  EXPECT_EQ(std::string(buffer.data()), json);
}

}  // namespace
}  // namespace needle
