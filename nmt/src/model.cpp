/*
 * Turns a model folder into a Model the translator can run, and throws an Error for whatever this
 * runtime cannot compute. load_model checks the processor and the folder, has the weights packed
 * for the chosen int8 kernel as they are read, and hands them to build_model. There a Builder
 * files the variables under one naming scheme, refuses unsupported features, reads the settings
 * and then assembles encoder, decoder and projection from checked matrices and vectors. The order
 * in Builder::build matters: the int8 flag, the rounding mode and the epsilon are shared state
 * that later steps read. Vocabularies come last, because their sizes are checked against the
 * finished embedding tables.
 */
#include "model.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "file_io.hpp"
#include "nmt/translator.hpp"

namespace nmt {
namespace {

// Compared with the architecture revision of the file, which is separate from the binary version
// that read_config looks at.
constexpr std::uint32_t kMaxFormatRevision = 7;

// Widens a float16 exactly by moving its bits: the exponent bias goes from 15 to 127 and the 10
// mantissa bits move up to the top of 23. For example 0x3c00 has exponent 15, which becomes 127,
// giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalize
      // Starts at the exponent of the smallest normal half, 2^-14, and lowers it once per shift
      // until the leading one reaches bit 10. The loop ends because mant is not zero here. For
      // mant = 1 it takes ten shifts: exp goes from 113 to 103, which is 2^-24.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400u)) {
        mant <<= 1;
        --exp;
      }
      // The leading one is implied in a normal float32, so it must not spill into the exponent
      // field.
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // Infinities and NaN: the mantissa is carried over, so zero stays an infinity and anything
    // else stays a NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Cannot leave the float32 range: exponents 1 to 30 become 113 to 142.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A bfloat16 is the upper half of a float32, so the shift is exact: 0x3f80 becomes 0x3f800000,
// which is 1.0.
float bf16_to_float(std::uint16_t h) {
  const std::uint32_t bits = std::uint32_t{h} << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The types whose values need no scale to be read as real numbers; i8, i16 and i32 are left out.
bool is_float_type(DType t) { return t == DType::f32 || t == DType::f16 || t == DType::bf16; }

// The values of a variable in the order of the file (a matrix packed as it was read, row
// after row).
std::vector<float> to_float(const Variable& v) {
  const auto n = static_cast<std::size_t>(v.size());
  std::vector<float> out(n);
  // Panels interleave the rows for the matrix product, so each row is gathered back into its place
  // in the plain order.
  if (v.packing == Packing::float_panels) {
    const kernels::FloatWeights w{v.data<float>(), v.dim(0), v.dim(1)};
    for (std::int64_t r = 0; r < w.rows; ++r) w.copy_row(r, out.data() + r * w.cols);
    return out;
  }
  // The remaining packings hold int8 values. They come out as the raw integers, without their row
  // scales, just like the unpacked integer types below.
  if (v.packing != Packing::none) {
    const kernels::Int8Weights w{int8_layout_of(v.packing), v.data<std::int8_t>(), v.dim(0), v.dim(1)};
    for (std::int64_t r = 0; r < w.rows; ++r)
      for (std::int64_t c = 0; c < w.cols; ++c) out[static_cast<std::size_t>(r * w.cols + c)] = w.at(r, c);
    return out;
  }
  // Integers are converted as they are; applying a scale is up to the caller. An i32 beyond 2^24
  // may be rounded, since a float has 24 significant bits.
  switch (v.dtype) {
    case DType::f32: std::memcpy(out.data(), v.bytes.data(), n * 4); break;
    case DType::f16: for (std::size_t i = 0; i < n; ++i) out[i] = half_to_float(v.data<std::uint16_t>()[i]); break;
    case DType::bf16: for (std::size_t i = 0; i < n; ++i) out[i] = bf16_to_float(v.data<std::uint16_t>()[i]); break;
    case DType::i8: for (std::size_t i = 0; i < n; ++i) out[i] = v.data<std::int8_t>()[i]; break;
    case DType::i16: for (std::size_t i = 0; i < n; ++i) out[i] = v.data<std::int16_t>()[i]; break;
    case DType::i32: for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v.data<std::int32_t>()[i]); break;
  }
  return out;
}

// Accepts any type and goes through float, so flags, counts and factors are read alike. The name
// serves only the error text.
double scalar_value(const Variable& v, const std::string& name) {
  if (v.size() != 1) throw Error("unsupported model: attribute " + name + " is not a single value");
  return to_float(v)[0];
}

// A scalar as the file holds it: whole numbers in full, others as the shortest float text
// ("nan", "inf", "1e+20", "2.5").
std::string number_text(double x) {
  // The bound of 1e15 keeps the conversion well inside the range of int64; larger whole numbers
  // take the float path below.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<std::int64_t>(x));
  // 32 characters hold the shortest text of any float, so the error code of to_chars needs no
  // test. The cast back to float matters: 0.1f widened to double would otherwise print as
  // 0.10000000149011612.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, static_cast<float>(x)).ptr;
  return std::string(text, end);
}

// A scalar that counts or sizes something. It is checked as a float, so that no value
// the file holds reaches an integer conversion out of range.
double whole_scalar(const Variable& v, const std::string& name) {
  const double x = scalar_value(v, name);
  // Infinity equals its own floor, so the finite test is needed beside the whole-number test.
  if (!std::isfinite(x) || x != std::floor(x))
    throw Error("unsupported model: " + name + " is " + number_text(x) + ", not a whole number");
  return x;
}

// The first value of a variable that is NaN or infinite, as text: "nan", "inf" or "-inf".
std::string first_non_finite(const Variable& v) {
  // Converts the whole variable, which is acceptable because check_finite calls this only to word
  // a refusal. NaN is spelled out here so that its sign bit does not reach the text.
  for (const float x : to_float(v))
    if (!std::isfinite(x)) return std::isnan(x) ? "nan" : number_text(x);
  return "";
}

// Changes the first occurrence and leaves the string alone when there is none, so the rules of
// map_v1_name can be applied to every name.
void replace_first(std::string& s, const std::string& from, const std::string& to) {
  const auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

// Revision 1 stored the variable names of OpenNMT-tf.
std::string map_v1_name(std::string name) {
  // The rules run in sequence on the result of the one before. For example
  // transformer/decoder/layer_0/masked_multi_head/conv1d/kernel:0 ends as
  // decoder/layer_0/self_attention/linear_0/weight.
  replace_first(name, "transformer/", "");
  replace_first(name, ":0", "");
  replace_first(name, "w_embs", "embeddings/weight");
  replace_first(name, "kernel", "weight");
  replace_first(name, "LayerNorm", "layer_norm");
  replace_first(name, "dense", "projection");
  // Numbered layers must go before the bare name: the next rule alone would turn conv1d_1 into
  // linear_0_1.
  replace_first(name, "conv1d_", "linear_");
  replace_first(name, "conv1d", "linear_0");
  // The encoder has one kind of attention, so its multi_head is self-attention; in the decoder the
  // plain name means attention over the encoder output.
  if (name.find("encoder") != std::string::npos) {
    replace_first(name, "multi_head", "self_attention");
  } else {
    // The masked name contains the plain one, so it must be replaced first, or it would become
    // masked_attention.
    replace_first(name, "masked_multi_head", "self_attention");
    replace_first(name, "multi_head", "attention");
  }
  return name;
}

// The size test comes first because the subtraction is unsigned and would wrap for a suffix longer
// than the string.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Builds one Model from one file. The constructor indexes the variables, build() checks and
// converts them, and special() hands over the tokens found on the way. Lookups that fail throw an
// Error naming the variable, so a model is either complete or not returned at all.
class Builder {
 public:
  // Takes the file by value so that its variables can be moved out without copying the weights.
  Builder(ModelFile file, const std::optional<std::string>& config_json, kernels::Int8Kernel int8_kernel)
      : int8_kernel_(int8_kernel),
        version_(file.binary_version),
        revision_(file.architecture_revision),
        architecture_(file.architecture) {
    // An empty architecture name is let through as well.
    if (architecture_ != "TransformerSpec" && architecture_ != "TransformerBase" && architecture_ != "TransformerBig" && !architecture_.empty())
      throw Error("unsupported model: architecture \"" + architecture_ + "\" (only Transformer models are supported)");
    if (revision_ < 1 || revision_ > kMaxFormatRevision)
      throw Error("unsupported model: architecture revision " + std::to_string(revision_) +
                  " (revisions 1 to " + std::to_string(kMaxFormatRevision) + " are supported)");
    // Names are remembered by the address of the variable, so an error can quote the file's own
    // name even after mapping or aliasing. Keys must be unique after the mapping, since a second
    // one would be dropped silently by emplace.
    for (auto& [name, owned] : file.variables) {
      std::shared_ptr<Variable> var = std::move(owned);
      stored_names_.emplace(var.get(), name);
      auto key = revision_ == 1 ? map_v1_name(name) : name;
      if (!vars_.emplace(std::move(key), var).second)
        throw Error("model.bin is damaged: two variables have the same name");
    }
    // Runs once all variables are filed, because targets are looked up among them. The scale is
    // aliased along with its weight, since matrix() looks for it under the requested name plus
    // _scale.
    for (const auto& [alias, target] : file.aliases) {
      alias_to(alias, target);
      alias_to(alias + "_scale", target + "_scale");
    }
    // A missing config.json is accepted at this point; read_config insists on it from binary
    // version 6 on.
    if (config_json) {
      config_ = parse_json_file(*config_json, "config.json");
      if (!config_.is_object()) throw Error("config.json does not hold a JSON object");
    }
  }

  // Steps depend on those before them: matrix() reads int8_ and round_, and layer_norm() reads
  // epsilon_, so all three must be set before the first stack is built.
  std::shared_ptr<Model> build() {
    auto model = std::make_shared<Model>();
    model->binary_version = version_;
    // Tells whether quantization rounds half to even or truncates; it is kept in the model and
    // used here for weights quantized at load, so that both follow the file's version.
    model->round_before_cast = version_ >= 5;
    round_ = model->round_before_cast;
    // Comes before any conversion, so that an unsupported feature is named instead of showing up
    // as an odd shape or a missing variable.
    reject_unsupported();

    // A single integer weight makes the whole model int8: matrix() then also quantizes the weights
    // stored as floats or int16.
    for (const auto& [name, var] : vars_)
      if (ends_with(name, "weight") && (var->dtype == DType::i8 || var->dtype == DType::i16)) int8_ = true;
    model->int8 = int8_;
    model->int8_kernel = int8_kernel_;

    read_config(*model);
    epsilon_ = model->layer_norm_epsilon;
    model->encoder = stack("encoder", false);
    model->decoder = stack("decoder", true);
    // Cross-attention is built with input matrices of the decoder's width, yet they are applied to
    // the encoder's output.
    if (model->encoder.depth() != model->decoder.depth())
      throw Error("unsupported model: the encoder and decoder widths differ");
    // The -1 leaves the number of outputs open here; build_model compares it with the decoder's
    // embedding rows once the vocabularies are known.
    model->projection = linear("decoder/projection", -1, model->decoder.depth());
    model->start_from_zero_embedding = flag("decoder/start_from_zero_embedding", false);
    return model;
  }

  // Filled in by read_config, so it holds the model's tokens only after build().
  const SpecialTokens& special() const { return special_; }

 private:
  // Makes both names share one Variable object, which lets matrix() recognize tied weights. A
  // target that is not there is skipped, as happens for the _scale of a float weight, and a name
  // already filed keeps its variable.
  void alias_to(const std::string& alias, const std::string& target) {
    auto key = revision_ == 1 ? map_v1_name(alias) : alias;
    auto it = vars_.find(revision_ == 1 ? map_v1_name(target) : target);
    if (it != vars_.end()) vars_.emplace(std::move(key), it->second);
  }

  // Null when the name is absent. The pointer is borrowed from vars_ and is not meant to outlive
  // it.
  const Variable* find(const std::string& name) const {
    const auto it = vars_.find(name);
    return it == vars_.end() ? nullptr : it->second.get();
  }
  // Shares ownership, so that a matrix can use the variable's memory after the builder is gone.
  // The name must exist, as at() would throw an exception other than Error.
  std::shared_ptr<const Variable> shared(const std::string& name) const { return vars_.at(name); }
  const Variable& get(const std::string& name) const {
    const auto* v = find(name);
    if (!v) throw Error("unsupported model: variable " + name + " is missing");
    return *v;
  }
  // Refuses a variable that holds NaN or an infinity (the reader marks them), naming it as
  // the file does, whatever alias or name of an older layout it was found by.
  void check_finite(const Variable& v) const {
    if (v.non_finite)
      throw Error("unsupported model: variable " + stored_names_.at(&v) + " holds " + first_non_finite(v) +
                  ", not a finite number");
  }
  // The map is sorted, so if any name begins with the prefix, lower_bound lands on one. The slash
  // keeps layer_1 from being found through layer_10.
  bool has_scope(const std::string& scope) const {
    const auto prefix = scope + "/";
    const auto it = vars_.lower_bound(prefix);
    return it != vars_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }

  // Attributes of a scope. Before revision 5 a few were stored once for the whole model,
  // at the top level, and both scopes read them from there.
  const Variable* attribute(const std::string& scope, const std::string& name) const {
    // A value in the scope itself wins, whatever the revision.
    if (const auto* v = find(scope + "/" + name)) return v;
    static const char* const kTopLevel[] = {"num_heads", "pre_norm", "activation", "embeddings_merge",
                                            "alignment_layer", "alignment_heads"};
    // Limited to the listed names, so that no other missing attribute is picked up from the top
    // level by accident.
    if (revision_ < 5)
      for (const char* shared : kTopLevel)
        if (name == shared) return find(name);
    return nullptr;
  }
  // Any value but zero counts as set. The fallback applies to a missing variable, not to a
  // malformed one, which throws.
  bool flag(const std::string& name, bool fallback) const {
    const auto* v = find(name);
    return v ? scalar_value(*v, name) != 0 : fallback;
  }
  // The text is the variable's bytes taken whole, with its length from the byte count and no
  // terminator expected.
  std::string string_attribute(const std::string& name, const std::string& fallback) const {
    const auto* v = find(name);
    if (!v) return fallback;
    if (v->dtype != DType::i8 || v->shape.size() > 1) throw Error("unsupported model: attribute " + name + " is not a text");
    return std::string(reinterpret_cast<const char*>(v->bytes.data()), v->bytes.size());
  }

  // Refuses what this runtime cannot compute, naming it. Layers are recognized by the
  // scope names the converters give them; flags are read by their value, so a flag that
  // is stored but off is an ordinary model.
  void reject_unsupported() const {
    struct Part {
      const char* name;
      const char* what;
    };
    static const Part kLayers[] = {
        {"relative_position_keys", "relative position representations"},
        {"relative_position_values", "relative position representations"},
        {"relative_asymmetric_position_keys", "relative position representations"},
        {"relative_attention_bias", "relative attention bias"},
        {"rotary_dim", "rotary position embeddings"},
        {"q_norm", "query normalization"},
        {"k_norm", "key normalization"},
        {"v_norm", "value normalization"},
        {"queries_scale", "scaled queries"},
        {"memory_kv", "merged encoder attention"},
        {"project_in", "input projection"},
        {"project_out", "output projection"},
        {"embeddings_1", "several source features"},
        {"shared_layer_norm", "parallel residual layers"},
        {"input_layer_norm", "parallel residual or pre/post layer normalization"},
        {"post_attention_layer_norm", "parallel residual or pre/post layer normalization"},
        {"pre_feedforward_layer_norm", "pre/post layer normalization"},
        {"post_feedforward_layer_norm", "pre/post layer normalization"},
        {"external_pre_encoder_attention_layer_norm", "external encoder attention normalization"},
        {"external_post_encoder_attention_layer_norm", "external encoder attention normalization"},
        {"linear_0_noact", "gated feed-forward layers"},
        {"scale_outputs", "scaled outputs"},
        {"weight_zero", "weights quantized with zero points"},
    };
    // Compares whole path components, not substrings: embeddings_1 is refused while embeddings_10
    // would not match it. For "a/b" the parts are [0, 1) and [2, 3); begin then becomes 4, past
    // the size of 3, and the loop ends.
    for (const auto& [name, var] : vars_) {
      std::size_t begin = 0;
      while (begin <= name.size()) {
        const auto end = std::min(name.find('/', begin), name.size());
        const auto part = std::string_view(name).substr(begin, end - begin);
        for (const auto& layer : kLayers)
          if (part == layer.name)
            throw Error("unsupported model: " + name + " (" + layer.what + " are not supported)");
        begin = end + 1;
      }
    }
    // Flags and settings that ask for something when on (anywhere: at the top level before
    // revision 5, in a scope after).
    static const Part kFlags[] = {
        {"with_relative_position", "relative position representations"},
        {"alibi", "attention with linear biases"},
        {"multi_query_attention", "multi-query attention"},
        {"sliding_window", "sliding window attention"},
        {"final_logit_softcapping", "logit soft-capping"},
        {"parallel_residual", "parallel residual layers"},
    };
    // Tries the bare name and both scopes for each flag, regardless of the revision. A flag that
    // is not a single value is refused by scalar_value.
    for (const auto& flag : kFlags)
      for (const std::string prefix : {"", "encoder/", "decoder/"})
        if (const auto* v = find(prefix + flag.name); v && scalar_value(*v, prefix + flag.name) != 0)
          throw Error(std::string("unsupported model: ") + prefix + flag.name + " is set (" + flag.what +
                      " are not supported)");
    for (const auto& [name, var] : vars_) {
      // Looks at the last path component only, at any depth. A scalar of exactly 1 changes nothing
      // when multiplied in, so such a model is accepted.
      const auto slash = name.rfind('/');
      if (name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "layer_scalar") == 0 &&
          scalar_value(*var, name) != 1)
        throw Error("unsupported model: " + name + " is set (layer scalars are not supported)");
    }
    // A null setting counts as not given, in the same way as a missing key.
    if (config_.is_object()) {
      if (config_.contains("multi_query_attention") && !config_["multi_query_attention"].is_null()) {
        const auto& v = config_["multi_query_attention"];
        if (!v.is_boolean()) throw Error("config.json: \"multi_query_attention\" is not true or false");
        if (v.get<bool>()) throw Error("unsupported model: config.json sets multi_query_attention (multi-query attention is not supported)");
      }
      if (config_.contains("quantization_type") && !config_["quantization_type"].is_null() &&
          config_["quantization_type"] != 0)
        throw Error("unsupported model: quantization type " + config_["quantization_type"].dump());
    }
  }

  // A missing key is an error even where null is allowed. is_null is written only when the value
  // is null, so the caller must start it as false.
  std::string config_string(const char* key, bool allow_null, bool* is_null = nullptr) const {
    if (!config_.contains(key)) throw Error(std::string("config.json has no \"") + key + "\"");
    const auto& v = config_[key];
    if (v.is_null() && allow_null) {
      if (is_null) *is_null = true;
      return {};
    }
    if (!v.is_string()) throw Error(std::string("config.json: \"") + key + "\" is not a string");
    return v.get<std::string>();
  }
  // A missing key means off, but a null or a number is refused rather than interpreted.
  bool config_flag(const char* key) const {
    if (!config_.contains(key)) return false;
    const auto& v = config_[key];
    if (!v.is_boolean()) throw Error(std::string("config.json: \"") + key + "\" is not true or false");
    return v.get<bool>();
  }

  // Takes the special tokens and the start and end rules from config.json for binary version 6 and
  // up, and from variables of the model file with defaults before that.
  void read_config(Model& model) {
    SpecialTokens special;
    bool start_is_null = false;
    if (version_ >= 6) {
      if (!config_.is_object()) throw Error("config.json is missing");
      special.unk = config_string("unk_token", false);
      special.bos = config_string("bos_token", false);
      special.eos = config_string("eos_token", false);
      model.decoder_start_token = config_string("decoder_start_token", true, &start_is_null);
      model.add_source_bos = config_flag("add_source_bos");
      model.add_source_eos = config_flag("add_source_eos");
    } else {
      special.unk = string_attribute("unk_token", "<unk>");
      special.bos = string_attribute("bos_token", "<s>");
      special.eos = string_attribute("eos_token", "</s>");
      model.add_source_bos = flag("with_source_bos", false);
      model.add_source_eos = flag("with_source_eos", false);
      // Models that expect the user to supply start tokens are treated like a null
      // decoder_start_token, so one refusal below covers both formats.
      if (flag("user_decoder_start_tokens", false))
        start_is_null = true;
      else
        model.decoder_start_token = flag("with_target_bos", true) ? special.bos : special.eos;
    }
    if (start_is_null)
      throw Error("unsupported model: it has no decoder start token (a target prefix would be needed)");
    // Read from config.json whatever the binary version. When it is absent, the model's epsilon
    // stays unset and layer_norm() picks a default.
    if (config_.is_object() && config_.contains("layer_norm_epsilon") && !config_["layer_norm_epsilon"].is_null()) {
      const auto& value = config_["layer_norm_epsilon"];
      if (!value.is_number()) throw Error("config.json: \"layer_norm_epsilon\" is not a number");
      // Anything else normalizes every layer into garbage or NaN.
      const double epsilon = value.get<double>();
      // The negated comparisons also refuse NaN. The upper bound is tested before the cast, which
      // is undefined for a double out of float range, and the last test catches values such as
      // 1e-60 that become zero as a float.
      if (!(epsilon > 0) || epsilon > std::numeric_limits<float>::max() || !(static_cast<float>(epsilon) > 0))
        throw Error("config.json: \"layer_norm_epsilon\" is not a positive number that fits a float: " + value.dump());
      model.layer_norm_epsilon = static_cast<float>(epsilon);
    }
    special_ = special;
  }

  // Converts a weight into the form the products use. Float models get panels and int8 models get
  // packed int8 values with one scale per row; either is used in place when the read already
  // packed it that way, and is otherwise unpacked, converted and packed again.
  std::shared_ptr<const Matrix> matrix(const std::string& name) {
    const Variable& v = get(name);
    // Keyed by the variable rather than the name, so embeddings tied to the projection through an
    // alias are converted once and share one Matrix.
    if (const auto it = converted_.find(&v); it != converted_.end()) return it->second;
    // Refusing empty dimensions also lets an empty `values` further down mean that the matrix is
    // already finished.
    if (v.shape.size() != 2 || v.shape[0] == 0 || v.shape[1] == 0)
      throw Error("unsupported model: variable " + name + " is not a matrix");
    check_finite(v);
    auto m = std::make_shared<Matrix>();
    m->rows = v.shape[0];
    m->cols = v.shape[1];
    // Every matrix of an int8 model is multiplied in int8, with sums exact only up to a depth.
    if (int8_ && m->cols > kernels::kInt8MaxDepth)
      throw Error("unsupported model: variable " + name + " has " + std::to_string(m->cols) +
                  " columns, more than the " + std::to_string(kernels::kInt8MaxDepth) +
                  " whose int8 products add up exactly in 32 bits");
    const auto scale_name = name + "_scale";
    std::vector<float> values;  // float weights when they are needed as such
    if (v.dtype == DType::i8) {
      // Int8 weights are meaningless without their scales, so these are required here, whereas for
      // int16 they are optional.
      const Variable& scale = get(scale_name);
      if (!is_float_type(scale.dtype) || scale.size() != m->rows)
        throw Error("unsupported model: " + scale_name + " does not hold one scale per row");
      check_finite(scale);
      auto scales = to_float(scale);
      if (int8_) {
        m->scales = std::move(scales);
        // Must be set before pack_int8, which reads the layout from the matrix.
        m->q_layout = cpu::layout_of(int8_kernel_);
        if (v.packing != Packing::none && int8_layout_of(v.packing) == m->q_layout) {
          // Packed for the kernel as it was read: used where it lies.
          m->source = shared(name);
          // Points into the variable's bytes, which m->source keeps alive; the pointer must not be
          // used without it.
          m->q_in_place = v.data<std::int8_t>();
        } else {
          // Reached when the values are unpacked or were packed for another kernel's layout.
          pack_int8(*m, int8_rows(v));
        }
      } else {
        values = to_float(v);
        for (std::int64_t i = 0; i < m->rows; ++i) {
          const float r = 1.f / scales[i];
          for (std::int64_t j = 0; j < m->cols; ++j) values[i * m->cols + j] *= r;
        }
      }
    } else if (v.dtype == DType::i16) {
      float scale = 1000.f;  // the fixed scale of int16 models saved without one
      // A stored scale replaces the default and covers the whole matrix, unlike the per-row scales
      // of int8.
      if (const auto* s = find(scale_name)) {
        if (!is_float_type(s->dtype) || s->size() != 1) throw Error("unsupported model: " + scale_name + " is not one scale");
        check_finite(*s);
        scale = to_float(*s)[0];
      }
      values = to_float(v);
      // Stored values are the weights times the scale, so 2500 at scale 1000 comes back as about
      // 2.5. As int16 weights make the model int8, the result is quantized anew below.
      const float r = 1.f / scale;
      for (auto& x : values) x *= r;
    } else if (v.dtype == DType::f32 && !int8_ && v.packing == Packing::float_panels) {
      // Packed in panels as it was read: used where it lies.
      m->source = shared(name);
      // Borrowed from the variable held by m->source. An int8 model cannot take this path: its
      // float panels are unpacked by the next branch and quantized.
      m->f_in_place = v.data<float>();
    } else if (is_float_type(v.dtype)) {
      values = to_float(v);
    } else {
      throw Error("unsupported model: variable " + name + " has type " + dtype_name(v.dtype));
    }
    // Runs only for matrices that had to pass through plain floats; those used in place or packed
    // from int8 are complete by now.
    if (!values.empty()) {
      if (int8_) {
        std::vector<std::int8_t> quantized(static_cast<std::size_t>(m->rows * m->cols));
        m->scales.resize(m->rows);
        // Computes the row scales together with the values, using the rounding that the file's
        // version calls for.
        kernels::quantize_weight_rows(values.data(), m->rows, m->cols, round_, quantized.data(), m->scales.data());
        m->q_layout = cpu::layout_of(int8_kernel_);
        pack_int8(*m, quantized);
      } else {
        // The packed size is asked for separately, since it need not equal rows times columns.
        m->f.resize(static_cast<std::size_t>(kernels::packed_floats(m->rows, m->cols)));
        kernels::pack_floats(values.data(), m->rows, m->cols, m->f.data());
      }
    }
    // Entered only after every check has passed, so a cached matrix is a finished one.
    converted_.emplace(&v, m);
    return m;
  }

  // The int8 values of a matrix, row after row.
  static std::vector<std::int8_t> int8_rows(const Variable& v) {
    // Unpacked values are copied as they lie; packed ones are read back element by element through
    // their layout.
    if (v.packing == Packing::none) return {v.data<std::int8_t>(), v.data<std::int8_t>() + v.size()};
    const kernels::Int8Weights w{int8_layout_of(v.packing), v.data<std::int8_t>(), v.dim(0), v.dim(1)};
    std::vector<std::int8_t> rows(static_cast<std::size_t>(w.rows * w.cols));
    for (std::int64_t r = 0; r < w.rows; ++r)
      for (std::int64_t c = 0; c < w.cols; ++c) rows[static_cast<std::size_t>(r * w.cols + c)] = w.at(r, c);
    return rows;
  }

  // Int8 weights, row after row, packed for the kernel that multiplies them into the matrix's
  // own memory: those the read did not pack for it.
  static void pack_int8(Matrix& m, const std::vector<std::int8_t>& rows) {
    // Rows, columns and q_layout of the matrix must be set beforehand, as they decide both the
    // size and the arrangement.
    m.q.resize(static_cast<std::size_t>(kernels::packed_size(m.q_layout, m.rows, m.cols)));
    kernels::pack(m.q_layout, rows.data(), m.rows, m.cols, m.q.data());
  }

  // Demands one dimension of exactly `size` entries, so the kernels can later run over the data
  // without checking lengths. Float16 and bfloat16 values are widened.
  std::vector<float> vector(const std::string& name, std::int64_t size) const {
    const Variable& v = get(name);
    if (!is_float_type(v.dtype) || v.shape.size() != 1 || v.shape[0] != size)
      throw Error("unsupported model: variable " + name + " should hold " + std::to_string(size) + " floats");
    check_finite(v);
    return to_float(v);
  }

  // Weights are stored as [outputs, inputs]. A negative `out` accepts any number of outputs, while
  // the input width must always match.
  Linear linear(const std::string& scope, std::int64_t out, std::int64_t in) {
    Linear l;
    l.weight = matrix(scope + "/weight");
    if ((out >= 0 && l.weight->rows != out) || l.weight->cols != in)
      throw Error("unsupported model: " + scope + "/weight has shape [" + std::to_string(l.weight->rows) + ", " +
                  std::to_string(l.weight->cols) + "]");
    // A missing bias is normal and leaves the vector empty; one that exists must have an entry per
    // output.
    if (find(scope + "/bias")) l.bias = vector(scope + "/bias", l.weight->rows);
    return l;
  }

  // An absent gamma gives back an empty normalization, unless it is required. Beta is optional:
  // without it this is RMS normalization.
  LayerNorm layer_norm(const std::string& scope, std::int64_t depth, bool required) const {
    LayerNorm n;
    if (!find(scope + "/gamma")) {
      if (required) throw Error("unsupported model: variable " + scope + "/gamma is missing");
      return n;
    }
    n.gamma = vector(scope + "/gamma", depth);
    if (find(scope + "/beta")) n.beta = vector(scope + "/beta", depth);
    // The epsilon of config.json wins; otherwise it is 1e-6 without beta and 1e-5 with it.
    n.epsilon = epsilon_ ? *epsilon_ : n.beta.empty() ? 1e-6f : 1e-5f;
    return n;
  }

  // Expects `heads` to divide `depth`, which stack() has checked, so depth / heads is exact: width
  // 512 with 8 heads gives a head_dim of 64.
  Attention attention(const std::string& scope, std::int64_t depth, std::int64_t heads, bool self) {
    // Key/value heads and head widths other than the usual ones (multi-query or grouped
    // attention, wider heads) are stored; the usual values are ordinary models.
    if (const auto* v = find(scope + "/num_heads_kv"); v && whole_scalar(*v, scope + "/num_heads_kv") != heads)
      throw Error("unsupported model: " + scope + "/num_heads_kv differs from the number of heads "
                  "(multi-query and grouped attention are not supported)");
    if (const auto* v = find(scope + "/head_dim"); v && whole_scalar(*v, scope + "/head_dim") != depth / heads)
      throw Error("unsupported model: " + scope + "/head_dim is not the model width over the number of heads");
    Attention a;
    a.norm = layer_norm(scope + "/layer_norm", depth, true);
    // Self-attention derives queries, keys and values from one input in a single product, hence
    // three widths of output: 1536 rows for width 512. Cross-attention takes queries from the
    // decoder, and keys and values together from the encoder output, so it has two input layers
    // and its output layer is linear_2.
    if (self) {
      a.in = linear(scope + "/linear_0", 3 * depth, depth);
      a.out = linear(scope + "/linear_1", depth, depth);
    } else {
      a.in = linear(scope + "/linear_0", depth, depth);
      a.kv = linear(scope + "/linear_1", 2 * depth, depth);
      a.out = linear(scope + "/linear_2", depth, depth);
    }
    return a;
  }

  // Assembles one side of the model. The width comes from the embedding table, and every later
  // shape is checked against it.
  Stack stack(const std::string& scope, bool decoder) {
    Stack s;
    // Source embeddings are a list from revision 4 on (embeddings_0, ...), one table before.
    std::string embeddings = scope + "/embeddings/weight";
    if (!decoder && !find(embeddings) && find(scope + "/embeddings_0/weight")) embeddings = scope + "/embeddings_0/weight";
    if (!find(embeddings)) throw Error("unsupported model: variable " + embeddings + " is missing");
    s.embeddings = matrix(embeddings);
    const std::int64_t depth = s.depth();

    // Used only when num_heads is not stored.
    const std::int64_t default_heads = (revision_ < 3 && architecture_ == "TransformerBig") ? 16 : 8;
    const auto* heads_attribute = attribute(scope, "num_heads");
    // Kept as a double until it is known to lie between 1 and the width. Width 512 accepts 8 heads
    // but refuses 7, which leaves a remainder of 1.
    const double heads = heads_attribute ? whole_scalar(*heads_attribute, "num_heads") : default_heads;
    // More heads than the width cannot divide it; below that bound the count fits an integer.
    if (heads <= 0 || heads > static_cast<double>(depth) || depth % static_cast<std::int64_t>(heads) != 0)
      throw Error("unsupported model: " + number_text(heads) + " attention heads for width " + std::to_string(depth));
    s.num_heads = static_cast<std::int64_t>(heads);
    const auto* pre_norm = attribute(scope, "pre_norm");
    // Normalization before each layer is the default when nothing is stored.
    s.pre_norm = pre_norm ? scalar_value(*pre_norm, "pre_norm") != 0 : true;
    const auto* activation = attribute(scope, "activation");
    const double act = activation ? whole_scalar(*activation, "activation") : 0;
    if (act < 0 || act > 6) throw Error("unsupported model: activation type " + number_text(act));
    // The test above keeps the value within the enumerators of kernels::Activation, 0 to 6; adding
    // one there means raising that bound too.
    s.activation = static_cast<kernels::Activation>(static_cast<int>(act));

    const Variable* scale = find(scope + "/scale_embeddings");
    // The same setting under another name, consulted only when the first is absent.
    if (!scale) scale = find(scope + "/embeddings/multiply_by_sqrt_depth");
    if (scale) check_finite(*scale);
    // The type decides the meaning. An absent or nonzero i8 value asks for the square root of the
    // width, about 22.63 for 512; a value of another type is the factor itself. An i8 zero or a
    // factor of 1 leaves the embeddings unscaled.
    if (!scale || (scale->dtype == DType::i8 && scalar_value(*scale, "scale_embeddings") != 0)) {
      s.scale_embeddings = true;
      s.embeddings_scale = std::sqrt(static_cast<float>(depth));
    } else if (scale->dtype != DType::i8 && scalar_value(*scale, "scale_embeddings") != 1.0) {
      s.scale_embeddings = true;
      s.embeddings_scale = static_cast<float>(scalar_value(*scale, "scale_embeddings"));
    }

    const auto positions = scope + "/position_encodings/encodings";
    // A stored table takes precedence and must be as wide as the model. Without one the positions
    // are sinusoids, half sines and half cosines, which is why the width must be even.
    if (const auto* p = find(positions)) {
      if (!is_float_type(p->dtype) || p->shape.size() != 2 || p->shape[1] != depth || p->shape[0] == 0)
        throw Error("unsupported model: " + positions + " does not match the model width");
      check_finite(*p);
      s.position_table = to_float(*p);
      s.position_rows = p->shape[0];
    } else if (depth < 4 || depth % 2 != 0) {
      throw Error("unsupported model: sinusoidal positions need an even width of at least 4");
    }
    s.layernorm_embedding = layer_norm(scope + "/layernorm_embedding", depth, false);

    // Layers are numbered from 0 without gaps; the first missing number ends the stack.
    for (std::size_t i = 0;; ++i) {
      const auto layer_scope = scope + "/layer_" + std::to_string(i);
      if (!has_scope(layer_scope)) break;
      Layer layer;
      layer.self_attention = attention(layer_scope + "/self_attention", depth, s.num_heads, true);
      if (decoder) {
        if (!has_scope(layer_scope + "/attention"))
          throw Error("unsupported model: decoder layers without encoder attention");
        layer.cross_attention = attention(layer_scope + "/attention", depth, s.num_heads, false);
      }
      const auto ffn = layer_scope + "/ffn";
      layer.ffn.norm = layer_norm(ffn + "/layer_norm", depth, true);
      // The inner width is free, so it is taken from the first matrix and then required as the
      // input of the second.
      layer.ffn.in = linear(ffn + "/linear_0", -1, depth);
      layer.ffn.out = linear(ffn + "/linear_1", depth, layer.ffn.in.out());
      s.layers.push_back(std::move(layer));
    }
    if (s.layers.empty()) throw Error("unsupported model: the " + scope + " has no layers");
    s.final_norm = layer_norm(scope + "/layer_norm", depth, false);
    return s;
  }

  // Decides the layout that every int8 matrix must end up in.
  kernels::Int8Kernel int8_kernel_;
  // version_ selects the rounding and the source of the settings; revision_ selects the variable
  // names and where attributes are stored.
  std::uint32_t version_, revision_;
  std::string architecture_;
  std::map<std::string, std::shared_ptr<Variable>> vars_;  // this builder's own: matrices are used where they lie
  // The addresses used as keys stay valid because vars_ holds the variables.
  std::map<const Variable*, std::string> stored_names_;
  nlohmann::json config_;
  SpecialTokens special_;
  // Both are set in build() before the first matrix is converted, and must not change afterwards,
  // as converted matrices depend on them.
  bool int8_ = false, round_ = false;
  std::optional<float> epsilon_;
  // Finished matrices by variable, so that names sharing a variable share its matrix.
  std::map<const Variable*, std::shared_ptr<const Matrix>> converted_;
};

// Gives nullopt for a path that is missing or not a regular file; the error_code overload keeps
// that test from throwing.
std::optional<std::string> read_file_if_present(const std::string& dir, const std::string& name) {
  const auto path = std::filesystem::path(dir) / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return read_regular_file(path.string());
}

// The refusal of a vocabulary of `tokens` tokens for the model's embeddings (source) or
// predictions (target).
Error vocabulary_mismatch(const Model& model, bool source, std::size_t tokens) {
  // Returns the error instead of throwing it, so the caller's throw shows where control leaves.
  if (source)
    return Error("the source vocabulary has " + std::to_string(tokens) + " tokens but the model embeds " +
                 std::to_string(model.encoder.embeddings->rows));
  return Error("the target vocabulary has " + std::to_string(tokens) + " tokens but the model predicts " +
               std::to_string(model.projection.out()));
}

// A vocabulary file of the folder. One that lists more tokens than the model's table of
// embeddings has rows is refused before its tokens are kept, so that its size costs no
// more memory than its file.
std::shared_ptr<const Vocabulary> load_vocabulary(const std::string& dir, const std::string& name,
                                                  const SpecialTokens& special, FileLoader loader,
                                                  const Model& model, bool source) {
  // The decoder's embedding rows serve as the limit for a target vocabulary, since build_model
  // requires the projection to have as many outputs.
  const auto rows = static_cast<std::size_t>((source ? model.encoder : model.decoder).embeddings->rows);
  VocabularyList list;
  // JSON is tried first, and the text file is not even looked up if it exists. With neither, the
  // caller gets null and decides whether that is an error.
  if (auto json = loader(dir, name + ".json"))
    list = parse_json_vocabulary(*json, rows);
  else if (auto text = loader(dir, name + ".txt"))
    list = parse_text_vocabulary(*text, rows);
  else
    return nullptr;
  // Catches only lists that are too long; build_model refuses the short ones.
  if (list.listed > rows) throw vocabulary_mismatch(model, source, list.listed);
  return std::make_shared<Vocabulary>(std::move(list.tokens), special);
}

}  // namespace

// All vocabulary files come through `loader`, which is given the folder and a file name and
// returns nothing for an absent file.
std::shared_ptr<const Model> build_model(ModelFile file, const std::optional<std::string>& config_json,
                                         const std::string& dir, FileLoader loader, kernels::Int8Kernel int8_kernel) {
  Builder builder(std::move(file), config_json, int8_kernel);
  auto model = builder.build();
  const auto special = builder.special();
  // A shared vocabulary takes precedence, and both sides then point to one object. It is loaded as
  // the source; the target is checked against the decoder below.
  if (auto shared = load_vocabulary(dir, "shared_vocabulary", special, loader, *model, true)) {
    model->source_vocabulary = model->target_vocabulary = shared;
  } else {
    model->target_vocabulary = load_vocabulary(dir, "target_vocabulary", special, loader, *model, false);
    if (!model->target_vocabulary) throw Error("the model folder has no target vocabulary");
    model->source_vocabulary = load_vocabulary(dir, "source_vocabulary", special, loader, *model, true);
    if (!model->source_vocabulary) {
      // Looked for only to give a more precise refusal than a missing vocabulary.
      if (loader(dir, "source_1_vocabulary.txt") || loader(dir, "source_1_vocabulary.json"))
        throw Error("unsupported model: several source features");
      throw Error("the model folder has no source vocabulary");
    }
  }
  // Sizes must be equal, not just within bounds, because token ids index the rows of the
  // embeddings directly.
  if (static_cast<std::int64_t>(model->source_vocabulary->size()) != model->encoder.embeddings->rows)
    throw vocabulary_mismatch(*model, true, model->source_vocabulary->size());
  // The predicted id is looked up in the vocabulary and fed back through the decoder embeddings,
  // so all three sizes must agree.
  if (static_cast<std::int64_t>(model->target_vocabulary->size()) != model->decoder.embeddings->rows ||
      model->projection.out() != model->decoder.embeddings->rows)
    throw vocabulary_mismatch(*model, false, model->target_vocabulary->size());
  return model;
}

// Uses the int8 kernel of the processor's plan.
std::shared_ptr<const Model> load_model(const std::string& dir) { return load_model(dir, cpu::plan().int8); }

std::shared_ptr<const Model> load_model(const std::string& dir, kernels::Int8Kernel int8_kernel) {
  // Checked before reading, because the weights are packed for this kernel and would be of no use
  // to a processor that cannot run it.
  if (!cpu::runs(int8_kernel, cpu::features()))
    throw Error(std::string("this processor cannot run the ") + cpu::name(int8_kernel) + " int8 kernel");
  std::error_code ec;
  // The folder and model.bin are tested apart, so the message tells a wrong path from an
  // incomplete folder.
  if (!std::filesystem::is_directory(dir, ec)) throw Error("the model folder " + dir + " does not exist");
  const auto bin = (std::filesystem::path(dir) / "model.bin").string();
  if (!std::filesystem::is_regular_file(bin, ec)) throw Error("the model folder " + dir + " has no model.bin");
  // Int8 and float32 matrices are packed for the products as they are read.
  auto file = read_model_file(bin, ReadOptions{cpu::layout_of(int8_kernel)});
  // A missing config.json is passed on as nullopt, leaving it to the builder to decide whether
  // this version needs one. The same kernel must be given here as for the read, or the int8
  // weights may have to be packed a second time.
  return build_model(std::move(file), read_file_if_present(dir, "config.json"), dir, &read_file_if_present,
                     int8_kernel);
}

}  // namespace nmt
