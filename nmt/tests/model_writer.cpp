#include "model_writer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace nmt::testing {
namespace {

std::uint16_t float_to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffffu;
  if (exp <= 0) return static_cast<std::uint16_t>(sign);  // flush tiny values to zero
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t h = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // round half to even
  return static_cast<std::uint16_t>(h);
}

std::uint16_t float_to_bf16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

template <typename T>
void put(std::vector<std::byte>& out, T value) {
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

void put_string(std::vector<std::byte>& out, const std::string& s) {
  put<std::uint16_t>(out, static_cast<std::uint16_t>(s.size() + 1));
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
  out.push_back(std::byte{0});
}

}  // namespace

ModelWriter::ModelWriter(std::uint32_t binary_version, std::string architecture, std::uint32_t revision)
    : version_(binary_version), architecture_(std::move(architecture)), revision_(revision) {}

void ModelWriter::add_raw(const std::string& name, std::vector<std::uint32_t> shape, DType dtype,
                          std::vector<std::byte> bytes) {
  entries_.push_back({name, std::move(shape), dtype, std::move(bytes)});
}

void ModelWriter::add(const std::string& name, std::vector<std::uint32_t> shape, const std::vector<float>& values,
                      DType storage) {
  std::vector<std::byte> bytes;
  for (float v : values) {
    if (storage == DType::f32) put(bytes, v);
    else if (storage == DType::f16) put(bytes, float_to_half(v));
    else if (storage == DType::bf16) put(bytes, float_to_bf16(v));
    else throw std::invalid_argument("ModelWriter::add stores floats only");
  }
  add_raw(name, std::move(shape), storage, std::move(bytes));
}

void ModelWriter::add_int8(const std::string& name, std::uint32_t rows, std::uint32_t cols,
                           const std::vector<float>& values) {
  std::vector<std::byte> q;
  std::vector<float> scales;
  for (std::uint32_t i = 0; i < rows; ++i) {
    float amax = 0;
    for (std::uint32_t j = 0; j < cols; ++j) amax = std::max(amax, std::fabs(values[i * cols + j]));
    const float scale = amax == 0 ? 1.f : 127.f / amax;
    scales.push_back(scale);
    for (std::uint32_t j = 0; j < cols; ++j)
      q.push_back(static_cast<std::byte>(static_cast<std::int8_t>(std::nearbyint(values[i * cols + j] * scale))));
  }
  add_raw(name, {rows, cols}, DType::i8, std::move(q));
  add(name + "_scale", {rows}, scales);
}

void ModelWriter::add_scalar_i8(const std::string& name, std::int8_t value) {
  add_raw(name, {}, DType::i8, {static_cast<std::byte>(value)});
}

void ModelWriter::add_scalar_i16(const std::string& name, std::int16_t value) {
  std::vector<std::byte> b;
  put(b, value);
  add_raw(name, {}, DType::i16, std::move(b));
}

void ModelWriter::add_scalar_f32(const std::string& name, float value) { add(name, {}, {value}); }

void ModelWriter::add_alias(const std::string& alias, const std::string& target) { aliases_.emplace_back(alias, target); }

std::vector<std::byte> ModelWriter::bytes() const {
  std::vector<std::byte> out;
  put<std::uint32_t>(out, version_);
  if (version_ >= 2) {
    put_string(out, architecture_);
    put<std::uint32_t>(out, revision_);
  }
  put<std::uint32_t>(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    put_string(out, e.name);
    put<std::uint8_t>(out, static_cast<std::uint8_t>(e.shape.size()));
    for (auto d : e.shape) put<std::uint32_t>(out, d);
    if (version_ >= 4) {
      put<std::uint8_t>(out, static_cast<std::uint8_t>(e.dtype));
      put<std::uint32_t>(out, static_cast<std::uint32_t>(e.bytes.size()));
    } else {
      const auto item = static_cast<std::uint8_t>(dtype_size(e.dtype));
      put<std::uint8_t>(out, item);
      put<std::uint32_t>(out, static_cast<std::uint32_t>(e.bytes.size() / item));
    }
    out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  }
  if (version_ >= 3) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(aliases_.size()));
    for (const auto& [alias, target] : aliases_) {
      put_string(out, alias);
      put_string(out, target);
    }
  }
  return out;
}

void ModelWriter::write(const std::filesystem::path& file) const {
  const auto b = bytes();
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_text(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_vocabulary(const std::filesystem::path& file, const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& t : tokens) text += t + "\n";
  write_text(file, text);
}

namespace {

// Writes the config and the variables common to every model of these tests.
void write_config(const std::filesystem::path& dir, bool add_source_eos) {
  nlohmann::json config = {{"unk_token", "<unk>"},       {"bos_token", "<s>"},           {"eos_token", "</s>"},
                           {"decoder_start_token", "<s>"}, {"add_source_bos", false},       {"add_source_eos", add_source_eos},
                           {"layer_norm_epsilon", nullptr}};
  write_text(dir / "config.json", config.dump(2));
}

class WeightSink {
 public:
  WeightSink(ModelWriter& w, Weights weights) : w_(w), weights_(weights) {}
  void matrix(const std::string& name, std::uint32_t rows, std::uint32_t cols, const std::vector<float>& v) {
    if (weights_ == Weights::int8) w_.add_int8(name, rows, cols, v);
    else w_.add(name, {rows, cols}, v, weights_ == Weights::f16 ? DType::f16 : DType::f32);
  }
  void vector(const std::string& name, const std::vector<float>& v) {
    w_.add(name, {static_cast<std::uint32_t>(v.size())}, v, weights_ == Weights::f16 ? DType::f16 : DType::f32);
  }
  void norm(const std::string& scope, std::uint32_t depth) {
    vector(scope + "/gamma", std::vector<float>(depth, 1.f));
    vector(scope + "/beta", std::vector<float>(depth, 0.f));
  }

 private:
  ModelWriter& w_;
  Weights weights_;
};

}  // namespace

void write_random_transformer(const std::filesystem::path& dir, const TransformerOptions& o) {
  std::mt19937 rng(o.seed);
  std::normal_distribution<float> normal(0.f, 1.f);
  auto vocabulary = o.vocabulary;
  if (std::find(vocabulary.begin(), vocabulary.end(), "<unk>") == vocabulary.end()) vocabulary.push_back("<unk>");
  const std::uint32_t d = o.depth, ff = o.ffn, v = static_cast<std::uint32_t>(vocabulary.size());
  auto random = [&](std::size_t n, float scale) {
    std::vector<float> out(n);
    for (auto& x : out) x = normal(rng) * scale;
    return out;
  };
  ModelWriter w(o.binary_version, o.architecture, o.revision);
  WeightSink sink(w, o.weights);
  if (o.attributes == Attributes::top_level) {
    w.add_scalar_i16("num_heads", static_cast<std::int16_t>(o.heads));
    w.add_scalar_i8("pre_norm", o.pre_norm);
    w.add_scalar_i8("activation", 0);
  }
  auto linear = [&](const std::string& scope, std::uint32_t out, std::uint32_t in) {
    sink.matrix(scope + "/weight", out, in, random(std::size_t{out} * in, 1.f / std::sqrt(static_cast<float>(in))));
    sink.vector(scope + "/bias", random(out, 0.1f));
  };
  auto norm = [&](const std::string& scope) {
    auto gamma = random(d, 0.1f);
    for (auto& g : gamma) g += 1.f;
    sink.vector(scope + "/gamma", gamma);
    sink.vector(scope + "/beta", random(d, 0.1f));
  };
  auto stack = [&](const std::string& scope, std::size_t layers, bool decoder) {
    if (o.attributes == Attributes::scoped) {
      w.add_scalar_i16(scope + "/num_heads", static_cast<std::int16_t>(o.heads));
      w.add_scalar_i8(scope + "/pre_norm", o.pre_norm);
      w.add_scalar_i8(scope + "/activation", 0);
    }
    w.add_scalar_i8(scope + "/scale_embeddings", 1);
    sink.matrix(scope + "/embeddings/weight", v, d, random(std::size_t{v} * d, 1.f));
    if (o.stored_positions) w.add(scope + "/position_encodings/encodings", {64, d}, random(64 * d, 0.5f));
    for (std::size_t i = 0; i < layers; ++i) {
      const auto l = scope + "/layer_" + std::to_string(i);
      norm(l + "/self_attention/layer_norm");
      linear(l + "/self_attention/linear_0", 3 * d, d);
      linear(l + "/self_attention/linear_1", d, d);
      if (decoder) {
        norm(l + "/attention/layer_norm");
        linear(l + "/attention/linear_0", d, d);
        linear(l + "/attention/linear_1", 2 * d, d);
        linear(l + "/attention/linear_2", d, d);
      }
      norm(l + "/ffn/layer_norm");
      linear(l + "/ffn/linear_0", ff, d);
      linear(l + "/ffn/linear_1", d, ff);
    }
    if (o.pre_norm) norm(scope + "/layer_norm");
  };
  stack("encoder", o.encoder_layers, false);
  stack("decoder", o.decoder_layers, true);
  if (o.shared_embeddings) {
    w.add_alias("decoder/projection/weight", "decoder/embeddings/weight");
  } else {
    sink.matrix("decoder/projection/weight", v, d, random(std::size_t{v} * d, 1.f / std::sqrt(static_cast<float>(d))));
  }
  sink.vector("decoder/projection/bias", random(v, 0.1f));

  if (o.binary_version < 6 && o.add_source_eos) w.add_scalar_i8("with_source_eos", 1);
  std::filesystem::create_directories(dir);
  w.write(dir / "model.bin");
  write_config(dir, o.add_source_eos);
  write_vocabulary(dir / "shared_vocabulary.txt", vocabulary);
}

void write_copy_model(const std::filesystem::path& dir, const std::vector<std::string>& tokens, Weights weights,
                      bool pre_norm, std::uint32_t binary_version) {
  std::vector<std::string> vocab = {"<blank>", "<s>", "</s>"};
  vocab.insert(vocab.end(), tokens.begin(), tokens.end());
  vocab.push_back("<unk>");
  const std::uint32_t v = static_cast<std::uint32_t>(vocab.size());
  const std::uint32_t positions = 256;
  // Width: [input token one-hot | copied token one-hot | position one-hot].
  const std::uint32_t d = 2 * v + positions;
  const std::uint32_t copy = v, pos = 2 * v, ff = 4;
  const float beta = 50.f, gamma = 20.f;

  ModelWriter w(binary_version, "TransformerSpec", 7);
  WeightSink sink(w, weights);
  auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.f); };
  auto zero_linear = [&](const std::string& scope, std::uint32_t out, std::uint32_t in) {
    sink.matrix(scope + "/weight", out, in, zeros(std::size_t{out} * in));
    sink.vector(scope + "/bias", zeros(out));
  };
  std::vector<float> embeddings(std::size_t{v} * d, 0.f), table(std::size_t{positions} * d, 0.f);
  for (std::uint32_t i = 0; i < v; ++i) embeddings[i * d + i] = 1.f;
  for (std::uint32_t t = 0; t < positions; ++t) table[t * d + pos + t] = 1.f;

  for (const std::string scope : {"encoder", "decoder"}) {
    const bool decoder = scope == "decoder";
    w.add_scalar_i16(scope + "/num_heads", 1);
    w.add_scalar_i8(scope + "/pre_norm", pre_norm);
    w.add_scalar_i8(scope + "/activation", 0);
    w.add_scalar_i8(scope + "/scale_embeddings", 0);
    sink.matrix(scope + "/embeddings/weight", v, d, embeddings);
    w.add(scope + "/position_encodings/encodings", {positions, d}, table);
    const auto l = scope + "/layer_0";
    sink.norm(l + "/self_attention/layer_norm", d);
    zero_linear(l + "/self_attention/linear_0", 3 * d, d);
    zero_linear(l + "/self_attention/linear_1", d, d);
    if (decoder) {
      sink.norm(l + "/attention/layer_norm", d);
      std::vector<float> q(std::size_t{d} * d, 0.f), kv(std::size_t{2} * d * d, 0.f), out(std::size_t{d} * d, 0.f);
      for (std::uint32_t t = 0; t < positions; ++t) {
        q[(pos + t) * d + pos + t] = beta;  // queries: the decoder position
        kv[(pos + t) * d + pos + t] = 1.f;  // keys: the encoder position
      }
      for (std::uint32_t i = 0; i < v; ++i) {
        kv[(d + i) * d + i] = 1.f;     // values: the encoder token
        out[(copy + i) * d + i] = 1.f;  // written to the copied-token part
      }
      sink.matrix(l + "/attention/linear_0/weight", d, d, q);
      sink.vector(l + "/attention/linear_0/bias", zeros(d));
      sink.matrix(l + "/attention/linear_1/weight", 2 * d, d, kv);
      sink.vector(l + "/attention/linear_1/bias", zeros(2 * d));
      sink.matrix(l + "/attention/linear_2/weight", d, d, out);
      sink.vector(l + "/attention/linear_2/bias", zeros(d));
    }
    sink.norm(l + "/ffn/layer_norm", d);
    zero_linear(l + "/ffn/linear_0", ff, d);
    zero_linear(l + "/ffn/linear_1", d, ff);
  }
  // The end token is unlikely unless it is copied, so that no hypothesis ends early.
  std::vector<float> projection(std::size_t{v} * d, 0.f), bias(v, 0.f);
  for (std::uint32_t i = 0; i < v; ++i) projection[i * d + copy + i] = gamma;
  projection[2 * d + copy + 2] = 1.5f * gamma;
  bias[2] = -0.5f * gamma;
  sink.matrix("decoder/projection/weight", v, d, projection);
  sink.vector("decoder/projection/bias", bias);

  if (binary_version < 6) w.add_scalar_i8("with_source_eos", 1);
  std::filesystem::create_directories(dir);
  w.write(dir / "model.bin");
  write_config(dir, true);
  write_vocabulary(dir / "shared_vocabulary.txt", vocab);
}

TempDir::TempDir() {
  static std::mt19937_64 rng{std::random_device{}()};
  path_ = std::filesystem::temp_directory_path() / ("nmt-test-" + std::to_string(rng()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nmt::testing
