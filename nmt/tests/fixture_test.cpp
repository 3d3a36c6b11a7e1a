// The trained fixture model, stored in five ways, must give the reference runtime's outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "nmt/translator.hpp"

namespace {

const std::string kFixture = std::string(NMT_FIXTURES_DIR) + "/ct2-aren-transliteration/";

// The fixtures lie beside the repository; a checkout without them skips these tests.
#define SKIP_WITHOUT_FIXTURES()                                                              \
  if (!std::filesystem::is_directory(kFixture))                                              \
  GTEST_SKIP() << "the shared fixtures are absent (" << kFixture                             \
               << "); set NMT_FIXTURES_DIR to the folder holding them"

std::vector<std::string> pieces(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string p; in >> p;) out.push_back(p);
  return out;
}

struct Reference {
  std::string input;
  std::string output;
  float float_score, int8_score, int16_score;
  std::string int16_output;  // where the int16 model run as int8 differs
};

const std::vector<Reference> kReferences = {
    {"آ ت ز م و ن", "a t z m o n", -0.151673f, -0.152812f, -0.149453f, ""},
    {"آ ز ا", "a z z a", -0.150899f, -0.14334f, -0.14485f, ""},
    {"ن ن ن ن ن", "n n n n n e n n", -0.459202f, -0.45948f, -0.455996f, "n n n n n e n"},
    {"", "", 0.f, 0.f, 0.f, ""},
    {"ق ا ه ر ة", "q a h r a", -0.148501f, -0.152144f, -0.150472f, ""},
    {"م ح م د", "m a h m a d", -0.301616f, -0.304072f, -0.307261f, ""},
    {"ع ب د ا ل ل ه", "a b d a l", -0.175842f, -0.207888f, -0.206888f, ""},
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : " ") + p;
  return s;
}

enum class Kind { f32, i8, i16 };

struct Case {
  const char* folder;
  Kind kind;
};

class FixtureModel : public ::testing::TestWithParam<Case> {};

TEST_P(FixtureModel, GivesTheReferenceOutputsWithBeamFour) {
  SKIP_WITHOUT_FIXTURES();
  const auto& param = GetParam();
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
    ASSERT_EQ(results[i].hypotheses.size(), 1u);
    ASSERT_EQ(results[i].scores.size(), 1u);
    const auto expected = param.kind == Kind::i16 && !ref.int16_output.empty() ? ref.int16_output : ref.output;
    EXPECT_EQ(join(results[i].hypotheses[0]), expected) << "input " << i;
    switch (param.kind) {
      case Kind::f32: EXPECT_NEAR(results[i].scores[0], ref.float_score, 1e-4) << "input " << i; break;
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
  options.beam_size = 2;
  auto r = translator.translate_batch({pieces("ن ن ن ن ن")}, options);
  EXPECT_EQ(join(r[0].hypotheses[0]), "n n n n n n e n");
  EXPECT_NEAR(r[0].scores[0], -0.474227f, 1e-4);

  for (std::size_t beam = 1; beam <= 4; ++beam) {
    options.beam_size = beam;
    options.max_decoding_length = 3;
    r = translator.translate_batch({pieces("ع ب د ا ل ل ه")}, options);
    EXPECT_EQ(r[0].hypotheses[0].size(), 3u) << "beam " << beam;
    options.max_decoding_length = 256;
    options.min_decoding_length = 8;
    r = translator.translate_batch({pieces("آ ز ا")}, options);
    EXPECT_EQ(r[0].hypotheses[0].size(), 8u) << "beam " << beam;
    options.min_decoding_length = 1;
  }

  options.beam_size = 4;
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
  const auto truncated = translator.translate_batch({pieces("آ ت ز م و ن")}, options);
  options.max_input_length = 1024;
  const auto prefix = translator.translate_batch({pieces("آ ت ز")}, options);
  EXPECT_EQ(truncated[0].hypotheses, prefix[0].hypotheses);
}

}  // namespace
