// The Translator end to end on generated models.
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::testing::TempDir;
using nmt::testing::Weights;
using Pieces = std::vector<std::string>;

// The copy model's own pieces. None of the special tokens is listed, yet the tests get `<unk>`
// back and pass `<s>` and `</s>`, so these must come from the model writer.
const Pieces kTokens = {"a", "b", "c", "d", "e", "f", "g", "h"};

// One stored form of the same model: how its weights are kept, where its layer norms sit and which
// format version the file declares. The translation must not depend on any of the three.
struct CopyCase {
  Weights weights;
  bool pre_norm;
  std::uint32_t version;
};

class CopyModel : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyModel, TranslatesEverySentenceIntoItself) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens, GetParam().weights, GetParam().pre_norm, GetParam().version);
  const nmt::Translator translator(dir.str(), {1});
  // Lengths of 3, 1, 10 and 2 share one batch, so shorter sentences must not be disturbed by
  // longer ones. The repeated pieces (a a, b b) catch a copy that follows a piece's identity but
  // loses its position.
  const std::vector<Pieces> batch = {{"a", "b", "c"}, {"h"}, {"c", "a", "f", "e", "d", "g", "b", "h", "a", "a"}, {"b", "b"}};
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.return_scores = true;
  const auto results = translator.translate_batch(batch, options);
  ASSERT_EQ(results.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_EQ(results[i].hypotheses.size(), 1u);
    EXPECT_EQ(results[i].hypotheses[0], batch[i]);
    ASSERT_EQ(results[i].scores.size(), 1u);
    // Scores are sums of log-probabilities, so they cannot exceed 0. One close to 0 shows that the
    // model was nearly certain of the copy and did not win by a narrow margin.
    EXPECT_GT(results[i].scores[0], -0.05f);
    EXPECT_LE(results[i].scores[0], 0.f);
  }
}

// A selection of combinations, not the full product. The lambda builds names such as
// int8_postnorm_version5; GoogleTest wants them unique and made of letters, digits and
// underscores, so two cases that agree in all three fields would clash.
INSTANTIATE_TEST_SUITE_P(Storages, CopyModel,
                         ::testing::Values(CopyCase{Weights::f32, true, 6}, CopyCase{Weights::int8, true, 6},
                                           CopyCase{Weights::f16, true, 6}, CopyCase{Weights::f32, false, 6},
                                           CopyCase{Weights::int8, false, 5}, CopyCase{Weights::f32, true, 4}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           const char* weights = c.weights == Weights::f32 ? "float32" : c.weights == Weights::f16 ? "float16" : "int8";
                           return std::string(weights) + (c.pre_norm ? "_prenorm" : "_postnorm") + "_version" +
                                  std::to_string(c.version);
                         });

TEST(Translator, UnknownPiecesBecomeTheUnknownToken) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens);
  const nmt::Translator translator(dir.str(), {1});
  const auto results = translator.translate_batch({{"a", "zzz", "b"}});
  // The unknown piece keeps its place between its neighbours: it is neither dropped nor a reason
  // to refuse the sentence.
  EXPECT_EQ(results[0].hypotheses[0], (Pieces{"a", "<unk>", "b"}));
}

TEST(Translator, EmptySourcesGiveEmptyHypotheses) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens);
  const nmt::Translator translator(dir.str(), {1});
  nmt::TranslationOptions options;
  options.return_scores = true;
  options.num_hypotheses = 2;
  // Sources 0, 2 and 3 hold no piece to translate, since start and end tokens alone count as
  // empty. The real sentence between them checks that results stay at their sources' indices.
  const auto results = translator.translate_batch({{}, {"a"}, {"</s>"}, {"<s>", "</s>"}}, options);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i : {0u, 2u, 3u}) {
    // Both requested hypotheses are present though empty, each with a score of exactly 0, so a
    // caller can index num_hypotheses entries whatever the source was.
    EXPECT_EQ(results[i].hypotheses, (std::vector<Pieces>{{}, {}})) << i;
    EXPECT_EQ(results[i].scores, (std::vector<float>{0.f, 0.f})) << i;
  }
  EXPECT_EQ(results[1].hypotheses[0], (Pieces{"a"}));
  EXPECT_TRUE(translator.translate_batch({}).empty());
}

TEST(Translator, TruncationKeepsTheEndTokenLast) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens);
  const nmt::Translator translator(dir.str(), {1});
  nmt::TranslationOptions options;
  // The limit counts the end token: six pieces and `</s>` make seven, and cutting to four leaves
  // three pieces of text.
  options.max_input_length = 4;  // a b c </s>: the end token replaces d
  auto results = translator.translate_batch({{"a", "b", "c", "d", "e", "f"}}, options);
  EXPECT_EQ(results[0].hypotheses[0], (Pieces{"a", "b", "c"}));
  options.max_input_length = 0;  // no limit
  results = translator.translate_batch({{"a", "b", "c", "d", "e", "f"}}, options);
  EXPECT_EQ(results[0].hypotheses[0], (Pieces{"a", "b", "c", "d", "e", "f"}));
}

TEST(Translator, HonoursDecodingLengthsAndHypothesisCount) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens);
  const nmt::Translator translator(dir.str(), {1});
  nmt::TranslationOptions options;
  options.beam_size = 4;
  // The copy would run to four pieces; the limit stops it after a and b, and the unfinished
  // hypothesis is still returned.
  options.max_decoding_length = 2;
  auto r = translator.translate_batch({{"a", "b", "c", "d"}}, options);
  EXPECT_EQ(r[0].hypotheses[0], (Pieces{"a", "b"}));
  // The limit is raised again so that the second translation can end by itself and only the number
  // of hypotheses is under test.
  options.max_decoding_length = 256;
  options.num_hypotheses = 3;
  options.return_scores = true;
  r = translator.translate_batch({{"a", "b"}}, options);
  ASSERT_EQ(r[0].hypotheses.size(), 3u);
  EXPECT_EQ(r[0].hypotheses[0], (Pieces{"a", "b"}));
  // Hypotheses come best first. Equal neighbours are allowed, so the order of ties is left open.
  EXPECT_GE(r[0].scores[0], r[0].scores[1]);
  EXPECT_GE(r[0].scores[1], r[0].scores[2]);
}

TEST(Translator, RefusesUnsupportedOrInvalidOptions) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens);
  const nmt::Translator translator(dir.str(), {1});
  // Each entry spoils fresh default options in one way, and the index printed on failure counts
  // from 0: entry 6, for example, asks for five hypotheses from a beam of four.
  const std::vector<std::function<void(nmt::TranslationOptions&)>> bad = {
      [](auto& o) { o.coverage_penalty = 0.2f; },   [](auto& o) { o.repetition_penalty = 1.2f; },
      [](auto& o) { o.no_repeat_ngram_size = 3; },   [](auto& o) { o.beam_size = 0; },
      [](auto& o) { o.max_decoding_length = 0; },    [](auto& o) { o.min_decoding_length = 300; },
      [](auto& o) { o.num_hypotheses = 5; o.beam_size = 4; }, [](auto& o) { o.patience = 0; }};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    nmt::TranslationOptions options;
    bad[i](options);
    EXPECT_THROW(translator.translate_batch({{"a"}}, options), nmt::Error) << i;
    // An empty source has a fixed result that needs no decoding, so this call checks that options
    // are validated before that shortcut is taken.
    EXPECT_THROW(translator.translate_batch({{}}, options), nmt::Error) << i;
  }
}

TEST(Translator, SentencePieceRoundTripThroughTheCopyModel) {
  TempDir dir;
  const auto corpus = dir.path() / "corpus.txt";
  // The texts translated below use only words that occur here, so encoding them yields no unknown
  // piece, which could not be decoded back to its text.
  nmt::testing::write_text(corpus,
                           "the cat sat on the mat\nthe dog ate the bone\na bird sang in the tree\n"
                           "cats and dogs and birds\nthe sun rose over the hill\n");
  const auto prefix = (dir.path() / "sp").string();
  const auto status = sentencepiece::SentencePieceTrainer::Train(
      "--input=" + corpus.string() + " --model_prefix=" + prefix +
      " --vocab_size=40 --model_type=bpe --character_coverage=1.0 --minloglevel=2");
  ASSERT_TRUE(status.ok()) << status.ToString();
  sentencepiece::SentencePieceProcessor sp;
  ASSERT_TRUE(sp.Load(prefix + ".model").ok());
  Pieces vocabulary;
  // Control and unknown pieces are left out because the model has its own special tokens; listing
  // them again would put duplicates in its vocabulary.
  for (int i = 0; i < sp.GetPieceSize(); ++i)
    if (!sp.IsControl(i) && !sp.IsUnknown(i)) vocabulary.push_back(sp.IdToPiece(i));
  const auto model_dir = dir.path() / "model";
  nmt::testing::write_copy_model(model_dir, vocabulary, Weights::int8);
  // No options are passed here, so this test also covers the translator's default construction.
  const nmt::Translator translator(model_dir.string());

  const std::vector<std::string> texts = {"the cat sat on the mat", "a dog sang", "birds rose over the tree"};
  std::vector<Pieces> batch;
  for (const auto& t : texts) {
    Pieces pieces;
    ASSERT_TRUE(sp.Encode(t, &pieces).ok());
    batch.push_back(pieces);
  }
  nmt::TranslationOptions options;
  options.beam_size = 4;
  const auto results = translator.translate_batch(batch, options);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string text;
    ASSERT_TRUE(sp.Decode(results[i].hypotheses.at(0), &text).ok());
    // Text is compared rather than pieces, so the whole path from encoding through translation to
    // decoding has to preserve the sentence, spaces included.
    EXPECT_EQ(text, texts[i]);
  }
}

TEST(Translator, ResultsDoNotDependOnThreadsOrBatching) {
  TempDir dir;
  nmt::testing::TransformerOptions o;
  o.weights = Weights::int8;
  o.vocabulary = {"<blank>", "<s>", "</s>", "a", "b", "c", "d", "e", "f", "g"};
  nmt::testing::write_random_transformer(dir.path(), o);
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 20;
  options.return_scores = true;
  std::vector<Pieces> batch;
  // The offset of 3 skips the special tokens. For i = 8 the indices are 3 + 1 and 3 + 24 % 7 = 6,
  // which gives b, d, a. Both depend on i modulo 7 alone, so the 40 sentences repeat seven
  // distinct ones.
  for (int i = 0; i < 40; ++i) batch.push_back({o.vocabulary[3 + i % 7], o.vocabulary[3 + (i * 3) % 7], "a"});
  // A random model has no known right answer, so its runs are compared with each other: one
  // thread, four threads, and below each sentence alone.
  const auto one = nmt::Translator(dir.str(), {1}).translate_batch(batch, options);
  const auto four = nmt::Translator(dir.str(), {4}).translate_batch(batch, options);
  ASSERT_EQ(one.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(one[i].hypotheses, four[i].hypotheses) << i;
    const auto single = nmt::Translator(dir.str(), {1}).translate_batch({batch[i]}, options);
    EXPECT_EQ(single[0].hypotheses, one[i].hypotheses) << i;
    // Scores are compared for exact equality: translating a sentence beside 39 others may not
    // change even the last bit.
    EXPECT_EQ(single[0].scores, one[i].scores) << i;
  }
}

// Hypotheses and scores of CTranslate2 4.8.1 (its oneDNN build, defaults, beam 4, two
// hypotheses, 20 steps) on the random int8 models below, for the sentences of the test; runs
// of a piece written as piece*count.
struct ReferenceHypothesis {
  // The bits of the float32 score, since decimal text could hide a difference in the last place.
  std::uint32_t score;
  const char* pieces;
};
// Two rows for each sentence, best first, in batch order: sentence i has rows 2i and 2i + 1. The
// counts of each row add up to 20, the decoding limit set in the test.
const ReferenceHypothesis kPreNormReference[] = {
    {0xbf819c6b, "w28*5 w246*15"},
    {0xbf81da6e, "w28*4 w246*16"},
    {0xbf6bb7d3, "w26*8 w71*12"},
    {0xbf6d6ef0, "w26*7 w71*13"},
    {0xbf6d68f6, "w26*9 w71*11"},
    {0xbf6ec2d5, "w26*7 w71*13"},
    {0xbf8b2292, "w26*20"},
    {0xbf9005f6, "w26*9 w143*11"},
};
// The same four sentences on the model with pre_norm off, in the same row order.
const ReferenceHypothesis kPostNormReference[] = {
    {0xbfee7623, "w27 w213*19"},
    {0xbffae8bd, "w27 w213*18 w93"},
    {0xc0363376, "w49*4 w255*16"},
    {0xc03748d1, "w49*5 w255*15"},
    {0xc01d54a6, "w213*4 w220*3 w284*13"},
    {0xc01e154a, "w213*4 w220*4 w284*12"},
    {0xc027d33c, "w27*7 w49*13"},
    {0xc02817dc, "w27*9 w49*11"},
};

// Writes out the runs of a reference row: "w27 w213*18 w93" becomes 1 + 18 + 1 = 20 pieces.
Pieces expand(const std::string& runs) {
  Pieces out;
  std::istringstream in(runs);
  for (std::string run; in >> run;) {
    // Without a star, find returns npos: the count is then 1, and substr(0, npos) below takes the
    // whole run as the piece.
    const auto star = run.find('*');
    const int count = star == std::string::npos ? 1 : std::stoi(run.substr(star + 1));
    out.insert(out.end(), static_cast<std::size_t>(count), run.substr(0, star));
  }
  return out;
}

// A translation computes what the reference computes, bit for bit, on every thread count
// (and, in the registrations with NMT_KERNEL, every kernel): int8 products, quantization,
// GELU, layer norms, sinusoidal positions, attention as oneDNN multiplies (a decoding step's
// own keys, a sentence's beams over its encoded keys, a sentence's rows), log-softmax and the
// beam scores. The reference encodes the batch together, padded: one sentence is 18 pieces
// long, so that it multiplies the encoder's rows as a matrix product, as the runtime does.
TEST(Translator, TranslatesToTheReferenceRuntimesBits) {
  for (const bool pre_norm : {true, false}) {
    TempDir dir;
    nmt::testing::TransformerOptions o;
    // The reference tables hold for exactly these options, seed and sentences. Changing any of
    // them, or the way the writer draws its random weights, makes both tables useless.
    o.weights = Weights::int8;
    o.depth = 64;
    o.heads = 4;
    o.ffn = 256;
    o.activation = nmt::testing::Activation::gelu;
    o.pre_norm = pre_norm;
    o.vocabulary = {"<blank>", "<s>", "</s>"};
    // Three special tokens and w0 to w296 make 300, which is why the sentences below take their
    // numbers modulo 297.
    for (int i = 0; o.vocabulary.size() < 300; ++i) o.vocabulary.push_back("w" + std::to_string(i));
    o.seed = 5;
    nmt::testing::write_random_transformer(dir.path(), o);
    std::vector<Pieces> batch;
    for (int i = 0; i < 4; ++i) {
      auto& sentence = batch.emplace_back();
      // Sentence i has 3, 7, 18 or 11 pieces. Piece 2 of sentence 1 is w59, from 37 + 22; the
      // largest number reached is 74 + 187 = 261.
      for (int j = 0; j < std::array{3, 7, 18, 11}[i]; ++j) sentence.push_back("w" + std::to_string((i * 37 + j * 11) % 297));
    }
    nmt::TranslationOptions options;
    options.beam_size = 4;
    options.max_decoding_length = 20;
    options.num_hypotheses = 2;
    options.return_scores = true;
    const ReferenceHypothesis* reference = pre_norm ? kPreNormReference : kPostNormReference;
    for (const std::size_t threads : {1, 4}) {
      const auto results = nmt::Translator(dir.str(), {threads}).translate_batch(batch, options);
      ASSERT_EQ(results.size(), batch.size());
      for (std::size_t i = 0; i < results.size(); ++i)
        for (std::size_t h = 0; h < 2; ++h) {
          SCOPED_TRACE((pre_norm ? "pre-norm, " : "post-norm, ") + std::to_string(threads) + " threads, sentence " +
                       std::to_string(i) + ", hypothesis " + std::to_string(h));
          const ReferenceHypothesis& want = reference[2 * i + h];
          // Checked before the next line indexes by h; ASSERT leaves the test, where EXPECT would
          // go on and read past the end.
          ASSERT_EQ(results[i].hypotheses.size(), 2u);
          EXPECT_EQ(results[i].hypotheses[h], expand(want.pieces));
          // Comparing bits is stricter than comparing floats, which would accept 0 for -0. The
          // message prints both as floats to be readable.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(results[i].scores[h]), want.score)
              << results[i].scores[h] << " instead of " << std::bit_cast<float>(want.score);
        }
    }
  }
}

TEST(Translator, MovedTranslatorKeepsWorking) {
  TempDir dir;
  nmt::testing::write_copy_model(dir.path(), kTokens);
  nmt::Translator first(dir.str(), {1});
  // The moved-from translator is not touched again; the new one must own all that a translation
  // needs.
  nmt::Translator second = std::move(first);
  EXPECT_EQ(second.translate_batch({{"c"}})[0].hypotheses[0], (Pieces{"c"}));
}

}  // namespace

namespace {

TEST(Translator, ErrorsOnAnyThreadReachTheCaller) {
  TempDir dir;
  nmt::testing::TransformerOptions o;
  o.vocabulary = {"<blank>", "<s>", "</s>", "a", "b", "c"};
  o.stored_positions = true;  // 64 positions: longer outputs have none
  nmt::testing::write_random_transformer(dir.path(), o);
  nmt::TranslationOptions options;
  // Equal minimum and maximum force 100 steps, so decoding must pass position 63. The options
  // themselves are valid, so the error arises during the work and not in their validation.
  options.min_decoding_length = 100;
  options.max_decoding_length = 100;
  // An exception that leaves a thread's function ends the process, so with three threads an error
  // has to be carried back to the caller before it can be caught here.
  for (std::size_t threads : {1u, 3u}) {
    const nmt::Translator translator(dir.str(), {threads});
    try {
      translator.translate_batch({{"a"}, {"b"}, {"c"}, {"a", "b"}}, options);
      ADD_FAILURE() << "no error with " << threads << " threads";
    } catch (const nmt::Error& e) {
      // The message is checked too, as any other nmt::Error would also land in this handler.
      EXPECT_NE(std::string(e.what()).find("no position encodings for positions >= 64"), std::string::npos) << e.what();
    }
  }
}

}  // namespace

namespace {

// A model wide enough that its products and attention are split between threads.
void write_wide_model(const std::filesystem::path& dir, Weights weights) {
  nmt::testing::TransformerOptions o;
  o.weights = weights;
  o.depth = 256;
  o.heads = 4;
  o.ffn = 1024;
  o.vocabulary = {"<blank>", "<s>", "</s>"};
  // Stops at w996, giving 1000 entries with the three special tokens; sentences() relies on this
  // by taking its numbers modulo 997.
  for (int i = 0; o.vocabulary.size() < 1000; ++i) o.vocabulary.push_back("w" + std::to_string(i));
  nmt::testing::write_random_transformer(dir, o);
}

std::vector<Pieces> sentences(std::size_t count) {
  std::vector<Pieces> out;
  for (std::size_t i = 0; i < count; ++i) {
    Pieces s;
    // Lengths grow by seven: 5, 12, 19 and so on up to 61 for the ninth sentence, so threads get
    // uneven work. The numbers wrap to stay in the vocabulary: sentence 8 starts with w51, from
    // 1048 % 997.
    for (std::size_t j = 0; j < 5 + 7 * i; ++j) s.push_back("w" + std::to_string((i * 131 + j * 17) % 997));
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Translator, ProductsSplitBetweenThreadsGiveTheSameResults) {
  for (const auto weights : {Weights::f32, Weights::int8}) {
    TempDir dir;
    write_wide_model(dir.path(), weights);
    nmt::TranslationOptions options;
    options.beam_size = 4;
    options.max_decoding_length = 24;
    options.return_scores = true;
    // One sentence and three are shared by the threads step by step; nine are spread over them.
    for (const std::size_t count : {1u, 3u, 9u}) {
      const auto batch = sentences(count);
      // The result on one thread is the yardstick, computed anew for each storage and batch size
      // because the weights are random.
      const auto expected = nmt::Translator(dir.str(), {1}).translate_batch(batch, options);
      // Eight threads exceed the batches of one and three, and two threads cannot share three or
      // nine sentences evenly.
      for (const std::size_t threads : {2u, 8u}) {
        const auto results = nmt::Translator(dir.str(), {threads}).translate_batch(batch, options);
        for (std::size_t i = 0; i < count; ++i) {
          const auto where = std::to_string(count) + " sentences, " + std::to_string(threads) + " threads";
          EXPECT_EQ(results[i].hypotheses, expected[i].hypotheses) << where;
          // Integer products are exact, and float products add each column in order,
          // whatever the rows and columns a thread takes: the same bits.
          EXPECT_EQ(results[i].scores, expected[i].scores) << where;
        }
      }
    }
  }
}

// Scheduling state and CPU ticks of each thread of this process other than the caller.
struct ThreadState {
  // The kernel's letter for the state, such as R for running and S for an interruptible sleep.
  char state;
  // User and system time together, in the kernel's clock ticks.
  long ticks;
};
// Linux lists each thread of a process as a directory named by its id, whose stat file holds one
// line of fields.
std::vector<ThreadState> other_threads() {
  std::vector<ThreadState> out;
  const auto self = std::to_string(gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the thread's name in parentheses, which may itself contain spaces or
    // parentheses. Only after the last one can the fields be split at spaces.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;  // the thread ended meanwhile
    // Skips the parenthesis and the space after it, so that reading starts at field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    ThreadState t{};
    std::string skip;
    fields >> t.state;
    for (int i = 0; i < 10; ++i) fields >> skip;  // fields 4 to 13
    long user = 0, system = 0;
    // Fields 14 and 15, the time spent in user and in kernel mode.
    fields >> user >> system;
    t.ticks = user + system;
    out.push_back(t);
  }
  return out;
}

TEST(Translator, ItsThreadsSleepBetweenTranslations) {
  TempDir dir;
  write_wide_model(dir.path(), Weights::int8);
  const nmt::Translator translator(dir.str(), {4});
  nmt::TranslationOptions options;
  options.max_decoding_length = 16;
  // The threads have to work once first: the test is about how they settle after a translation,
  // not about threads that never had a job.
  translator.translate_batch(sentences(1), options);
  // Four threads are the caller and at least three others. Without this check an empty list would
  // satisfy all_of below and the test would pass on nothing.
  ASSERT_GE(other_threads().size(), 3u);
  // Workers finish their last poll within moments; the deadline only guards a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // S alone counts as asleep: a thread that spins or yields while waiting for work shows as R.
  auto all_sleep = [] {
    const auto threads = other_threads();
    return std::all_of(threads.begin(), threads.end(), [](const ThreadState& t) { return t.state == 'S'; });
  };
  while (!all_sleep() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_sleep());
  auto ticks = [] {
    long sum = 0;
    for (const auto& t : other_threads()) sum += t.ticks;
    return sum;
  };
  // The state is only a sample, and a thread that wakes often could look asleep in it. CPU time
  // over an interval shows such polling as well.
  const long before = ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // At the usual 100 ticks a second, one spinning thread would gain about 30 in 300 ms. The one
  // tick allowed leaves room for rounding in the kernel's accounting.
  EXPECT_LE(ticks() - before, 1);
}

}  // namespace
