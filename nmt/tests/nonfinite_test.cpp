// Values that are NaN, infinite, or so large that the arithmetic overflows: a model that
// stores one is refused when it is loaded, naming the variable; a model whose finite values
// overflow translates with defined arithmetic and fails with nmt::Error. Run under the
// undefined-behaviour sanitizer, these tests also show that no such value reaches a
// conversion to an integer out of range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "beam_search.hpp"
#include "kernels.hpp"
#include "model_file.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::DType;
using nmt::testing::set_raw_value;
using nmt::testing::TempDir;
using nmt::testing::TransformerOptions;
using nmt::testing::Weights;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

using Stored = nmt::testing::StoredVariable;
using Variables = nmt::testing::StoredVariables;

std::uint32_t bits_of(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return bits;
}

// Stores a float32 variable as bfloat16 (its upper halves).
void to_bfloat16(Stored& v) {
  ASSERT_EQ(v.dtype, DType::f32);
  std::vector<std::byte> halves;
  for (std::size_t i = 0; i < v.bytes.size(); i += 4) halves.insert(halves.end(), &v.bytes[i + 2], &v.bytes[i + 4]);
  v.dtype = DType::bf16;
  v.bytes = std::move(halves);
}

// Stores a float32 matrix as int16 values with one scale, as CTranslate2 1.x did.
void to_int16(Variables& variables, const std::string& name, float scale) {
  Stored& v = variables.at(name);
  ASSERT_EQ(v.dtype, DType::f32);
  std::vector<std::byte> values;
  for (std::size_t i = 0; i < v.bytes.size(); i += 4) {
    float x;
    std::memcpy(&x, &v.bytes[i], 4);
    const auto q = static_cast<std::int16_t>(std::lround(x * 1000.f));
    values.insert(values.end(), reinterpret_cast<const std::byte*>(&q), reinterpret_cast<const std::byte*>(&q) + 2);
  }
  v.dtype = DType::i16;
  v.bytes = std::move(values);
  const std::uint32_t bits = bits_of(scale);
  const auto* p = reinterpret_cast<const std::byte*>(&bits);
  variables[name + "_scale"] = {{}, DType::f32, {p, p + 4}};
}

TransformerOptions small_model(Weights weights, bool stored_positions = false) {
  TransformerOptions o;
  o.vocabulary = {"<blank>", "<s>", "</s>", "a", "b", "c", "d", "e", "f", "g", "h"};
  o.weights = weights;
  o.stored_positions = stored_positions;
  return o;
}

std::string refusal(const std::string& variable, const std::string& value) {
  return "unsupported model: variable " + variable + " holds " + value + ", not a finite number";
}

// Every stored form of float a model uses (float32, float16, bfloat16, the float scales
// of int8 and int16 weights) and every role (embeddings, weights, biases, layer norms,
// positions, the embedding scale): a NaN or an infinity is refused, naming the variable as
// the file does. The largest finite values load.
TEST(NonFiniteWeights, AreRefusedWithTheVariablesName) {
  struct Case {
    const char* what;
    TransformerOptions options;
    std::function<void(Variables&)> edit;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"float32 NaN in the shared embeddings, used under an alias first", small_model(Weights::f32),
       [](auto& v) { set_raw_value(v.at("decoder/embeddings/weight"), 37, 0x7fc00000); },
       refusal("decoder/embeddings/weight", "nan")},
      {"float32 infinity in a bias", small_model(Weights::f32),
       [](auto& v) { set_raw_value(v.at("encoder/layer_0/ffn/linear_0/bias"), 0, 0x7f800000); },
       refusal("encoder/layer_0/ffn/linear_0/bias", "inf")},
      {"float32 -infinity in a layer norm's beta", small_model(Weights::f32),
       [](auto& v) { set_raw_value(v.at("decoder/layer_1/attention/layer_norm/beta"), 15, 0xff800000); },
       refusal("decoder/layer_1/attention/layer_norm/beta", "-inf")},
      {"float32 signalling NaN in a layer norm's gamma", small_model(Weights::f32),
       [](auto& v) { set_raw_value(v.at("encoder/layer_norm/gamma"), 3, 0x7f800001); },
       refusal("encoder/layer_norm/gamma", "nan")},
      {"float32 negative NaN, the last value of a weight", small_model(Weights::f32),
       [](auto& v) { set_raw_value(v.at("decoder/layer_0/self_attention/linear_1/weight"), 16 * 16 - 1, 0xffc00000); },
       refusal("decoder/layer_0/self_attention/linear_1/weight", "nan")},
      {"float32 NaN in stored positions", small_model(Weights::f32, true),
       [](auto& v) { set_raw_value(v.at("encoder/position_encodings/encodings"), 100, 0x7fc00000); },
       refusal("encoder/position_encodings/encodings", "nan")},
      {"float32 NaN as the embedding scale", small_model(Weights::f32),
       [](auto& v) {
         v["decoder/scale_embeddings"] = {{}, DType::f32, std::vector<std::byte>(4)};
         set_raw_value(v["decoder/scale_embeddings"], 0, 0x7fc00000);
       },
       refusal("decoder/scale_embeddings", "nan")},
      {"float16 infinity in a weight", small_model(Weights::f16),
       [](auto& v) { set_raw_value(v.at("decoder/layer_1/ffn/linear_1/weight"), 5, 0x7c00); },
       refusal("decoder/layer_1/ffn/linear_1/weight", "inf")},
      {"float16 NaN in a bias", small_model(Weights::f16),
       [](auto& v) { set_raw_value(v.at("encoder/layer_1/self_attention/linear_0/bias"), 47, 0x7e00); },
       refusal("encoder/layer_1/self_attention/linear_0/bias", "nan")},
      {"float16 -infinity in the embeddings", small_model(Weights::f16),
       [](auto& v) { set_raw_value(v.at("decoder/embeddings/weight"), 0, 0xfc00); },
       refusal("decoder/embeddings/weight", "-inf")},
      {"bfloat16 NaN in a weight", small_model(Weights::f32),
       [](auto& v) {
         to_bfloat16(v.at("encoder/layer_0/self_attention/linear_0/weight"));
         set_raw_value(v.at("encoder/layer_0/self_attention/linear_0/weight"), 200, 0x7fc0);
       },
       refusal("encoder/layer_0/self_attention/linear_0/weight", "nan")},
      {"bfloat16 -infinity in a gamma", small_model(Weights::f32),
       [](auto& v) {
         to_bfloat16(v.at("decoder/layer_norm/gamma"));
         set_raw_value(v.at("decoder/layer_norm/gamma"), 9, 0xff80);
       },
       refusal("decoder/layer_norm/gamma", "-inf")},
      {"int8 weights with a NaN scale", small_model(Weights::int8),
       [](auto& v) { set_raw_value(v.at("decoder/layer_0/ffn/linear_1/weight_scale"), 2, 0x7fc00000); },
       refusal("decoder/layer_0/ffn/linear_1/weight_scale", "nan")},
      {"int8 embeddings with an infinite scale", small_model(Weights::int8),
       [](auto& v) { set_raw_value(v.at("decoder/embeddings/weight_scale"), 11, 0x7f800000); },
       refusal("decoder/embeddings/weight_scale", "inf")},
      {"int8 weights with float16 NaN in a bias", small_model(Weights::int8_f16),
       [](auto& v) { set_raw_value(v.at("decoder/layer_0/attention/linear_2/bias"), 1, 0x7e00); },
       refusal("decoder/layer_0/attention/linear_2/bias", "nan")},
      {"int16 weights with an infinite scale", small_model(Weights::f32),
       [](auto& v) { to_int16(v, "encoder/layer_1/ffn/linear_0/weight", kInf); },
       refusal("encoder/layer_1/ffn/linear_0/weight_scale", "inf")},
      {"int16 weights with a NaN scale", small_model(Weights::f32),
       [](auto& v) { to_int16(v, "decoder/layer_0/ffn/linear_1/weight", kNan); },
       refusal("decoder/layer_0/ffn/linear_1/weight_scale", "nan")},
      {"the largest finite float32 values, and the smallest", small_model(Weights::f32),
       [](auto& v) {
         auto& e = v.at("decoder/embeddings/weight");
         set_raw_value(e, 0, bits_of(kMax));
         set_raw_value(e, 1, bits_of(-kMax));
         set_raw_value(e, 2, 1);           // the smallest subnormal
         set_raw_value(e, 3, 0x80000000);  // -0
       },
       ""},
      {"the largest finite float16 value", small_model(Weights::f16),
       [](auto& v) { set_raw_value(v.at("encoder/layer_0/ffn/linear_0/weight"), 0, 0x7bff); }, ""},
      {"the lowest finite bfloat16 value", small_model(Weights::f32),
       [](auto& v) {
         to_bfloat16(v.at("encoder/layer_0/ffn/linear_0/bias"));
         set_raw_value(v.at("encoder/layer_0/ffn/linear_0/bias"), 0, 0xff7f);
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), c.options);
    nmt::testing::edit_model_file(dir.path() / "model.bin", c.edit);
    try {
      nmt::Translator translator(dir.str());
      EXPECT_EQ(c.error, "") << c.what << ": loaded";
    } catch (const nmt::Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
}

// Finite weights so large that the arithmetic overflows to infinity and NaN load (they are
// numbers), and every translation with them fails with a clear error instead of ranking
// words by NaN; nothing on the way is undefined.
TEST(OverflowingModels, TranslateWithDefinedArithmeticAndFail) {
  const auto fill = [](Stored& v, float value) {
    for (std::size_t i = 0; i < v.bytes.size() / 4; ++i) set_raw_value(v, i, bits_of(value));
  };
  struct Case {
    const char* what;
    Weights weights;
    std::function<void(Variables&)> edit;
  };
  const std::vector<Case> cases = {
      {"float32 embeddings of 3e38", Weights::f32, [&](auto& v) { fill(v.at("decoder/embeddings/weight"), 3e38f); }},
      {"a float32 bias of 3e38", Weights::f32,
       [&](auto& v) { fill(v.at("encoder/layer_1/ffn/linear_1/bias"), 3e38f); }},
      {"float32 embeddings and tied projection of the largest magnitudes", Weights::f32,
       [&](auto& v) {
         auto& e = v.at("decoder/embeddings/weight");
         for (std::size_t i = 0; i < e.bytes.size() / 4; ++i) set_raw_value(e, i, bits_of(i % 2 ? kMax : -kMax));
       }},
      {"int8 weights whose scales make them about 1e40", Weights::int8,
       [&](auto& v) { fill(v.at("decoder/layer_0/ffn/linear_0/weight_scale"), std::numeric_limits<float>::min()); }},
  };
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 8;
  options.return_scores = true;
  for (const auto& c : cases) {
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), small_model(c.weights));
    nmt::testing::edit_model_file(dir.path() / "model.bin", c.edit);
    const nmt::Translator translator(dir.str(), {2});
    for (const auto& batch : std::vector<std::vector<std::vector<std::string>>>{
             {{"a", "b", "c"}}, {{"a", "b"}, {"h", "g", "f", "e"}, {"d"}}}) {
      try {
        const auto results = translator.translate_batch(batch, options);
        ADD_FAILURE() << c.what << ": translated, score " << results.at(0).scores.at(0);
      } catch (const nmt::Error& e) {
        EXPECT_EQ(std::string(e.what()), "the model computed scores that are not finite numbers") << c.what;
      }
    }
  }
}

// A decoder whose logits are given: one row, the same at every step.
class FixedDecoder final : public nmt::StepDecoder {
 public:
  explicit FixedDecoder(std::vector<float> logits) : logits_(std::move(logits)) {}
  std::int64_t vocab_size() const override { return static_cast<std::int64_t>(logits_.size()); }
  void forward(std::int64_t, const std::vector<std::int32_t>& ids, std::vector<float>& logits) override {
    logits.clear();
    for (std::size_t r = 0; r < ids.size(); ++r) logits.insert(logits.end(), logits_.begin(), logits_.end());
  }
  void select(const std::vector<std::int32_t>&) override {}

 private:
  std::vector<float> logits_;
};

TEST(OverflowingModels, TheSearchRefusesScoresThatAreNotNumbers) {
  struct Case {
    std::vector<float> logits;  // token 1 ends
    bool refused;
  };
  const std::vector<Case> cases = {
      {{0.f, 1.f, kNan, 2.f, 0.5f, 0.f}, true},
      {{0.f, 1.f, kInf, 2.f, 0.5f, 0.f}, true},
      {{-kInf, -kInf, -kInf, -kInf, -kInf, -kInf}, true},
      // Finite extremes and -inf (a word that is never chosen) are ordinary scores.
      {{-kMax, -kMax, kMax, -kInf, 0.5f, 0.f}, false},
  };
  for (const auto& c : cases) {
    FixedDecoder decoder(c.logits);
    nmt::SearchOptions o;
    o.beam_size = 2;
    o.max_length = 4;
    if (c.refused) {
      EXPECT_THROW(nmt::beam_search(decoder, 1, 0, 1, o), nmt::Error) << ::testing::PrintToString(c.logits);
    } else {
      const auto r = nmt::beam_search(decoder, 1, 0, 1, o);
      ASSERT_EQ(r.at(0).ids.size(), 1u);
      EXPECT_EQ(r[0].ids[0], (std::vector<std::int32_t>{2, 2, 2, 2}));
    }
  }
}

// A patience so large that beam x patience passes every integer is a search that waits for
// all its hypotheses: it ends at the length limit.
TEST(OverflowingModels, AHugePatienceIsDefined) {
  for (const float patience : {1e30f, kInf}) {
    FixedDecoder decoder({0.f, 1.f, 0.5f});
    nmt::SearchOptions o;
    o.beam_size = 2;
    o.max_length = 3;
    o.patience = patience;
    const auto r = nmt::beam_search(decoder, 1, 0, 1, o);
    ASSERT_EQ(r.at(0).ids.size(), 1u) << patience;
  }
}

// Attention over scores that overflow: a NaN or infinite score gives NaN throughout (it is
// not a probability), a huge finite score takes all the weight; the encoder's and the
// decoder's products agree.
TEST(Kernels, AttentionOverScoresThatOverflowIsDefined) {
  struct Case {
    const char* what;
    std::vector<float> key0;  // positions 1 and 2 score 1
    bool nan;                 // the output is NaN; else it is position 0's value
  };
  const std::vector<Case> cases = {
      {"score 3e38", {3e19f, 0.f}, false},
      {"score -3e38", {-3e19f, 0.f}, false},
      {"score overflows to inf", {1e21f, 0.f}, true},
      {"score overflows to -inf", {-1e21f, 0.f}, false},
      {"score inf - inf", {1e21f, -1e21f}, true},
      {"NaN key", {kNan, 0.f}, true},
      {"infinite key", {kInf, 0.f}, true},
  };
  constexpr std::int64_t kHeadDim = 2, kCount = 3, B = nmt::kernels::kAttentionBlock;
  const float q[kHeadDim] = {1e19f, 1e19f};
  for (const auto& c : cases) {
    const float keys[kCount][kHeadDim] = {{c.key0[0], c.key0[1]}, {1e-19f, 0.f}, {0.f, 1e-19f}};
    const float values[kCount][kHeadDim] = {{1.f, 2.f}, {-5.f, 7.f}, {3.f, -4.f}};
    // "score -3e38" and "-inf": position 0 takes no weight; positions 1 and 2 share it.
    const bool lowest = c.key0[0] < 0;
    float key_block[kHeadDim * B] = {}, value_block[B * kHeadDim] = {};
    for (std::int64_t j = 0; j < kCount; ++j)
      for (std::int64_t t = 0; t < kHeadDim; ++t) {
        key_block[t * B + j] = keys[j][t];
        value_block[j * kHeadDim + t] = values[j][t];
      }
    const float* key_blocks[] = {key_block};
    const float* value_blocks[] = {value_block};
    for (const auto rows :
         {nmt::kernels::QueryRows::one, nmt::kernels::QueryRows::few, nmt::kernels::QueryRows::many}) {
      float scores[B], out[kHeadDim];
      nmt::kernels::attend_blocks(rows, q, key_blocks, value_blocks, kCount, 1, kHeadDim, 1.f, scores, out);
      for (std::int64_t t = 0; t < kHeadDim; ++t) {
        if (c.nan)
          EXPECT_TRUE(std::isnan(out[t])) << c.what << " " << out[t];
        else if (lowest)
          EXPECT_FLOAT_EQ(out[t], (values[1][t] + values[2][t]) / 2) << c.what;
        else
          EXPECT_FLOAT_EQ(out[t], values[0][t]) << c.what;
      }
    }
  }
}

TEST(Kernels, LogSoftmaxOfScoresThatOverflowIsDefined) {
  struct Case {
    std::vector<float> row;
    float shift;  // NaN: not finite
  };
  const std::vector<Case> cases = {
      {{kMax, -kMax, 0.f, 1.f}, -kMax},
      {{-kInf, 0.f, -kInf, 0.f}, -std::log(2.f)},
      {{kNan, 0.f, 1.f, 2.f}, kNan},
      {{0.f, kInf, 1.f, 2.f}, kNan},
      {{-kInf, -kInf, -kInf, -kInf}, kNan},
      {{kNan, kNan, kNan, kNan}, kNan},
  };
  for (const auto& c : cases) {
    float shift = 0;
    nmt::kernels::log_softmax_shifts(c.row.data(), 1, static_cast<std::int64_t>(c.row.size()), &shift);
    if (std::isnan(c.shift))
      EXPECT_FALSE(std::isfinite(shift)) << ::testing::PrintToString(c.row) << " " << shift;
    else
      EXPECT_FLOAT_EQ(shift, c.shift) << ::testing::PrintToString(c.row);
  }
}

// An activation row holding NaN or an infinity gets a NaN scale: its products are NaN, as
// in float arithmetic, instead of numbers made from its codes. Rows of huge finite values
// near the float range quantize as any others.
TEST(Kernels, QuantizedRowsOfNanInfinityAndHugeValues) {
  const float x[] = {
      kNan,  1.f,    2.f, 3.f,       //
      kInf,  1.f,    0.f, 0.f,       //
      0.f,   -kInf,  0.f, 0.f,       //
      3.f,   -1.f,   0.f, 1.f,       //
      3e38f, -3e38f, 0.f, 1.f,       //
      kMax,  -kMax,  0.f, kMax / 4,  //
  };
  constexpr int kRows = 6;
  std::int8_t q[kRows * 4];
  float scales[kRows];
  nmt::kernels::quantize_rows(x, kRows, 4, true, q, scales);
  const float b_scale = 2.f;
  for (int i = 0; i < kRows; ++i) {
    const std::int32_t c = 7;
    float y;
    nmt::kernels::dequantize_gemm_output(&c, scales + i, &b_scale, nullptr, 1, 1, 1, &y);
    EXPECT_EQ(std::isnan(y), i < 3) << "row " << i << ": " << y;
    EXPECT_EQ(std::isnan(scales[i]), i < 3) << "row " << i;
  }
  EXPECT_FLOAT_EQ(scales[3], 127.f / 3.f);
  EXPECT_FLOAT_EQ(scales[4], 127.f / 3e38f);
  EXPECT_FLOAT_EQ(scales[5], 127.f / kMax);
  EXPECT_EQ(std::vector<int>(q + 12, q + 24), (std::vector<int>{127, -42, 0, 42, 127, -127, 0, 0, 127, -127, 0, 32}));

  // Weights: the same codes for the huge rows.
  std::int8_t w[8];
  float w_scales[2];
  nmt::kernels::quantize_weight_rows(x + 16, 2, 4, true, w, w_scales);
  EXPECT_EQ(std::vector<int>(w, w + 8), (std::vector<int>{127, -127, 0, 0, 127, -127, 0, 32}));
}

}  // namespace
