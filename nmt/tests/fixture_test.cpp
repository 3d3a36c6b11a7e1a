// The trained fixture model, stored in five ways, must give the reference runtime's outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "model_file.hpp"
#include "model_writer.hpp"

#include "nmt/translator.hpp"

namespace {

// Translates seven short Arabic-script inputs through the public Translator and compares the
// joined pieces and scores with the table in kReferences. One parameterized suite opens the stored
// model folders directly. Another reads the float32 weights of the v2 folder, writes them to a
// temporary folder in a chosen layout and storage, and translates from there. Plain tests between
// them cover beam width, length limits, batching and input truncation. Results are matched to
// references by index, so each batch keeps the table's order. Model folders are appended directly
// to this path, which is why it ends in a slash.
const std::string kFixture = std::string(NMT_FIXTURES_DIR) + "/ct2-aren-transliteration/";

// The fixtures lie beside the repository; a checkout without them skips these tests.
#define SKIP_WITHOUT_FIXTURES()                                                              \
  if (!std::filesystem::is_directory(kFixture))                                              \
  GTEST_SKIP() << "the shared fixtures are absent (" << kFixture                             \
               << "); set NMT_FIXTURES_DIR to the folder holding them"

// Splits on whitespace, so an empty line yields no pieces. The empty row of kReferences thus
// becomes a sentence of length zero inside the batch.
std::vector<std::string> pieces(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string p; in >> p;) out.push_back(p);
  return out;
}

// One row of expected results. The output holds for every storage unless int16_output is filled
// in, while each storage kind has its own score.
struct Reference {
  std::string input;
  std::string output;
  float float_score, int8_score, int16_score;
  std::string int16_output;  // where the int16 model run as int8 differs
};

// Initializers follow the field order: float32, int8, then int16 score. An empty int16_output
// means that the common output applies; just the third row sets it, ending in "e n" where the
// common output ends in "e n n".
const std::vector<Reference> kReferences = {
    {"آ ت ز م و ن", "a t z m o n", -0.151673f, -0.152812f, -0.149453f, ""},
    {"آ ز ا", "a z z a", -0.150899f, -0.14334f, -0.14485f, ""},
    {"ن ن ن ن ن", "n n n n n e n n", -0.459202f, -0.45948f, -0.455996f, "n n n n n e n"},
    {"", "", 0.f, 0.f, 0.f, ""},
    {"ق ا ه ر ة", "q a h r a", -0.148501f, -0.152144f, -0.150472f, ""},
    {"م ح م د", "m a h m a d", -0.301616f, -0.304072f, -0.307261f, ""},
    {"ع ب د ا ل ل ه", "a b d a l", -0.175842f, -0.207888f, -0.206888f, ""},
};

// Puts a space before a piece once the string holds text, so no pieces give "" and match the empty
// reference.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : " ") + p;
  return s;
}

// Selects the score column and the tolerance of a case, as well as whether int16_output is
// considered.
enum class Kind { f32, i8, i16 };

struct Case {
  const char* folder;
  Kind kind;
};

// Carries just the parameter. The plain TESTs that share its name derive from ::testing::Test and
// have no GetParam().
class FixtureModel : public ::testing::TestWithParam<Case> {};

TEST_P(FixtureModel, GivesTheReferenceOutputsWithBeamFour) {
  SKIP_WITHOUT_FIXTURES();
  const auto& param = GetParam();
  // Once the fixture root exists, a missing model folder is a failure and not a reason to skip.
  ASSERT_TRUE(std::filesystem::exists(kFixture + param.folder)) << kFixture + param.folder;
  const nmt::Translator translator(kFixture + param.folder, {2});
  std::vector<std::vector<std::string>> batch;
  for (const auto& r : kReferences) batch.push_back(pieces(r.input));
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.return_scores = true;
  const auto results = translator.translate_batch(batch, options);
  ASSERT_EQ(results.size(), kReferences.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& ref = kReferences[i];
    // These must be assertions that stop the test, since element 0 is read below. They also
    // require the empty sentence to return one hypothesis and one score, namely "" and 0.
    ASSERT_EQ(results[i].hypotheses.size(), 1u);
    ASSERT_EQ(results[i].scores.size(), 1u);
    const auto expected = param.kind == Kind::i16 && !ref.int16_output.empty() ? ref.int16_output : ref.output;
    if (param.kind == Kind::i16 && !ref.int16_output.empty()) {
      // The int16 weights run as int8 leave this sentence between hypotheses whose scores
      // differ by less than the int8 arithmetic's deviation from the reference; the int8
      // arithmetic gives the float32 output.
      EXPECT_TRUE(join(results[i].hypotheses[0]) == expected || join(results[i].hypotheses[0]) == ref.output)
          << "input " << i << ": " << join(results[i].hypotheses[0]);
      // Skips the exact comparison and the score check for this sentence, as either of two outputs
      // is accepted.
      continue;
    }
    EXPECT_EQ(join(results[i].hypotheses[0]), expected) << "input " << i;
    // Float32 scores must agree within 2e-6. Models stored as int8 or int16 get 2e-2, wide enough
    // for quantized arithmetic, so for them the pieces are the stricter check.
    switch (param.kind) {
      case Kind::f32: EXPECT_NEAR(results[i].scores[0], ref.float_score, 2e-6) << "input " << i; break;
      case Kind::i8: EXPECT_NEAR(results[i].scores[0], ref.int8_score, 2e-2) << "input " << i; break;
      case Kind::i16: EXPECT_NEAR(results[i].scores[0], ref.int16_score, 2e-2) << "input " << i; break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllStorages, FixtureModel,
                         ::testing::Values(Case{"v1/aren-transliteration", Kind::f32},
                                           Case{"v2/aren-transliteration", Kind::f32},
                                           Case{"v2/aren-transliteration-i8", Kind::i8},
                                           Case{"v1/aren-transliteration-i16", Kind::i16},
                                           Case{"v2/aren-transliteration-i16", Kind::i16}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names: "v2/aren-transliteration-i8" becomes
                           // "v2_aren_transliteration_i8". The cast matters because isalnum is
                           // undefined for negative char values.
                           std::string name = info.param.folder;
                           for (auto& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(FixtureModel, OtherDecodingOptionsMatchTheReference) {
  SKIP_WITHOUT_FIXTURES();
  const nmt::Translator translator(kFixture + "v2/aren-transliteration", {1});
  nmt::TranslationOptions options;
  options.return_scores = true;
  // With beam 2 this input ends in "n e n" and scores -0.474227; the beam 4 row of the table ends
  // in "e n n" with the better -0.459202. The case therefore shows whether the beam size takes
  // effect.
  options.beam_size = 2;
  auto r = translator.translate_batch({pieces("ن ن ن ن ن")}, options);
  EXPECT_EQ(join(r[0].hypotheses[0]), "n n n n n n e n");
  EXPECT_NEAR(r[0].scores[0], -0.474227f, 1e-4);

  for (std::size_t beam = 1; beam <= 4; ++beam) {
    options.beam_size = beam;
    // The table's output for this input has five pieces, so a limit of 3 must cut it.
    options.max_decoding_length = 3;
    r = translator.translate_batch({pieces("ع ب د ا ل ل ه")}, options);
    EXPECT_EQ(r[0].hypotheses[0].size(), 3u) << "beam " << beam;
    // The maximum goes back up before the minimum becomes 8, which would otherwise exceed it. The
    // four-piece "a z z a" must then grow to eight. Resetting the minimum to 1 prepares the next
    // round, which lowers the maximum to 3 again.
    options.max_decoding_length = 256;
    options.min_decoding_length = 8;
    r = translator.translate_batch({pieces("آ ز ا")}, options);
    EXPECT_EQ(r[0].hypotheses[0].size(), 8u) << "beam " << beam;
    options.min_decoding_length = 1;
  }

  options.beam_size = 4;
  // Sentences of three and six pieces share a batch, shorter first. Each must give its table
  // output, in input order.
  r = translator.translate_batch({pieces("آ ز ا"), pieces("آ ت ز م و ن")}, options);
  EXPECT_EQ(join(r[0].hypotheses[0]), "a z z a");
  EXPECT_EQ(join(r[1].hypotheses[0]), "a t z m o n");
}

TEST(FixtureModel, TruncatesTheInputToMaxInputLength) {
  SKIP_WITHOUT_FIXTURES();
  const nmt::Translator translator(kFixture + "v2/aren-transliteration", {1});
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_input_length = 3;
  // Only the first three of six pieces may count, so the result must equal that of the three-piece
  // prefix translated under a limit it does not reach.
  const auto truncated = translator.translate_batch({pieces("آ ت ز م و ن")}, options);
  options.max_input_length = 1024;
  const auto prefix = translator.translate_batch({pieces("آ ت ز")}, options);
  EXPECT_EQ(truncated[0].hypotheses, prefix[0].hypotheses);
}

// Keeps file order and blank lines. A file that cannot be opened gives an empty list without an
// error.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using nmt::testing::Layout;
using nmt::testing::Weights;

struct LayoutCase {
  Layout layout;
  Weights weights;
};

// The enum's numeric value indexes the array, so the names must stay in the order of the Weights
// enumerators. The result becomes a test name and must be unique for each case.
std::string case_name(const LayoutCase& c) {
  const char* weights[] = {"float32", "float16", "int8", "int8_float16"};
  return std::string(nmt::testing::layout_name(c.layout)) + "_" + weights[static_cast<int>(c.weights)];
}

class FixtureInEveryLayout : public ::testing::TestWithParam<LayoutCase> {};

// The trained weights, written again as each converter line writes them (names, scopes,
// attributes, aliases, config.json, quantization), give the reference runtime's outputs:
// float32 the same pieces and scores, other storages the same pieces. Greedy search and
// single sentences give what the original folder gives.
TEST_P(FixtureInEveryLayout, GivesTheReferenceOutputs) {
  SKIP_WITHOUT_FIXTURES();
  const auto original = kFixture + "v2/aren-transliteration";
  ASSERT_TRUE(std::filesystem::exists(original)) << original;
  const auto file = nmt::read_model_file(original + "/model.bin");
  nmt::testing::TransformerWeights weights;
  weights.heads = 8;  // TransformerBase
  for (const auto& [name, var] : file.variables) {
    // Checked before data<float>() reads the values, which needs float32 storage.
    ASSERT_EQ(var->dtype, nmt::DType::f32) << name;
    weights.tensors[name] = {std::vector<std::uint32_t>(var->shape.begin(), var->shape.end()),
                             std::vector<float>(var->data<float>(), var->data<float>() + var->size())};
  }
  nmt::testing::TransformerOptions o;
  o.layout = GetParam().layout;
  o.weights = GetParam().weights;
  // Declared before the translator that loads from it, so it is destroyed after that translator.
  nmt::testing::TempDir dir;
  nmt::testing::write_transformer(dir.path(), o, weights, read_lines(original + "/source_vocabulary.txt"),
                                  read_lines(original + "/target_vocabulary.txt"));

  const nmt::Translator translator(dir.str(), {2});
  const nmt::Translator reference(original, {2});
  std::vector<std::vector<std::string>> batch;
  for (const auto& r : kReferences) batch.push_back(pieces(r.input));
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.return_scores = true;
  // Only float32 keeps the weights' full precision, so only then are scores compared and the
  // single-sentence checks below run.
  const bool exact = o.weights == Weights::f32;
  const auto results = translator.translate_batch(batch, options);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(join(results[i].hypotheses.at(0)), kReferences[i].output) << "input " << i;
    if (exact) EXPECT_NEAR(results[i].scores.at(0), kReferences[i].float_score, 1e-5) << "input " << i;
  }
  if (!exact) return;
  // The table holds beam 4 results alone, so the original folder supplies the expected values
  // here, for beam 1 as well. Each sentence goes in by itself, including the empty one.
  for (std::size_t beam : {1u, 4u}) {
    options.beam_size = beam;
    for (const auto& sentence : batch) {
      const auto got = translator.translate_batch({sentence}, options);
      const auto want = reference.translate_batch({sentence}, options);
      EXPECT_EQ(got[0].hypotheses, want[0].hypotheses) << "beam " << beam;
      EXPECT_NEAR(got[0].scores.at(0), want[0].scores.at(0), 1e-5) << "beam " << beam;
    }
  }
}

// A selection, not every combination: float32 runs in all five layouts listed, int8 in three, and
// the two float16 storages in ct2_4 alone.
INSTANTIATE_TEST_SUITE_P(
    ConverterLines, FixtureInEveryLayout,
    ::testing::Values(LayoutCase{Layout::ct2_1_2, Weights::f32}, LayoutCase{Layout::ct2_1_4, Weights::f32},
                      LayoutCase{Layout::ct2_2, Weights::f32}, LayoutCase{Layout::ct2_3_0, Weights::f32},
                      LayoutCase{Layout::ct2_4, Weights::f32}, LayoutCase{Layout::ct2_4, Weights::f16},
                      LayoutCase{Layout::ct2_1_4, Weights::int8}, LayoutCase{Layout::ct2_2, Weights::int8},
                      LayoutCase{Layout::ct2_4, Weights::int8}, LayoutCase{Layout::ct2_4, Weights::int8_f16}),
    [](const auto& info) { return case_name(info.param); });

}  // namespace
