// Test support: writes model folders in the CTranslate2 format (model.bin of any binary
// version, config.json, vocabularies), and builds the models the tests use: a "copy"
// model whose output is its input, and random Transformers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

void write_text(const std::filesystem::path& file, const std::string& content);
void write_vocabulary(const std::filesystem::path& file, const std::vector<std::string>& tokens);

enum class Weights { f32, f16, int8 };

enum class Attributes { scoped, top_level, absent };

struct TransformerOptions {
  std::uint32_t binary_version = 6;
  std::string architecture = "TransformerSpec";
  std::uint32_t revision = 7;
  Attributes attributes = Attributes::scoped;  // where num_heads, pre_norm and activation are stored
  Weights weights = Weights::f32;
  bool pre_norm = true;
  bool shared_embeddings = true;  // decoder embeddings and projection share one matrix (an alias)
  std::size_t encoder_layers = 2, decoder_layers = 2;
  std::uint32_t depth = 16, heads = 2, ffn = 32;
  std::vector<std::string> vocabulary;  // shared by source and target; "<unk>" is appended when missing
  bool stored_positions = false;        // else sinusoids
  std::uint32_t seed = 1;
  bool add_source_eos = false;
};

// A Transformer with random weights in `dir`.
void write_random_transformer(const std::filesystem::path& dir, const TransformerOptions& options);

// A one-layer Transformer that translates every sentence into itself (the source gets an
// end token, which is copied last). Tokens are the vocabulary after "<blank>", "<s>", "</s>".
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
