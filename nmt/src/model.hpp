// A loaded Transformer model: weights converted for the CPU, configuration, vocabularies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "products.hpp"
#include "kernels.hpp"
#include "model_file.hpp"
#include "vocabulary.hpp"

namespace nmt {

// A weight matrix [rows = outputs][cols = inputs], float32 or int8 with a scale per row.
// Float32 values are in panels, int8 values in the layout of the kernel that multiplies them
// (products.hpp); values the reader packed so as it read them are used where they lie, in the
// model file's variable.
struct Matrix {
  std::int64_t rows = 0, cols = 0;
  std::vector<float> f;             // converted float values, in panels
  std::vector<std::int8_t> q;       // quantized values
  std::vector<float> scales;
  const float* f_in_place = nullptr;
  const std::int8_t* q_in_place = nullptr;
  kernels::Int8Layout q_layout = kernels::Int8Layout::pairs;
  std::shared_ptr<const Variable> source;  // keeps the values read in place
  const float* floats() const { return f_in_place ? f_in_place : f.data(); }
  const std::int8_t* quants() const { return q_in_place ? q_in_place : q.data(); }
  kernels::Int8Weights int8() const { return {q_layout, quants(), rows, cols}; }
  kernels::FloatWeights float32() const { return {floats(), rows, cols}; }
  bool quantized() const { return q_in_place || !q.empty(); }
};

struct Linear {
  std::shared_ptr<const Matrix> weight;
  std::vector<float> bias;  // empty when absent
  std::int64_t out() const { return weight->rows; }
  std::int64_t in() const { return weight->cols; }
};

struct LayerNorm {
  std::vector<float> gamma, beta;  // no beta: RMS normalization
  float epsilon = 1e-5f;
  bool present() const { return !gamma.empty(); }
};

struct Attention {
  LayerNorm norm;
  Linear in;        // self-attention: fused queries/keys/values; cross: queries
  Linear kv;        // cross-attention only: fused keys/values of the encoder output
  Linear out;
};

struct FeedForward {
  LayerNorm norm;
  Linear in, out;
};

struct Layer {
  Attention self_attention;
  std::optional<Attention> cross_attention;
  FeedForward ffn;
};

struct Stack {
  std::shared_ptr<const Matrix> embeddings;
  float embeddings_scale = 1.f;
  bool scale_embeddings = false;
  std::vector<float> position_table;  // [positions][depth]; empty: sinusoids
  std::int64_t position_rows = 0;
  LayerNorm layernorm_embedding;
  std::vector<Layer> layers;
  LayerNorm final_norm;
  std::int64_t num_heads = 8;
  bool pre_norm = true;
  kernels::Activation activation = kernels::Activation::relu;
  std::int64_t depth() const { return embeddings->cols; }
};

struct Model {
  std::uint32_t binary_version = 0;
  bool int8 = false;               // linear layers run with int8 arithmetic
  kernels::Int8Kernel int8_kernel = kernels::Int8Kernel::sse2;  // which multiplies them, in its layout
  bool round_before_cast = false;  // activation quantization rounds (else truncates)
  // From config.json; when unset, 1e-5 for layer normalization and 1e-6 for RMS normalization.
  std::optional<float> layer_norm_epsilon;
  Stack encoder, decoder;
  Linear projection;
  bool start_from_zero_embedding = false;
  bool add_source_bos = false, add_source_eos = false;
  std::string decoder_start_token;
  std::shared_ptr<const Vocabulary> source_vocabulary, target_vocabulary;
};

// Builds the model from a parsed model.bin, the folder's config.json text (empty when the
// file is absent) and a reader of optional files in the folder (nullopt when absent).
// Int8 weights are multiplied on `int8_kernel` (which must run on this processor), by default
// the plan's (cpu.hpp); load_model reads the matrices packed for it and for the float32
// products, and the build takes `file`'s variables over and uses such matrices where they lie.
// Throws nmt::Error.
using FileLoader = std::optional<std::string> (*)(const std::string& dir, const std::string& name);
std::shared_ptr<const Model> load_model(const std::string& dir);
std::shared_ptr<const Model> load_model(const std::string& dir, kernels::Int8Kernel int8_kernel);
std::shared_ptr<const Model> build_model(ModelFile file, const std::optional<std::string>& config_json,
                                         const std::string& dir, FileLoader loader, kernels::Int8Kernel int8_kernel);

}  // namespace nmt
