// Test support: writes model folders in the CTranslate2 format (model.bin of any binary
// version, config.json, vocabularies), and builds the models the tests use: a "copy"
// model whose output is its input, and random Transformers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model_file.hpp"

namespace nmt::testing {

class ModelWriter {
 public:
  ModelWriter(std::uint32_t binary_version, std::string architecture, std::uint32_t revision);

  // Float values stored as float32, float16 or bfloat16.
  void add(const std::string& name, std::vector<std::uint32_t> shape, const std::vector<float>& values,
           DType storage = DType::f32);
  // A matrix quantized to int8 with a scale per row (adds NAME_scale).
  void add_int8(const std::string& name, std::uint32_t rows, std::uint32_t cols, const std::vector<float>& values);
  void add_raw(const std::string& name, std::vector<std::uint32_t> shape, DType dtype, std::vector<std::byte> bytes);
  void add_raw(const std::string& name, std::vector<std::uint32_t> shape, DType dtype, std::span<const std::byte> bytes) {
    add_raw(name, std::move(shape), dtype, std::vector<std::byte>(bytes.begin(), bytes.end()));
  }
  void add_scalar_i8(const std::string& name, std::int8_t value);
  void add_scalar_i16(const std::string& name, std::int16_t value);
  void add_scalar_f32(const std::string& name, float value);
  void add_alias(const std::string& alias, const std::string& target);

  std::vector<std::byte> bytes() const;
  void write(const std::filesystem::path& file) const;

 private:
  struct Entry {
    std::string name;
    std::vector<std::uint32_t> shape;
    DType dtype;
    std::vector<std::byte> bytes;
  };
  std::uint32_t version_;
  std::string architecture_;
  std::uint32_t revision_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> aliases_;
};

// A variable of a model.bin as stored.
struct StoredVariable {
  std::vector<std::uint32_t> shape;
  DType dtype;
  std::vector<std::byte> bytes;
};
using StoredVariables = std::map<std::string, StoredVariable>;

// Writes `file`, a model.bin, again after `edit` changed its variables; aliases are kept.
void edit_model_file(const std::filesystem::path& file, const std::function<void(StoredVariables&)>& edit);
// Sets value `index` of a stored variable to `bits`, in the variable's width (4 or 2 bytes).
void set_raw_value(StoredVariable& v, std::size_t index, std::uint32_t bits);

void write_text(const std::filesystem::path& file, const std::string& content);
void write_vocabulary(const std::filesystem::path& file, const std::vector<std::string>& tokens);

// How weights are stored, as the converters' quantization option names them.
enum class Weights { f32, f16, int8, int8_f16 };

// Layouts of model folders as CTranslate2's converters wrote them, by release line.
enum class Layout {
  ct2_1_2,  // 1.2-1.3: binary version 3, revision 3; only num_heads stored, always pre-norm
  ct2_1_4,  // 1.4-2.11: binary version 4, revision 3; attributes and flags at the top level
  ct2_2,    // 2.12-2.24: binary version 5, revision 4; embeddings_0, special tokens as int8 texts
  ct2_3_0,  // 3.0-3.4: binary version 6, revision 5; attributes under encoder/ and decoder/, config.json
  ct2_4,    // 3.5 on and 4.x: binary version 6, revision 7; gelu variants, current config.json
};
std::uint32_t binary_version(Layout layout);
std::uint32_t revision(Layout layout);
const char* layout_name(Layout layout);

// Feed-forward activation, numbered as stored from revision 7 on.
enum class Activation : std::int8_t { relu = 0, gelu_tanh = 1, swish = 2, gelu = 3, gelu_sigmoid = 4 };

// The first input of the decoder.
enum class DecoderStart { bos, eos, zero_embedding /* Marian: "</s>" whose embedding is zeroed */ };

struct TransformerOptions {
  Layout layout = Layout::ct2_4;
  Weights weights = Weights::f32;
  bool pre_norm = true;
  Activation activation = Activation::relu;
  bool shared_embeddings = true;  // one table for source and target embeddings
  bool tied_projection = true;    // the output projection is the target embeddings
  bool stored_positions = false;  // a table of 64 positions; else none is stored (sinusoids)
  bool scale_embeddings = true;   // embeddings are multiplied by sqrt(depth)
  bool add_source_bos = false, add_source_eos = false;
  DecoderStart start = DecoderStart::bos;
  std::size_t encoder_layers = 2, decoder_layers = 2;
  std::uint32_t depth = 16, heads = 2, ffn = 32;
  std::vector<std::string> vocabulary;  // shared by source and target; "<unk>" is appended when missing
  std::uint32_t seed = 1;
};

// Named float tensors of a Transformer, under the names of revision 3 and later with the
// source embeddings at encoder/embeddings/weight.
struct TransformerWeights {
  std::map<std::string, std::pair<std::vector<std::uint32_t>, std::vector<float>>> tensors;
  std::uint32_t heads = 8;
};

// A Transformer with random weights in `dir`, written as the converters of `options.layout` do.
void write_random_transformer(const std::filesystem::path& dir, const TransformerOptions& options);

// Writes given weights as the converters of `o.layout` do: attribute names, types and
// scopes of that layout, duplicates aliased to the alphabetically first name, weights
// quantized, variables in name order, config.json and vocabulary files. The vocabulary
// fields of `o` name the shared vocabulary; `source`/`target` (when not empty) are written
// as separate vocabularies instead.
void write_transformer(const std::filesystem::path& dir, const TransformerOptions& o, const TransformerWeights& weights,
                       const std::vector<std::string>& source = {}, const std::vector<std::string>& target = {});

// A one-layer Transformer that translates every sentence into itself (the source gets an
// end token, which is copied last). Tokens are the vocabulary after "<blank>", "<s>", "</s>".
// Binary versions 6, 5 and 4 are written in the layouts of CTranslate2 4.x, 2.x and 1.x.
void write_copy_model(const std::filesystem::path& dir, const std::vector<std::string>& tokens,
                      Weights weights = Weights::f32, bool pre_norm = true, std::uint32_t binary_version = 6);

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace nmt::testing
