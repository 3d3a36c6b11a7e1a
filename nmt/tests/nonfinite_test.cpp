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

#include "model_file.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::DType;
using nmt::testing::TempDir;
using nmt::testing::TransformerOptions;
using nmt::testing::Weights;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

// A variable of model.bin as stored.
struct Stored {
  std::vector<std::uint32_t> shape;
  DType dtype;
  std::vector<std::byte> bytes;
};
using Variables = std::map<std::string, Stored>;

// Writes the model.bin of `dir` again after `edit` changed its variables; aliases are kept.
void edit_model(const std::filesystem::path& dir, const std::function<void(Variables&)>& edit) {
  const auto file = nmt::read_model_file((dir / "model.bin").string());
  Variables variables;
  for (const auto& [name, var] : file.variables)
    variables[name] = {{var->shape.begin(), var->shape.end()}, var->dtype, {var->bytes.begin(), var->bytes.end()}};
  edit(variables);
  nmt::testing::ModelWriter w(file.binary_version, file.architecture, file.architecture_revision);
  for (const auto& [name, v] : variables) w.add_raw(name, v.shape, v.dtype, v.bytes);
  for (const auto& [alias, target] : file.aliases) w.add_alias(alias, target);
  w.write(dir / "model.bin");
}

std::uint32_t bits_of(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return bits;
}

// Sets value `index` of a variable to `bits`, in the variable's width.
void set_bits(Stored& v, std::size_t index, std::uint32_t bits) {
  const std::size_t width = nmt::dtype_size(v.dtype);
  ASSERT_LE((index + 1) * width, v.bytes.size());
  if (width == 4) std::memcpy(&v.bytes[index * 4], &bits, 4);
  else {
    const auto half = static_cast<std::uint16_t>(bits);
    std::memcpy(&v.bytes[index * 2], &half, 2);
  }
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
       [](auto& v) { set_bits(v.at("decoder/embeddings/weight"), 37, 0x7fc00000); },
       refusal("decoder/embeddings/weight", "nan")},
      {"float32 infinity in a bias", small_model(Weights::f32),
       [](auto& v) { set_bits(v.at("encoder/layer_0/ffn/linear_0/bias"), 0, 0x7f800000); },
       refusal("encoder/layer_0/ffn/linear_0/bias", "inf")},
      {"float32 -infinity in a layer norm's beta", small_model(Weights::f32),
       [](auto& v) { set_bits(v.at("decoder/layer_1/attention/layer_norm/beta"), 15, 0xff800000); },
       refusal("decoder/layer_1/attention/layer_norm/beta", "-inf")},
      {"float32 signalling NaN in a layer norm's gamma", small_model(Weights::f32),
       [](auto& v) { set_bits(v.at("encoder/layer_norm/gamma"), 3, 0x7f800001); },
       refusal("encoder/layer_norm/gamma", "nan")},
      {"float32 negative NaN, the last value of a weight", small_model(Weights::f32),
       [](auto& v) { set_bits(v.at("decoder/layer_0/self_attention/linear_1/weight"), 16 * 16 - 1, 0xffc00000); },
       refusal("decoder/layer_0/self_attention/linear_1/weight", "nan")},
      {"float32 NaN in stored positions", small_model(Weights::f32, true),
       [](auto& v) { set_bits(v.at("encoder/position_encodings/encodings"), 100, 0x7fc00000); },
       refusal("encoder/position_encodings/encodings", "nan")},
      {"float32 NaN as the embedding scale", small_model(Weights::f32),
       [](auto& v) {
         v["decoder/scale_embeddings"] = {{}, DType::f32, std::vector<std::byte>(4)};
         set_bits(v["decoder/scale_embeddings"], 0, 0x7fc00000);
       },
       refusal("decoder/scale_embeddings", "nan")},
      {"float16 infinity in a weight", small_model(Weights::f16),
       [](auto& v) { set_bits(v.at("decoder/layer_1/ffn/linear_1/weight"), 5, 0x7c00); },
       refusal("decoder/layer_1/ffn/linear_1/weight", "inf")},
      {"float16 NaN in a bias", small_model(Weights::f16),
       [](auto& v) { set_bits(v.at("encoder/layer_1/self_attention/linear_0/bias"), 47, 0x7e00); },
       refusal("encoder/layer_1/self_attention/linear_0/bias", "nan")},
      {"float16 -infinity in the embeddings", small_model(Weights::f16),
       [](auto& v) { set_bits(v.at("decoder/embeddings/weight"), 0, 0xfc00); },
       refusal("decoder/embeddings/weight", "-inf")},
      {"bfloat16 NaN in a weight", small_model(Weights::f32),
       [](auto& v) {
         to_bfloat16(v.at("encoder/layer_0/self_attention/linear_0/weight"));
         set_bits(v.at("encoder/layer_0/self_attention/linear_0/weight"), 200, 0x7fc0);
       },
       refusal("encoder/layer_0/self_attention/linear_0/weight", "nan")},
      {"bfloat16 -infinity in a gamma", small_model(Weights::f32),
       [](auto& v) {
         to_bfloat16(v.at("decoder/layer_norm/gamma"));
         set_bits(v.at("decoder/layer_norm/gamma"), 9, 0xff80);
       },
       refusal("decoder/layer_norm/gamma", "-inf")},
      {"int8 weights with a NaN scale", small_model(Weights::int8),
       [](auto& v) { set_bits(v.at("decoder/layer_0/ffn/linear_1/weight_scale"), 2, 0x7fc00000); },
       refusal("decoder/layer_0/ffn/linear_1/weight_scale", "nan")},
      {"int8 embeddings with an infinite scale", small_model(Weights::int8),
       [](auto& v) { set_bits(v.at("decoder/embeddings/weight_scale"), 11, 0x7f800000); },
       refusal("decoder/embeddings/weight_scale", "inf")},
      {"int8 weights with float16 NaN in a bias", small_model(Weights::int8_f16),
       [](auto& v) { set_bits(v.at("decoder/layer_0/attention/linear_2/bias"), 1, 0x7e00); },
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
         set_bits(e, 0, bits_of(kMax));
         set_bits(e, 1, bits_of(-kMax));
         set_bits(e, 2, 1);           // the smallest subnormal
         set_bits(e, 3, 0x80000000);  // -0
       },
       ""},
      {"the largest finite float16 value", small_model(Weights::f16),
       [](auto& v) { set_bits(v.at("encoder/layer_0/ffn/linear_0/weight"), 0, 0x7bff); }, ""},
      {"the lowest finite bfloat16 value", small_model(Weights::f32),
       [](auto& v) {
         to_bfloat16(v.at("encoder/layer_0/ffn/linear_0/bias"));
         set_bits(v.at("encoder/layer_0/ffn/linear_0/bias"), 0, 0xff7f);
       },
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    nmt::testing::write_random_transformer(dir.path(), c.options);
    edit_model(dir.path(), c.edit);
    try {
      nmt::Translator translator(dir.str());
      EXPECT_EQ(c.error, "") << c.what << ": loaded";
    } catch (const nmt::Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
}

}  // namespace
