// What the recogniser does once a dictation's keys are let go, counted in
// frames: only the audio it had not heard yet, and the end of the utterance
// it was hearing. The general English model, espeak-ng's speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "model_file.hpp"
#include "recognizer.hpp"
#include "speech_fixture.hpp"

namespace needle {
namespace {

using namespace needle_test;

constexpr std::size_t kStep = 4000;  // a dictation's quarter-second steps

ModelConfig general_model() { return decode_model(read_bytes(NEEDLE_MODEL_FILE)); }

// The speech without the silence the synthesizer puts around it.
std::vector<float> trimmed(std::vector<float> audio) {
  auto loud = [](float s) { return std::abs(s) > 0.01f; };
  auto first = std::find_if(audio.begin(), audio.end(), loud);
  auto last = std::find_if(audio.rbegin(), audio.rend(), loud).base();
  return {first, last};
}

std::string words_of(const std::vector<Utterance>& utterances) {
  std::string text;
  for (const auto& u : utterances)
    for (const auto& w : u.words) text += (text.empty() ? "" : " ") + w.text;
  return text;
}

struct Dictated {
  std::string words;
  DecodingCount before_release, after_release;
  std::size_t frames_left = 0;  // the audio the steps before the release did not carry
};

// Feeds `audio` in quarter-second steps; at the release, the rest as one
// shorter step and the end.
Dictated dictate(Recognizer& recognizer, const std::vector<float>& audio) {
  std::vector<Utterance> heard;
  auto keep = [&](std::vector<Utterance> more) { heard.insert(heard.end(), more.begin(), more.end()); };
  std::size_t at = 0;
  for (; at + kStep <= audio.size(); at += kStep) keep(recognizer.feed(std::span(audio).subspan(at, kStep)));
  Dictated d;
  d.before_release = recognizer.decoded();
  d.frames_left = (audio.size() - at + kFrameSamples - 1) / kFrameSamples;
  keep(recognizer.feed(std::span(audio).subspan(at)));
  keep(recognizer.finish());
  d.after_release = recognizer.decoded();
  d.words = words_of(heard);
  return d;
}

std::string whole(Recognizer& recognizer, const std::vector<float>& audio) {
  auto heard = recognizer.feed(audio);
  auto rest = recognizer.finish();
  heard.insert(heard.end(), rest.begin(), rest.end());
  return words_of(heard);
}

struct Release {
  const char* name;
  double after_last_word;  // seconds
};

void PrintTo(const Release& r, std::ostream* os) { *os << r.name; }

class ReleasedLate : public ::testing::TestWithParam<Release> {};

// However long after the last word the keys go up, the dictation's words are
// the whole file's, and the release costs the first pass no more than the
// audio the steps had not carried (and the lookahead), and ends one piece.
TEST_P(ReleasedLate, GivesTheFilesWordsForTheAudioLeftAlone) {
  const Release& r = GetParam();
  Recognizer file(general_model(), Recognizer::Audio::complete);
  Recognizer stream(general_model(), Recognizer::Audio::live);
  for (const auto& [said, voice] : {std::pair<const char*, Voice>{"i will call you when i get home tonight", {"en-us", 175}},
                                    {"the weather will be cold and windy tomorrow", {"en-us+m3", 190}}}) {
    SCOPED_TRACE(said);
    auto audio = silence(0.3);
    append(audio, trimmed(speak(said, voice)));
    append(audio, silence(r.after_last_word));
    const std::string expected = whole(file, audio);
    ASSERT_FALSE(expected.empty());
    Dictated d = dictate(stream, audio);
    EXPECT_EQ(d.words, expected);
    EXPECT_LE(d.after_release.frames - d.before_release.frames,
              d.frames_left + Recognizer::kBlockFrames);
    EXPECT_LE(d.after_release.pieces - d.before_release.pieces, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Dictation, ReleasedLate,
                         ::testing::Values(Release{"PromptlyAfterTheLastWord", 0.2}, Release{"AfterAShortPause", 0.6},
                                           Release{"ASecondAfterTheLastWord", 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A long dictation, three sentences with short pauses between them, is
// decoded in pieces as it is spoken: the release ends the last piece alone.
TEST(LongDictation, EndsOnlyItsLastPieceAtTheRelease) {
  auto audio = silence(0.3);
  for (const char* said : {"the children played in the park all afternoon", "she opened the window to let in some fresh air",
                           "the train to the city leaves at nine in the morning"}) {
    append(audio, trimmed(speak(said, {"en-us", 165})));
    append(audio, silence(0.3));
  }
  audio.resize(audio.size() - 3200);  // let go 0.1 s after the last word
  Recognizer file(general_model(), Recognizer::Audio::complete);
  Recognizer stream(general_model(), Recognizer::Audio::live);
  const std::string expected = whole(file, audio);
  EXPECT_GE(file.decoded().pieces, 3u);
  Dictated d = dictate(stream, audio);
  EXPECT_EQ(d.words, expected);
  EXPECT_EQ(d.after_release.pieces - d.before_release.pieces, 1u);
  // The last piece holds the last sentence and its pause, not the whole.
  EXPECT_LT(d.after_release.frames_again - d.before_release.frames_again, d.after_release.frames / 2);
}

// A long dictation spoken without a pause long enough to end a piece: it is
// cut all the same, so that the release ends no more than the last piece's
// worth of it. No word is lost or heard twice where it is cut.
TEST(LongDictation, WithoutAPauseIsCutAllTheSame) {
  auto audio = silence(0.3);
  for (const char* said : {"the children played in the park all afternoon", "she opened the window to let in some fresh air",
                           "the train to the city leaves at nine in the morning",
                           "my brother fixed the old radio in the kitchen"})
    append(audio, trimmed(speak(said, {"en-us", 165})));
  append(audio, silence(0.1));
  Recognizer file(general_model(), Recognizer::Audio::complete);
  Recognizer stream(general_model(), Recognizer::Audio::live);
  auto heard = file.feed(audio);
  auto rest = file.finish();
  heard.insert(heard.end(), rest.begin(), rest.end());
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_GT(audio.size() / kFrameSamples, 2 * Recognizer::kMaxPieceFrames);
  const auto& words = heard[0].words;
  ASSERT_GE(words.size(), 20u);
  for (std::size_t i = 1; i < words.size(); ++i)
    EXPECT_GE(words[i].start, words[i - 1].end - 0.011) << words[i - 1].text << " " << words[i].text;
  Dictated d = dictate(stream, audio);
  EXPECT_EQ(d.words, words_of(heard));
  EXPECT_EQ(d.after_release.pieces - d.before_release.pieces, 1u);
  EXPECT_LE(d.after_release.frames_again - d.before_release.frames_again,
            Recognizer::kMaxPieceFrames + d.frames_left + Recognizer::kBlockFrames);
}

// Where such a piece ends: in the widest gap between two words of its last two
// seconds, short of its last frames, whose words are heard again.
TEST(PieceSplit, EndsInTheWidestGapOfItsLastSeconds) {
  constexpr std::size_t from = 0, decoded = Recognizer::kMaxPieceFrames;
  static_assert(decoded == 400 && Recognizer::kSettleFrames == 50 && Recognizer::kPieceFrames == 200);
  struct Case {
    const char* name;
    std::vector<WordFrames> words;
    PieceSplit expected;
  } cases[] = {
      {"the widest gap, 0.1 s into it", {{0, 100}, {105, 210}, {230, 260}, {262, 300}, {303, 340}, {342, 398}}, {2, 220}},
      {"the middle of a narrower gap", {{0, 150}, {150, 250}, {258, 300}, {300, 370}, {372, 398}}, {2, 254}},
      {"the quiet after the last word", {{0, 150}, {150, 300}, {305, 330}}, {3, 340}},
      {"not a word that ends in the last frames", {{0, 150}, {150, 330}, {330, 360}, {360, 395}}, {2, 330}},
      {"not a gap before the last two seconds", {{0, 100}, {150, 250}, {250, 320}, {322, 345}, {348, 399}}, {4, 346}},
      {"before the first word that goes on past them", {{0, 100}, {120, 380}}, {1, 120}},
      {"no words: short of the last frames", {}, {0, 350}},
      {"one word over the whole piece", {{0, 390}}, {0, 350}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PieceSplit split = split_point(c.words, from, decoded);
    EXPECT_EQ(split.kept, c.expected.kept);
    EXPECT_EQ(split.cut, c.expected.cut);
  }
}

// A dictation let go just as a word begins after a pause that ended a piece:
// the last piece has a few frames only, on which pocketsphinx can abort the
// process. Its words are the file's, and the process lives on.
TEST(LongDictation, LetGoAsTheNextWordBegins) {
  auto audio = silence(0.3);
  append(audio, trimmed(speak("he forgot his keys in the car again", {"en-us", 160})));
  append(audio, silence(0.22));
  const auto next = trimmed(speak("please", {"en-us", 160}));
  Recognizer file(general_model(), Recognizer::Audio::complete);
  Recognizer stream(general_model(), Recognizer::Audio::live);
  for (std::size_t frames : {3, 4}) {
    SCOPED_TRACE(frames);
    auto clip = audio;
    clip.insert(clip.end(), next.begin(), next.begin() + std::ptrdiff_t(frames * kFrameSamples));
    const std::string expected = whole(file, clip);
    EXPECT_GE(file.decoded().pieces, 2u);
    EXPECT_EQ(dictate(stream, clip).words, expected);
  }
}

// Noise, or other voices behind the speaker, would keep thousands of models
// and words alive in every frame, each step and each release taking seconds;
// the search is bounded (needle_release measures what it costs and saves).
TEST(Search, IsBoundedInEveryFrame) {
  Decoder decoder(general_model());
  const auto bounds = decoder.search_bounds();
  EXPECT_GE(bounds.models, 1000);
  EXPECT_LE(bounds.models, 5000);
  EXPECT_GE(bounds.word_ends, 5);
  EXPECT_LE(bounds.word_ends, 20);
}

// A microphone's offset is no sound to the features either: quiet speech on a
// large offset gives the decoder the very frames it gives without it, from
// the utterance's first frame on.
TEST(FrontEnd, AnOffsetLeavesTheFeaturesAsTheyAre) {
  Decoder decoder(general_model());
  FrontEnd front_end(decoder);
  auto audio = silence(0.3);
  append(audio, trimmed(speak("open the front door", {"en-us", 175})));
  append(audio, silence(0.3));
  for (float& s : audio) s *= 0.05f;  // 26 dB below full scale
  std::vector<std::int16_t> pcm, shifted;
  to_pcm16(audio, pcm);
  // An offset of a whole number of steps, so that the samples' rounding is the same.
  for (std::int16_t s : pcm) shifted.push_back(std::int16_t(s + 9830));  // 0.3 of full scale
  auto cepstra = [&](const std::vector<std::int16_t>& samples) {
    std::vector<float> out;
    front_end.begin();
    front_end.add(samples, out);
    front_end.end(out);
    return out;
  };
  auto clean = cepstra(pcm);
  ASSERT_GT(clean.size(), 100 * decoder.dims());
  EXPECT_EQ(cepstra(shifted), clean);
}

}  // namespace
}  // namespace needle
