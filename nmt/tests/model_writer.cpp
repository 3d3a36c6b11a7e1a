/*
 * Writes complete model folders for the tests, in the binary layouts of several converter lines.
 * write_random_transformer and write_copy_model fill named float tensors and pass them to
 * write_transformer, which refuses options the layout cannot hold, gathers tensors and attributes
 * in a Collected, and has its save alias, quantize and hand them to a ModelWriter. The ModelWriter
 * keeps entries in the order they were added and encodes them when bytes() or write() is called,
 * so additions must come first. It checks neither names nor sizes, which lets tests build broken
 * files. edit_model_file goes the other way round: it parses a file, lets a callback change the
 * variables and writes them back.
 */
#include "model_writer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

namespace nmt::testing {
namespace {

// Moves the sign from bit 31 to bit 15, changes the exponent bias from 127 to 15 and cuts the
// mantissa from 23 to 10 bits. For 1.0 the exponent field becomes 127 - 127 + 15 = 15, giving 15
// << 10 = 0x3c00.
std::uint16_t float_to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffffu;
  if (exp <= 0) {  // a subnormal half: a multiple of 2^-24, rounded half to even
    // 16777216 is 2^24, so this counts steps of the smallest subnormal. 2^-15 gives 512 steps,
    // stored as 0x0200. A value that rounds up to 1024 steps sets the lowest exponent bit, which
    // is exactly the smallest normal half.
    const float units = std::fabs(f) * 16777216.f;
    // Here the magnitude is below 2^-25, less than half a step, so it rounds to a zero that keeps
    // its sign.
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(units)));
  }
  // Reached from 2^16 = 65536 on, where 16 + 15 = 31 is the exponent reserved for infinity.
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t h = sign | (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  // The 13 bits the half cannot hold; 0x1000 is exactly half of its last place.
  const std::uint32_t rest = mant & 0x1fffu;
  // A carry out of a full mantissa runs into the exponent, which is the next larger value. So
  // 65520, halfway above the largest half 65504, becomes 0x7c00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // round half to even
  return static_cast<std::uint16_t>(h);
}

// Keeps the upper 16 bits, rounding half to even by an addition before the shift. With lower bits
// of exactly 0x8000, an even upper part adds 0x7fff and does not carry, while an odd one adds
// 0x8000 and does.
std::uint16_t float_to_bf16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

// Appends the bytes of the value as they lie in memory, in the machine's own byte order. The width
// of T is the width of the field in the file, so callers that write format fields name T instead
// of leaving it to deduction.
template <typename T>
void put(std::vector<std::byte>& out, T value) {
  const auto* p = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// The 16-bit length counts the closing zero: "abc" is stored as 4, the three letters and a zero,
// six bytes in all. A string may therefore have at most 65534 characters.
void put_string(std::vector<std::byte>& out, const std::string& s) {
  put<std::uint16_t>(out, static_cast<std::uint16_t>(s.size() + 1));
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
  out.push_back(std::byte{0});
}

}  // namespace

// Just records the header values. The version decides in bytes() which fields exist, and the
// revision is passed through without being checked against it.
ModelWriter::ModelWriter(std::uint32_t binary_version, std::string architecture, std::uint32_t revision)
    : version_(binary_version), architecture_(std::move(architecture)), revision_(revision) {}

// The other add functions end here. The bytes are not compared with the shape or type, so a caller
// that wants a valid file must see to it that they agree.
void ModelWriter::add_raw(const std::string& name, std::vector<std::uint32_t> shape, DType dtype,
                          std::vector<std::byte> bytes) {
  entries_.push_back({name, std::move(shape), dtype, std::move(bytes)});
}

// Converts value by value to the storage type. A type other than the three float types throws
// before anything is added, so a failed call leaves the writer as it was.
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

// Scales each row so that its largest magnitude becomes 127, and stores the factors as float32
// under the name with "_scale" added. The row {1, -2, 0.5, 0} has the factor 127 / 2 = 63.5 and
// the codes 64, -127, 32 and 0.
void ModelWriter::add_int8(const std::string& name, std::uint32_t rows, std::uint32_t cols,
                           const std::vector<float>& values) {
  std::vector<std::byte> q;
  std::vector<float> scales;
  for (std::uint32_t i = 0; i < rows; ++i) {
    float amax = 0;
    for (std::uint32_t j = 0; j < cols; ++j) amax = std::max(amax, std::fabs(values[i * cols + j]));
    // A row of zeros has no largest magnitude to divide by; the factor 1 keeps its codes at zero
    // and its scale finite.
    const float scale = amax == 0 ? 1.f : 127.f / amax;
    scales.push_back(scale);
    for (std::uint32_t j = 0; j < cols; ++j)
      q.push_back(static_cast<std::byte>(static_cast<std::int8_t>(std::nearbyint(values[i * cols + j] * scale))));
  }
  add_raw(name, {rows, cols}, DType::i8, std::move(q));
  add(name + "_scale", {rows}, scales);
}

// An empty shape marks a scalar: it has no dimensions but still one item of data.
void ModelWriter::add_scalar_i8(const std::string& name, std::int8_t value) {
  add_raw(name, {}, DType::i8, {static_cast<std::byte>(value)});
}

void ModelWriter::add_scalar_i16(const std::string& name, std::int16_t value) {
  std::vector<std::byte> b;
  put(b, value);
  add_raw(name, {}, DType::i16, std::move(b));
}

void ModelWriter::add_scalar_f32(const std::string& name, float value) { add(name, {}, {value}); }

// The target is not looked up, and aliases reach the file only from binary version 3 on; with an
// older version they are dropped without a message.
void ModelWriter::add_alias(const std::string& alias, const std::string& target) { aliases_.emplace_back(alias, target); }

// Encodes the header, the variables and then the aliases, with the fields that the binary version
// has. It changes nothing in the writer, so it can be called again, also after further additions.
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
    // From version 4 on the type and the size in bytes are stored; before that the size of an item
    // and the number of items. Six int16 values are written as their type and 12, or as 2 and 6.
    // An older file thus tells types apart by their width alone.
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

// The folder must exist already, and a file of that name is replaced. One check at the end is
// enough for a failed open too, because a stream that did not open stays in its failed state.
void ModelWriter::write(const std::filesystem::path& file) const {
  const auto b = bytes();
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Works on copies of the variables, so the callback may change, add or remove them freely. The
// file is parsed completely before it is replaced. An exception from the callback leaves it
// untouched.
void edit_model_file(const std::filesystem::path& file, const std::function<void(StoredVariables&)>& edit) {
  const auto model = read_model_file(file.string());
  StoredVariables variables;
  for (const auto& [name, var] : model.variables)
    variables[name] = {{var->shape.begin(), var->shape.end()}, var->dtype, {var->bytes.begin(), var->bytes.end()}};
  edit(variables);
  ModelWriter w(model.binary_version, model.architecture, model.architecture_revision);
  for (const auto& [name, v] : variables) w.add_raw(name, v.shape, v.dtype, v.bytes);
  // The callback does not see the aliases, which are written back as they were. If it removes a
  // variable, an alias to that name is left without a target.
  for (const auto& [alias, target] : model.aliases) w.add_alias(alias, target);
  w.write(file);
}

// Stores the bit pattern itself, without conversion, so a test can place values such as NaN
// exactly. Two-byte types take the lower 16 bits.
void set_raw_value(StoredVariable& v, std::size_t index, std::uint32_t bits) {
  const std::size_t width = dtype_size(v.dtype);
  // The index counts values, not bytes: with 10 bytes of a two-byte type, index 4 is the last
  // allowed, as 5 × 2 = 10. Types of other widths, int8 among them, are refused, and nothing is
  // written before the check.
  if ((index + 1) * width > v.bytes.size() || (width != 4 && width != 2))
    throw std::invalid_argument("set_raw_value: no such value");
  if (width == 4) {
    std::memcpy(&v.bytes[index * 4], &bits, 4);
  } else {
    const auto half = static_cast<std::uint16_t>(bits);
    std::memcpy(&v.bytes[index * 2], &half, 2);
  }
}

// Binary mode keeps line ends as given on all platforms; the vocabulary test with "\r\n" lines
// depends on that.
void write_text(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// One token a line, in id order, with a line end after the last as well.
void write_vocabulary(const std::filesystem::path& file, const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& t : tokens) text += t + "\n";
  write_text(file, text);
}

// The format of model.bin itself. ct2_3_0 and ct2_4 share version 6 and are told apart by
// revision(); ct2_1_2 and ct2_1_4 share a revision and are told apart here.
std::uint32_t binary_version(Layout layout) {
  switch (layout) {
    case Layout::ct2_1_2: return 3;
    case Layout::ct2_1_4: return 4;
    case Layout::ct2_2: return 5;
    case Layout::ct2_3_0: case Layout::ct2_4: return 6;
  }
  // Reached only by a value that is none of the listed layouts; it is treated like the newest,
  // here and in revision().
  return 6;
}

// The revision decides which variables exist and what they are called, while binary_version()
// decides how they are encoded. write_transformer needs both, and compares the layout itself where
// the two 1.x layouts differ.
std::uint32_t revision(Layout layout) {
  switch (layout) {
    case Layout::ct2_1_2: case Layout::ct2_1_4: return 3;
    case Layout::ct2_2: return 4;
    case Layout::ct2_3_0: return 5;
    case Layout::ct2_4: return 7;
  }
  return 7;
}

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::ct2_1_2: return "ctranslate2_1_2";
    case Layout::ct2_1_4: return "ctranslate2_1_4";
    case Layout::ct2_2: return "ctranslate2_2";
    case Layout::ct2_3_0: return "ctranslate2_3_0";
    case Layout::ct2_4: return "ctranslate2_4";
  }
  return "unknown";
}

namespace {

// The variables of a model as a converter collects them before saving: float tensors
// (weights that can be quantized, other arrays) and attributes stored as they are.
class Collected {
 public:
  // Marks the tensor as one that save may turn into int8. Adding a name again replaces its earlier
  // value, here and in the functions below.
  void weight(const std::string& name, std::vector<std::uint32_t> shape, std::vector<float> v) {
    values_[name] = Value{std::move(shape), DType::f32, std::move(v), {}, true};
  }
  // For biases, normalization and position tables, which stay floats under all weight types; half
  // precision still applies to them.
  void array(const std::string& name, std::vector<std::uint32_t> shape, std::vector<float> v) {
    values_[name] = Value{std::move(shape), DType::f32, std::move(v), {}, false};
  }
  // Keeps the encoded bytes, so save writes them unchanged whatever the weight type. T must have
  // the width of `dtype`, which is not checked.
  template <typename T>
  void scalar(const std::string& name, DType dtype, T value) {
    std::vector<std::byte> raw;
    put(raw, value);
    values_[name] = Value{{}, dtype, {}, std::move(raw), false};
  }
  void flag(const std::string& name, bool value) { scalar<std::int8_t>(name, DType::i8, value ? 1 : 0); }
  // Text is a one-dimensional int8 array without a closing zero: "<unk>" has the shape {5}.
  void text(const std::string& name, const std::string& value) {
    std::vector<std::byte> raw;
    for (char c : value) raw.push_back(static_cast<std::byte>(c));
    values_[name] = Value{{static_cast<std::uint32_t>(value.size())}, DType::i8, {}, std::move(raw), false};
  }

  // Aliases duplicates, quantizes and writes in name order, as the converters' save does.
  void save(ModelWriter& w, Weights weights, bool round) const {
    // The map already iterates in name order, which the alias search needs. The pointers stay
    // valid because values_ is not changed during the save.
    std::vector<std::pair<std::string, const Value*>> sorted;
    for (const auto& [name, value] : values_) sorted.emplace_back(name, &value);
    // A duplicated tensor is kept under the alphabetically first of its names.
    std::map<std::string, std::string> aliases;
    // Looks for the earliest equal tensor for each one, starting from the first name. If A, B and
    // C are equal, B and C both point to A, so no alias leads to another alias. The equal zero
    // matrices of write_copy_model are merged in this way too.
    for (std::size_t i = sorted.size(); i-- > 0;) {
      const Value& v = *sorted[i].second;
      // Scalars keep their own entries even when equal; otherwise two flags that happen to be 0
      // would become one.
      if (v.shape.empty()) continue;
      for (std::size_t j = 0; j < i; ++j) {
        const Value& o = *sorted[j].second;
        // Compares the float values before quantization and requires exact equality, so tensors
        // are shared when they were made from the same numbers, not when they merely round to the
        // same codes.
        if (o.dtype == v.dtype && o.shape == v.shape && o.floats == v.floats && o.raw == v.raw) {
          aliases[sorted[i].first] = sorted[j].first;
          break;
        }
      }
    }
    const bool int8 = weights == Weights::int8 || weights == Weights::int8_f16;
    // Applies to floats that are not quantized. With int8_f16 the matrices become int8 and the
    // biases and other arrays half precision.
    const DType floats = (weights == Weights::f16 || weights == Weights::int8_f16) ? DType::f16 : DType::f32;
    // The writes are collected first because the scales made along the way are entries of their
    // own and have to take their place in the name order.
    std::map<std::string, std::function<void()>> out;  // writes in name order
    for (const auto& [name, value] : sorted) {
      if (aliases.count(name)) continue;
      const Value& v = *value;
      if (!v.raw.empty() || (v.floats.empty() && v.shape.empty())) {
        // The value is captured by reference, which holds because it lives in values_ and the
        // writes run before save returns. The name is copied with an initializer, since C++17 does
        // not let a lambda capture a structured binding directly.
        out[name] = [&w, name = name, &v] { w.add_raw(name, v.shape, v.dtype, v.raw); };
      } else if (v.shape.empty()) {
        out[name] = [&w, name = name, &v] { w.add(name, {}, v.floats); };  // float scalars stay float32
      } else if (v.quantizable && int8) {
        // All dimensions after the first are taken together as one row, so there is one scale for
        // each index of the first dimension.
        const std::uint32_t rows = v.shape[0], cols = static_cast<std::uint32_t>(v.floats.size() / rows);
        std::vector<std::byte> q;
        std::vector<float> scales;
        for (std::uint32_t r = 0; r < rows; ++r) {
          float amax = 0;
          for (std::uint32_t c = 0; c < cols; ++c) amax = std::max(amax, std::fabs(v.floats[r * cols + c]));
          // A row of zeros divides 127 by 127 and gets the scale 1.
          const float scale = 127.f / (amax == 0 ? 127.f : amax);
          scales.push_back(scale);
          for (std::uint32_t c = 0; c < cols; ++c) {
            const float x = v.floats[r * cols + c] * scale;
            // Without rounding the fraction is cut off towards zero: 63.5 becomes 63 instead of
            // 64, and -31.75 becomes -31. write_transformer asks for this only for ct2_1_2.
            q.push_back(static_cast<std::byte>(static_cast<std::int8_t>(round ? std::nearbyint(x) : std::trunc(x))));
          }
        }
        out[name] = [&w, name = name, shape = v.shape, q = std::move(q)] { w.add_raw(name, shape, DType::i8, q); };
        out[name + "_scale"] = [&w, name = name, scales = std::move(scales)] {
          w.add(name + "_scale", {static_cast<std::uint32_t>(scales.size())}, scales);
        };
      } else {
        out[name] = [&w, name = name, &v, floats] { w.add(name, v.shape, v.floats, floats); };
      }
    }
    for (const auto& [name, write] : out) write();
    for (const auto& [alias, target] : aliases) w.add_alias(alias, target);
  }

 private:
  // Attributes fill `raw` and tensors fill `floats`, never both; save tells them apart by which
  // one holds data.
  struct Value {
    std::vector<std::uint32_t> shape;
    DType dtype;
    std::vector<float> floats;
    std::vector<std::byte> raw;
    bool quantizable;
  };
  std::map<std::string, Value> values_;
};

// Tensors are built under the older name of the encoder table, and revision 4 and later get the
// numbered one. Other names pass through unchanged. The decoder table has the same name in all
// layouts.
std::string rename(const std::string& name, Layout layout) {
  const std::string table = "encoder/embeddings/weight";
  if (revision(layout) >= 4 && name == table) return "encoder/embeddings_0/weight";
  return name;
}

void write_vocabulary_file(const std::filesystem::path& dir, const std::string& name,
                           const std::vector<std::string>& tokens, bool json) {
  if (json) write_text(dir / (name + ".json"), nlohmann::json(tokens).dump(2));
  else write_vocabulary(dir / (name + ".txt"), tokens);
}

// Throwing keeps a test from running on a model that lacks the setting it asked for.
void invalid(const TransformerOptions& o, const std::string& what) {
  throw std::invalid_argument(std::string("the layout ") + layout_name(o.layout) + " cannot store " + what);
}

}  // namespace

// Options are checked before anything touches the disk, so a refused combination leaves no partial
// folder. After that come model.bin, config.json where the layout has one, and the vocabularies.
// An empty source or target list means a vocabulary for both sides.
void write_transformer(const std::filesystem::path& dir, const TransformerOptions& o, const TransformerWeights& weights,
                       const std::vector<std::string>& source, const std::vector<std::string>& target) {
  const Layout layout = o.layout;
  const std::uint32_t rev = revision(layout);
  auto activation = static_cast<std::int8_t>(o.activation);
  if (rev < 7) {
    // Before revision 7 value 1 was the one GELU, computed with the tanh approximation.
    if (o.activation == Activation::gelu || o.activation == Activation::gelu_sigmoid) invalid(o, "this GELU");
    if (rev < 4 && o.activation == Activation::swish) invalid(o, "swish");
  }
  // The layout has no field for these settings, so a value other than the one assumed on loading
  // would be lost without notice.
  if (layout == Layout::ct2_1_2 &&
      (!o.pre_norm || o.activation != Activation::relu || !o.scale_embeddings || o.add_source_bos ||
       o.add_source_eos || o.start != DecoderStart::bos))
    invalid(o, "these options (only num_heads is stored)");
  if (rev < 4 && o.start == DecoderStart::zero_embedding) invalid(o, "a decoder started from a zero embedding");

  Collected c;
  for (const auto& [name, tensor] : weights.tensors) {
    // The last part of the name decides: "decoder/projection/weight" is a matrix that may be
    // quantized, while "bias", "gamma", "beta" and "encodings" are plain arrays. A name without a
    // slash is taken whole, because npos + 1 wraps to 0.
    const auto leaf = name.substr(name.rfind('/') + 1);
    if (leaf == "weight") c.weight(rename(name, layout), tensor.first, tensor.second);
    else c.array(name, tensor.first, tensor.second);
  }
  const bool bos_start = o.start == DecoderStart::bos;
  const std::int16_t heads = static_cast<std::int16_t>(weights.heads);
  // Up to revision 4 most settings are global and hold for both stacks; from revision 5 on each
  // stack has its own. The head count also grows from one byte to two.
  if (rev < 5) {
    c.scalar<std::int8_t>("num_heads", DType::i8, static_cast<std::int8_t>(heads));
    if (layout != Layout::ct2_1_2) {
      c.flag("pre_norm", o.pre_norm);
      c.scalar<std::int8_t>("activation", DType::i8, activation);
      c.scalar<std::int16_t>("alignment_layer", DType::i16, -1);
      c.scalar<std::int16_t>("alignment_heads", DType::i16, 1);
      c.flag("with_relative_position", false);
      c.flag("with_source_bos", o.add_source_bos);
      c.flag("with_source_eos", o.add_source_eos);
      c.flag("with_target_bos", bos_start);
    }
    // The two middle layouts store the embedding scaling under different names; ct2_1_2 stores
    // nothing about it, which is why unscaled embeddings were refused above.
    if (layout == Layout::ct2_1_4) {
      c.flag("encoder/embeddings/multiply_by_sqrt_depth", o.scale_embeddings);
      c.flag("decoder/embeddings/multiply_by_sqrt_depth", o.scale_embeddings);
    }
    // This layout has no config.json, so the special tokens have to travel inside model.bin.
    if (layout == Layout::ct2_2) {
      c.scalar<std::int8_t>("embeddings_merge", DType::i8, 0);
      c.flag("layernorm_embedding", false);
      c.text("unk_token", "<unk>");
      c.text("bos_token", "<s>");
      c.text("eos_token", "</s>");
      c.flag("user_decoder_start_tokens", false);
      c.flag("encoder/scale_embeddings", o.scale_embeddings);
      c.flag("decoder/scale_embeddings", o.scale_embeddings);
      c.flag("decoder/start_from_zero_embedding", o.start == DecoderStart::zero_embedding);
    }
  } else {
    for (const std::string scope : {"encoder", "decoder"}) {
      c.scalar<std::int16_t>(scope + "/num_heads", DType::i16, heads);
      c.flag(scope + "/pre_norm", o.pre_norm);
      c.scalar<std::int8_t>(scope + "/activation", DType::i8, activation);
      c.flag(scope + "/scale_embeddings", o.scale_embeddings);
    }
    c.scalar<std::int8_t>("encoder/embeddings_merge", DType::i8, 0);
    c.scalar<std::int16_t>("decoder/alignment_layer", DType::i16, -1);
    c.scalar<std::int16_t>("decoder/alignment_heads", DType::i16, 1);
    c.flag("decoder/start_from_zero_embedding", o.start == DecoderStart::zero_embedding);
    if (rev >= 7) {
      c.flag("encoder/multi_query_attention", false);
      c.flag("decoder/alibi", false);
      c.flag("decoder/alibi_use_positive_positions", false);
      c.flag("decoder/scale_alibi", false);
    }
  }

  ModelWriter w(binary_version(layout), "TransformerSpec", rev);
  // The last argument asks for rounded int8 codes; for the oldest layout they are truncated.
  c.save(w, o.weights, layout != Layout::ct2_1_2);
  // Must come before the write, which does not create folders.
  std::filesystem::create_directories(dir);
  w.write(dir / "model.bin");

  // Older versions keep these settings in model.bin. A decoder that starts from a zero embedding
  // gets "</s>" as its start token here, and the flag in model.bin tells the difference.
  if (binary_version(layout) >= 6) {
    nlohmann::json config = {{"unk_token", "<unk>"},
                             {"bos_token", "<s>"},
                             {"eos_token", "</s>"},
                             {"decoder_start_token", bos_start ? "<s>" : "</s>"},
                             {"add_source_bos", o.add_source_bos},
                             {"add_source_eos", o.add_source_eos}};
    if (rev >= 7) {
      config["layer_norm_epsilon"] = nullptr;
      config["multi_query_attention"] = false;
    }
    write_text(dir / "config.json", config.dump(2) + "\n");
  }
  const bool json = rev >= 7;
  // One list is enough if either side is missing, or if both are equal and the revision knows a
  // shared file. Before revision 4 two files are written even when their content is the same.
  if (source.empty() || target.empty() || (source == target && rev >= 4)) {
    auto vocabulary = source.empty() ? o.vocabulary : source;
    // Appended at the end, so the ids of the given tokens stay what they were. Separate lists, in
    // the branch below, are written exactly as given.
    if (std::find(vocabulary.begin(), vocabulary.end(), "<unk>") == vocabulary.end()) vocabulary.push_back("<unk>");
    if (rev >= 4) {
      write_vocabulary_file(dir, "shared_vocabulary", vocabulary, json);
    } else {
      write_vocabulary_file(dir, "source_vocabulary", vocabulary, json);
      write_vocabulary_file(dir, "target_vocabulary", vocabulary, json);
    }
  } else {
    write_vocabulary_file(dir, "source_vocabulary", source, json);
    write_vocabulary_file(dir, "target_vocabulary", target, json);
  }
}

// The tensors depend on the seed and on the order of the draws, so moving a call that draws
// numbers changes everything after it. The layout and the weight type do not affect the draws,
// which lets tests compare the same model in different encodings. The numbers may differ between
// standard libraries, whose normal distributions are not fixed by the standard.
void write_random_transformer(const std::filesystem::path& dir, const TransformerOptions& o) {
  std::mt19937 rng(o.seed);
  std::normal_distribution<float> normal(0.f, 1.f);
  auto vocabulary = o.vocabulary;
  // Done before the tables are sized, so that "<unk>" gets a row: 11 tokens give v = 12.
  if (std::find(vocabulary.begin(), vocabulary.end(), "<unk>") == vocabulary.end()) vocabulary.push_back("<unk>");
  const std::uint32_t d = o.depth, ff = o.ffn, v = static_cast<std::uint32_t>(vocabulary.size());
  auto random = [&](std::size_t n, float scale) {
    std::vector<float> out(n);
    for (auto& x : out) x = normal(rng) * scale;
    return out;
  };
  TransformerWeights weights;
  weights.heads = o.heads;
  auto& t = weights.tensors;
  auto linear = [&](const std::string& scope, std::uint32_t out, std::uint32_t in) {
    // Dividing by the square root of the input size keeps outputs near unit size for inputs near
    // unit size, so values neither grow nor vanish from layer to layer; 16 inputs give the factor
    // 0.25.
    t[scope + "/weight"] = {{out, in}, random(std::size_t{out} * in, 1.f / std::sqrt(static_cast<float>(in)))};
    t[scope + "/bias"] = {{out}, random(out, 0.1f)};
  };
  auto norm = [&](const std::string& scope) {
    auto gamma = random(d, 0.1f);
    // Gains lie around 1 and offsets around 0, close to a plain normalization but different enough
    // that a gain or offset that is ignored shows in the results.
    for (auto& g : gamma) g += 1.f;
    t[scope + "/gamma"] = {{d}, gamma};
    t[scope + "/beta"] = {{d}, random(d, 0.1f)};
  };
  // Embeddings reach the first layer with values of about unit size, scaled or not, and
  // give logits of about unit size as a tied projection.
  const float embedding_scale = o.scale_embeddings ? 1.f / std::sqrt(static_cast<float>(d)) : 1.f;
  // Drawn once and used for up to three tensors. Their equality is what makes save store one
  // matrix and alias the others.
  const auto target_embeddings = random(std::size_t{v} * d, embedding_scale);
  auto stack = [&](const std::string& scope, std::size_t layers, bool decoder) {
    t[scope + "/embeddings/weight"] = {
        {v, d}, decoder || o.shared_embeddings ? target_embeddings : random(std::size_t{v} * d, embedding_scale)};
    // Room for 64 positions, more than the 12 decoding steps and short sentences of the model
    // tests need.
    if (o.stored_positions) t[scope + "/position_encodings/encodings"] = {{64, d}, random(64 * d, 0.5f)};
    for (std::size_t i = 0; i < layers; ++i) {
      const auto l = scope + "/layer_" + std::to_string(i);
      norm(l + "/self_attention/layer_norm");
      // Self-attention holds queries, keys and values in one matrix, hence 3 × d outputs. In the
      // decoder's attention over the source, the queries have a matrix of their own and keys and
      // values share one of 2 × d.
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
    // Post-norm models normalize after each sublayer and have no final normalization, so none is
    // stored for them.
    if (o.pre_norm) norm(scope + "/layer_norm");
  };
  stack("encoder", o.encoder_layers, false);
  stack("decoder", o.decoder_layers, true);
  t["decoder/projection/weight"] = {
      {v, d}, o.tied_projection ? target_embeddings
                                : random(std::size_t{v} * d, 1.f / std::sqrt(static_cast<float>(d)))};
  t["decoder/projection/bias"] = {{v}, random(v, 0.1f)};
  // Passes on the extended list, so that the vocabulary file has as many tokens as the tables have
  // rows.
  auto with_unk = o;
  with_unk.vocabulary = vocabulary;
  write_transformer(dir, with_unk, weights);
}

// Builds a model whose output repeats its source, by setting weights by hand. At step p the
// decoder attends to source position p, reads the token there, writes it to a separate part of its
// state, and the projection turns that part into the score of the same token. The self-attention
// and feed-forward matrices are zero and take no part.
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
  // beta makes the matching position win the attention softmax by a wide margin, and gamma does
  // the same for the copied token in the output.
  const float beta = 50.f, gamma = 20.f;

  TransformerWeights w;
  w.heads = 1;
  auto& t = w.tensors;
  auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.f); };
  // A layer of zeros adds nothing to the residual sum, so the one-hot parts pass through it.
  auto zero_linear = [&](const std::string& scope, std::uint32_t out, std::uint32_t in) {
    t[scope + "/weight"] = {{out, in}, zeros(std::size_t{out} * in)};
    t[scope + "/bias"] = {{out}, zeros(out)};
  };
  auto norm = [&](const std::string& scope) {
    t[scope + "/gamma"] = {{d}, std::vector<float>(d, 1.f)};
    t[scope + "/beta"] = {{d}, zeros(d)};
  };
  std::vector<float> embeddings(std::size_t{v} * d, 0.f), table(std::size_t{positions} * d, 0.f);
  // Row i has its 1 in column i, and position p has it in column pos + p, so token and position
  // can be added together and still be read apart.
  for (std::uint32_t i = 0; i < v; ++i) embeddings[i * d + i] = 1.f;
  for (std::uint32_t p = 0; p < positions; ++p) table[p * d + pos + p] = 1.f;

  for (const std::string scope : {"encoder", "decoder"}) {
    const bool decoder = scope == "decoder";
    t[scope + "/embeddings/weight"] = {{v, d}, embeddings};
    t[scope + "/position_encodings/encodings"] = {{positions, d}, table};
    const auto l = scope + "/layer_0";
    norm(l + "/self_attention/layer_norm");
    zero_linear(l + "/self_attention/linear_0", 3 * d, d);
    zero_linear(l + "/self_attention/linear_1", d, d);
    if (decoder) {
      norm(l + "/attention/layer_norm");
      // Weights are stored with a row for each output, so entry [row * d + column] leads from
      // input `column` to output `row`. In kv the first d rows make the keys and the next d rows
      // the values.
      std::vector<float> q(std::size_t{d} * d, 0.f), kv(std::size_t{2} * d * d, 0.f), out(std::size_t{d} * d, 0.f);
      for (std::uint32_t p = 0; p < positions; ++p) {
        q[(pos + p) * d + pos + p] = beta;  // queries: the decoder position
        kv[(pos + p) * d + pos + p] = 1.f;  // keys: the encoder position
      }
      for (std::uint32_t i = 0; i < v; ++i) {
        // Followed for token 3: its 1 in column 3 of the encoder state becomes value 3, `out`
        // moves that to column copy + 3, and row 3 of the projection reads it from there.
        kv[(d + i) * d + i] = 1.f;      // values: the encoder token
        out[(copy + i) * d + i] = 1.f;  // written to the copied-token part
      }
      t[l + "/attention/linear_0/weight"] = {{d, d}, q};
      t[l + "/attention/linear_0/bias"] = {{d}, zeros(d)};
      t[l + "/attention/linear_1/weight"] = {{2 * d, d}, kv};
      t[l + "/attention/linear_1/bias"] = {{2 * d}, zeros(2 * d)};
      t[l + "/attention/linear_2/weight"] = {{d, d}, out};
      t[l + "/attention/linear_2/bias"] = {{d}, zeros(d)};
    }
    norm(l + "/ffn/layer_norm");
    zero_linear(l + "/ffn/linear_0", ff, d);
    zero_linear(l + "/ffn/linear_1", d, ff);
  }
  // The end token is unlikely unless it is copied, so that no hypothesis ends early.
  std::vector<float> projection(std::size_t{v} * d, 0.f), bias(v, 0.f);
  for (std::uint32_t i = 0; i < v; ++i) projection[i * d + copy + i] = gamma;
  // For a copied part of 1 the end token scores 30 - 10 = 20, like the other tokens with 20. When
  // it is not copied it scores -10, below the 0 of other tokens that are not copied.
  projection[2 * d + copy + 2] = 1.5f * gamma;
  bias[2] = -0.5f * gamma;
  t["decoder/projection/weight"] = {{v, d}, projection};
  t["decoder/projection/bias"] = {{v}, bias};

  TransformerOptions o;
  // Versions 6 and up take the newest layout, 5 takes ct2_2, and anything lower takes ct2_1_4,
  // which writes version 4.
  o.layout = binary_version >= 6 ? Layout::ct2_4 : binary_version == 5 ? Layout::ct2_2 : Layout::ct2_1_4;
  o.weights = weights;
  o.pre_norm = pre_norm;
  // Scaling would multiply the token part but not the position table, and the two are meant to
  // have the same size.
  o.scale_embeddings = false;
  // The source then ends with "</s>", and copying that token is what ends the output at the right
  // length.
  o.add_source_eos = true;
  o.vocabulary = vocab;
  write_transformer(dir, o, w);
}

// The generator is static and seeded once from the system, so folders made in one run get
// different names, and runs side by side are very unlikely to meet.
TempDir::TempDir() {
  static std::mt19937_64 rng{std::random_device{}()};
  path_ = std::filesystem::temp_directory_path() / ("nmt-test-" + std::to_string(rng()));
  std::filesystem::create_directories(path_);
}

// The error code version does not throw on a failed removal, which would end the program if it
// happened in a destructor. A folder the test has already deleted is no error.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nmt::testing
