// Beam search against a scripted decoder whose next-token probabilities depend only on
// the sentence and the tokens generated so far.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "beam_search.hpp"
#include "kernels.hpp"
#include "nmt/translator.hpp"

namespace {

using Ids = std::vector<std::int32_t>;
// The scripts spell their tokens with these ids. A vocabulary of 6 holds them all, while one of 4
// ends at b.
constexpr std::int32_t kStart = 0, kEnd = 1, a = 2, b = 3, c = 4, d = 5;

// Probabilities of the next token given (sentence, tokens generated so far).
using Script = std::function<std::map<std::int32_t, float>(std::size_t sentence, const Ids& prefix)>;

// Keeps the sentence and generated prefix of every row, which takes the place of a real decoder's
// cache. forward extends the prefixes and asks the script for the next probabilities; select
// rearranges the rows so that each history follows its beam.
class ScriptedDecoder final : public nmt::StepDecoder {
 public:
  ScriptedDecoder(std::int64_t vocab, std::size_t batch, Script script) : vocab_(vocab), script_(std::move(script)) {
    for (std::size_t i = 0; i < batch; ++i) rows_.push_back({i, {}});
  }
  std::int64_t vocab_size() const override { return vocab_; }
  void forward(std::int64_t step, const Ids& ids, std::vector<float>& logits) override {
    ++calls;
    EXPECT_EQ(ids.size(), rows_.size());
    // Tokens the script does not name keep minus infinity, that is, probability zero.
    logits.assign(ids.size() * vocab_, -std::numeric_limits<float>::infinity());
    for (std::size_t r = 0; r < ids.size(); ++r) {
      // The start token is checked but not stored, so a prefix holds generated tokens only and its
      // length equals the step number.
      if (step == 0) EXPECT_EQ(ids[r], kStart);
      else rows_[r].prefix.push_back(ids[r]);
      EXPECT_EQ(static_cast<std::int64_t>(rows_[r].prefix.size()), step);
      for (const auto& [id, p] : script_(rows_[r].sentence, rows_[r].prefix)) {
        EXPECT_LT(id, vocab_);
        // EXPECT_LT does not stop the test, so this guard keeps a bad id from writing outside its
        // row.
        if (id < vocab_) logits[r * vocab_ + id] = std::log(p);
      }
    }
  }
  // An origin may occur several times or not at all, as when one beam supplies several survivors,
  // so the rows are copied into a new list before the old one is replaced.
  void select(const Ids& origins) override {
    std::vector<Row> rows;
    for (auto o : origins) rows.push_back(rows_.at(o));
    rows_ = std::move(rows);
  }
  // Counts decoding steps, which shows the tests when the search stopped.
  int calls = 0;

 private:
  struct Row {
    std::size_t sentence;
    Ids prefix;
  };
  std::int64_t vocab_;
  Script script_;
  std::vector<Row> rows_;
};

nmt::SearchOptions options(std::size_t beam, float length_penalty = 1, float patience = 1) {
  nmt::SearchOptions o;
  o.beam_size = beam;
  o.length_penalty = length_penalty;
  o.patience = patience;
  return o;
}

// "a </s>" has the better total log-probability, "b b b </s>" the better average.
std::map<std::int32_t, float> short_or_long(std::size_t, const Ids& p) {
  // "a </s>" has .6 x .65 = .39, a log of -.942 or -.471 per token. "b b b </s>" has .4 x .9 x .9
  // x .9 = .2916, a log of -1.232 but only -.308 per token.
  if (p.empty()) return {{a, .6f}, {b, .4f}};
  if (p == Ids{a}) return {{kEnd, .65f}, {c, .35f}};
  if (p == Ids{b} || p == Ids{b, b}) return {{b, .9f}, {c, .1f}};
  if (p == Ids{b, b, b}) return {{kEnd, .9f}, {c, .1f}};
  return {{c, .5f}, {d, .5f}};
}

TEST(BeamSearch, LengthNormalisationFlipsTheWinner) {
  ScriptedDecoder normalized(10, 1, short_or_long);
  auto o = options(2);
  o.num_hypotheses = 2;
  auto r = nmt::beam_search(normalized, 1, kStart, kEnd, o);
  ASSERT_EQ(r[0].ids.size(), 2u);
  EXPECT_EQ(r[0].ids[0], (Ids{b, b, b, kEnd}));
  EXPECT_NEAR(r[0].scores[0], std::log(.4f * .9f * .9f * .9f) / 4, 1e-5);
  EXPECT_EQ(r[0].ids[1], (Ids{a, kEnd}));
  EXPECT_NEAR(r[0].scores[1], std::log(.6f * .65f) / 2, 1e-5);

  ScriptedDecoder raw(10, 1, short_or_long);
  // A length penalty of 0 leaves the totals undivided, so -.942 beats -1.232 and the short
  // hypothesis wins.
  r = nmt::beam_search(raw, 1, kStart, kEnd, options(2, /*length_penalty=*/0));
  ASSERT_EQ(r[0].ids.size(), 1u);
  EXPECT_EQ(r[0].ids[0], (Ids{a, kEnd}));
  EXPECT_NEAR(r[0].scores[0], std::log(.6f * .65f), 1e-5);
  EXPECT_EQ(raw.calls, 2);  // without length normalization the search ends with its best beam
}

// A candidate's score is its log-probability (logit plus its row's shift), then plus the
// cumulative score of its beam: two roundings, in that order, as the reference adds them.
// Of a few scripts, the test takes one where adding in the other order gives other bits.
TEST(BeamSearch, ScoresAddTheLogProbabilityBeforeTheCumulativeScore) {
  const float none = -std::numeric_limits<float>::infinity();
  // Builds the same row of logits as ScriptedDecoder and returns the shift the kernel computes for
  // it, so the expected score starts from the same floats as the search.
  const auto shift_of = [&](const std::map<std::int32_t, float>& next, std::vector<float>& row) {
    row.assign(6, none);
    for (const auto& [id, p] : next) row[id] = std::log(p);
    float shift;
    nmt::kernels::log_softmax_shifts(row.data(), 1, 6, &shift);
    return shift;
  };
  bool tested = false;
  for (const float first : {.51f, .6f, .7f, .8f})
    for (const float ending : {.74f, .76f, .87f, .89f, .91f}) {
      const Script script = [&](std::size_t, const Ids& p) -> std::map<std::int32_t, float> {
        // Both probabilities exceed one half, so a beam of 1 picks a and then the end token
        // whatever the values in the loops.
        if (p.empty()) return {{a, first}, {b, 1 - first}};
        return {{kEnd, ending}, {c, 1 - ending}};
      };
      std::vector<float> row0, row1;
      const float shift0 = shift_of(script(0, {}), row0), shift1 = shift_of(script(0, {a}), row1);
      const float cumulative = row0[a] + shift0;
      const float expected = (row1[kEnd] + shift1) + cumulative;
      // Where both orders round to the same bits, the script cannot tell them apart and is passed
      // over.
      if (expected == row1[kEnd] + (shift1 + cumulative)) continue;
      ScriptedDecoder decoder(6, 1, script);
      const auto r = nmt::beam_search(decoder, 1, kStart, kEnd, options(1, /*length_penalty=*/0));
      ASSERT_EQ(r[0].ids.at(0), (Ids{a, kEnd}));
      // Compared exactly, since the two orders differ by rounding alone and a tolerance would hide
      // it.
      EXPECT_EQ(r[0].scores.at(0), expected) << first << ", " << ending;
      tested = true;
    }
  EXPECT_TRUE(tested) << "no script where the order of the additions shows";
}

// Both first candidates of step 1 end; their slots go to the next candidates.
std::map<std::int32_t, float> two_endings(std::size_t, const Ids& p) {
  // At step 1 the endings of a and b have .5 x .9 = .45 each, and "a c" and "b d" have .05 each.
  // The two endings rank first, and the search goes on from the other two, which end at step 2.
  if (p.empty()) return {{a, .5f}, {b, .5f}};
  if (p == Ids{a}) return {{kEnd, .9f}, {c, .1f}};
  if (p == Ids{b}) return {{kEnd, .9f}, {d, .1f}};
  return {{kEnd, 1.f}};
}

TEST(BeamSearch, AnEndingCandidateGivesItsSlotToTheNextCandidate) {
  ScriptedDecoder decoder(10, 1, two_endings);
  // Beam 2 times patience 2 asks for four ended hypotheses, so the search must go past the two
  // that end at step 1 and needs a third call.
  auto o = options(2, 1, /*patience=*/2);
  o.num_hypotheses = 4;
  const auto r = nmt::beam_search(decoder, 1, kStart, kEnd, o);
  EXPECT_EQ(r[0].ids, (std::vector<Ids>{{a, kEnd}, {b, kEnd}, {a, c, kEnd}, {b, d, kEnd}}));
  EXPECT_EQ(decoder.calls, 3);
}

TEST(BeamSearch, StopsWhenBeamTimesPatienceHypothesesHaveEnded) {
  ScriptedDecoder decoder(10, 1, two_endings);
  // With patience 1, two ended hypotheses suffice. Both come at step 1, so the decoder is called
  // twice.
  auto o = options(2);
  o.num_hypotheses = 2;
  const auto r = nmt::beam_search(decoder, 1, kStart, kEnd, o);
  EXPECT_EQ(r[0].ids, (std::vector<Ids>{{a, kEnd}, {b, kEnd}}));
  EXPECT_EQ(decoder.calls, 2);

  ScriptedDecoder again(10, 1, two_endings);
  // Beam 2 with patience 1 stops at two hypotheses, so a request for three must be refused.
  o.num_hypotheses = 3;
  EXPECT_THROW(nmt::beam_search(again, 1, kStart, kEnd, o), nmt::Error);
}

TEST(BeamSearch, StopsAtTheLengthCap) {
  // The end token is never offered, so only the length cap can stop this script.
  const auto endless = [](std::size_t, const Ids&) { return std::map<std::int32_t, float>{{c, .6f}, {d, .4f}}; };
  ScriptedDecoder decoder(10, 2, endless);
  const auto r = nmt::beam_search(decoder, 2, kStart, kEnd, options(4));
  // No max_length is set here, so 256 is the cap the search options have by default.
  EXPECT_EQ(decoder.calls, 256);
  for (const auto& entry : r) {
    ASSERT_EQ(entry.ids.size(), 1u);
    EXPECT_EQ(entry.ids[0], Ids(256, c));
    // The total of 256 equal terms divided by 256 is log .6 again; the tolerance leaves room for
    // the rounding of that many additions.
    EXPECT_NEAR(entry.scores[0], std::log(.6f), 1e-4);
  }
  ScriptedDecoder short_cap(10, 1, endless);
  auto o = options(4);
  o.max_length = 3;
  EXPECT_EQ(nmt::beam_search(short_cap, 1, kStart, kEnd, o)[0].ids[0], (Ids{c, c, c}));
}

TEST(BeamSearch, TheEndTokenWaitsForTheMinimumLength) {
  const auto eager = [](std::size_t, const Ids& p) {
    // The end token is the favourite from the start, so only the minimum length can hold it back.
    // A minimum of 3 forces "a a a" first, which makes 4 ids with the end token.
    return p.size() < 3 ? std::map<std::int32_t, float>{{kEnd, .9f}, {a, .1f}} : std::map<std::int32_t, float>{{kEnd, 1.f}};
  };
  for (std::size_t min_length : {0u, 1u, 3u}) {
    ScriptedDecoder decoder(10, 1, eager);
    auto o = options(4);
    o.min_length = min_length;
    const auto r = nmt::beam_search(decoder, 1, kStart, kEnd, o);
    EXPECT_EQ(r[0].ids[0].size(), std::max<std::size_t>(min_length, 0) + 1) << min_length;
  }
}

TEST(BeamSearch, SentencesOfABatchFinishIndependently) {
  const auto by_sentence = [](std::size_t sentence, const Ids& p) {
    // Sentence 0 wants one token and the others five, so it finishes while they still run. Their
    // results are right only if the remaining rows keep their own sentence and prefix.
    const std::size_t wanted = sentence == 0 ? 1 : 5;
    if (p.size() >= wanted) return std::map<std::int32_t, float>{{kEnd, .99f}, {c, .01f}};
    return std::map<std::int32_t, float>{{sentence == 0 ? a : b, .99f}, {c, .01f}};
  };
  ScriptedDecoder decoder(10, 3, by_sentence);
  const auto r = nmt::beam_search(decoder, 3, kStart, kEnd, options(4));
  EXPECT_EQ(r[0].ids[0], (Ids{a, kEnd}));
  EXPECT_EQ(r[1].ids[0], (Ids{b, b, b, b, b, kEnd}));
  EXPECT_EQ(r[2].ids[0], (Ids{b, b, b, b, b, kEnd}));
}

TEST(BeamSearch, SmallVocabulariesExpandAllBeamsFromTheStart) {
  // With 4 tokens, 2 x beam candidates do not fit one beam; every beam starts at once.
  const auto four_tokens = [](std::size_t, const Ids& p) -> std::map<std::int32_t, float> {
    // The same race as in short_or_long, with a in place of c and d, whose ids 4 and 5 lie outside
    // this vocabulary. The long hypothesis must win here too.
    if (p.empty()) return {{a, .6f}, {b, .4f}};
    if (p == Ids{a}) return {{kEnd, .65f}, {a, .35f}};
    if (p == Ids{b} || p == Ids{b, b}) return {{b, .9f}, {a, .1f}};
    if (p == Ids{b, b, b}) return {{kEnd, .9f}, {a, .1f}};
    return {{a, .5f}, {b, .5f}};
  };
  ScriptedDecoder small(4, 1, four_tokens);
  auto o = options(4);
  const auto r = nmt::beam_search(small, 1, kStart, kEnd, o);
  EXPECT_EQ(r[0].ids[0], (Ids{b, b, b, kEnd}));
}

}  // namespace
