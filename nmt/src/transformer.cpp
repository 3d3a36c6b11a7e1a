#include "transformer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kernels.hpp"
#include "nmt/translator.hpp"

namespace nmt {
namespace {

// Below this many multiply-adds a loop is not worth waking threads for.
constexpr std::int64_t kParallelWork = 1 << 18;

// y[rows x out] = x[rows x in] W^T + b, in float32 or with int8 arithmetic.
void linear(const Model& model, const Linear& l, const float* x, std::int64_t rows, std::vector<float>& y) {
  const Matrix& w = *l.weight;
  y.resize(static_cast<std::size_t>(rows * w.rows));
  if (rows == 0) return;
  if (w.quantized()) {
    std::vector<std::int8_t> qx(static_cast<std::size_t>(rows * w.cols));
    std::vector<float> scales(static_cast<std::size_t>(rows));
    std::vector<std::int32_t> c(static_cast<std::size_t>(rows * w.rows));
    kernels::quantize_rows(x, rows, w.cols, model.round_before_cast, qx.data(), scales.data());
    kernels::gemm_s8_nt(rows, w.rows, w.cols, qx.data(), w.q.data(), c.data());
    kernels::dequantize_gemm_output(c.data(), scales.data(), w.scales.data(), rows, w.rows, y.data());
  } else {
    kernels::sgemm_nt(rows, w.rows, w.cols, x, w.f.data(), y.data());
  }
  if (!l.bias.empty()) kernels::add_bias(y.data(), l.bias.data(), rows, w.rows);
}

void norm(const Model& model, const LayerNorm& n, const float* x, float* y, std::int64_t rows, std::int64_t depth) {
  kernels::layer_norm(x, n.gamma.data(), n.beta.empty() ? nullptr : n.beta.data(), y, rows, depth,
                      model.layer_norm_epsilon);
}

void add_inplace(std::vector<float>& y, const std::vector<float>& x) {
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += x[i];
}

// Embedding row of `id`, scaled as the model says, plus the position encoding of `position`.
void embed(const Stack& s, std::int32_t id, std::int64_t position, bool zero, float* out) {
  const Matrix& e = *s.embeddings;
  const std::int64_t d = e.cols;
  if (id < 0 || id >= e.rows) throw Error("token id " + std::to_string(id) + " is out of range");
  if (zero) {
    std::fill(out, out + d, 0.f);
  } else if (e.quantized()) {
    const float r = 1.f / e.scales[id];
    for (std::int64_t j = 0; j < d; ++j) out[j] = static_cast<float>(e.q[id * d + j]) * r;
  } else {
    std::copy(e.f.begin() + id * d, e.f.begin() + (id + 1) * d, out);
  }
  if (s.scale_embeddings && !zero)
    for (std::int64_t j = 0; j < d; ++j) out[j] *= s.embeddings_scale;
  if (!s.position_table.empty()) {
    if (position >= s.position_rows)
      throw Error("the model has no position encodings for positions >= " + std::to_string(s.position_rows));
    const float* p = s.position_table.data() + position * d;
    for (std::int64_t j = 0; j < d; ++j) out[j] += p[j];
  } else {
    const std::int64_t half = d / 2;
    const float increment = std::log(10000.f) / static_cast<float>(half - 1);
    const float time = static_cast<float>(position + 1);
    for (std::int64_t j = 0; j < half; ++j) {
      const float timescale = std::exp(-increment * static_cast<float>(j));
      const float scaled = time * timescale;
      out[j] += std::sin(scaled);
      out[half + j] += std::cos(scaled);
    }
  }
}

// Attention of one query over `count` keys/values (rows `stride` floats apart), one head.
void attend(const float* q, const float* keys, const float* values, std::int64_t count, std::int64_t stride,
            std::int64_t head_dim, float scale, float* scores, float* out) {
  for (std::int64_t j = 0; j < count; ++j) {
    const float* k = keys + j * stride;
    float dot = 0.f;
    for (std::int64_t t = 0; t < head_dim; ++t) dot += q[t] * k[t];
    scores[j] = dot * scale;
  }
  kernels::softmax_inplace(scores, count);
  std::fill(out, out + head_dim, 0.f);
  for (std::int64_t j = 0; j < count; ++j) {
    const float* v = values + j * stride;
    const float p = scores[j];
    for (std::int64_t t = 0; t < head_dim; ++t) out[t] += p * v[t];
  }
}

// Residual block around `body`: pre-norm normalizes its input, post-norm its output.
template <typename Body>
void residual(const Model& model, const Stack& s, const LayerNorm& n, std::vector<float>& x, std::int64_t rows,
              Body&& body) {
  const std::int64_t d = s.depth();
  std::vector<float> h;
  const float* input = x.data();
  if (s.pre_norm) {
    h.resize(x.size());
    norm(model, n, x.data(), h.data(), rows, d);
    input = h.data();
  }
  std::vector<float> out;
  body(input, out);
  add_inplace(out, x);
  if (!s.pre_norm) norm(model, n, out.data(), out.data(), rows, d);
  x = std::move(out);
}

void feed_forward(const Model& model, const Stack& s, const FeedForward& f, std::vector<float>& x, std::int64_t rows) {
  residual(model, s, f.norm, x, rows, [&](const float* in, std::vector<float>& out) {
    std::vector<float> inner;
    linear(model, f.in, in, rows, inner);
    kernels::apply_activation(s.activation, inner.data(), static_cast<std::int64_t>(inner.size()));
    linear(model, f.out, inner.data(), rows, out);
  });
}

void finish_stack(const Model& model, const Stack& s, std::vector<float>& x, std::int64_t rows) {
  if (s.final_norm.present()) norm(model, s.final_norm, x.data(), x.data(), rows, s.depth());
}

}  // namespace

std::vector<std::vector<float>> encode(const Model& model, const std::vector<std::vector<std::int32_t>>& ids) {
  const Stack& s = model.encoder;
  const std::int64_t d = s.depth();
  std::vector<std::int64_t> offsets{0};
  for (const auto& sentence : ids) offsets.push_back(offsets.back() + static_cast<std::int64_t>(sentence.size()));
  const std::int64_t rows = offsets.back();

  std::vector<float> x(static_cast<std::size_t>(rows * d));
  for (std::size_t b = 0; b < ids.size(); ++b)
    for (std::size_t t = 0; t < ids[b].size(); ++t)
      embed(s, ids[b][t], static_cast<std::int64_t>(t), false, x.data() + (offsets[b] + t) * d);
  if (s.layernorm_embedding.present()) norm(model, s.layernorm_embedding, x.data(), x.data(), rows, d);

  const std::int64_t heads = s.num_heads, head_dim = d / heads;
  const float scale = 1.f / std::sqrt(static_cast<float>(head_dim));
  for (const auto& layer : s.layers) {
    const Attention& a = layer.self_attention;
    residual(model, s, a.norm, x, rows, [&](const float* in, std::vector<float>& out) {
      std::vector<float> qkv;
      linear(model, a.in, in, rows, qkv);
      std::vector<float> context(static_cast<std::size_t>(rows * d));
      const std::int64_t batch = static_cast<std::int64_t>(ids.size());
#pragma omp parallel for collapse(2) schedule(dynamic) if (rows * rows / batch * d > kParallelWork)
      for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t h = 0; h < heads; ++h) {
          const std::int64_t first = offsets[b], length = offsets[b + 1] - offsets[b];
          std::vector<float> scores(static_cast<std::size_t>(length));
          for (std::int64_t t = 0; t < length; ++t) {
            const float* q = qkv.data() + (first + t) * 3 * d + h * head_dim;
            attend(q, qkv.data() + first * 3 * d + d + h * head_dim, qkv.data() + first * 3 * d + 2 * d + h * head_dim,
                   length, 3 * d, head_dim, scale, scores.data(), context.data() + (first + t) * d + h * head_dim);
          }
        }
      }
      linear(model, a.out, context.data(), rows, out);
    });
    feed_forward(model, s, layer.ffn, x, rows);
  }
  finish_stack(model, s, x, rows);

  std::vector<std::vector<float>> memories;
  for (std::size_t b = 0; b < ids.size(); ++b)
    memories.emplace_back(x.begin() + offsets[b] * d, x.begin() + offsets[b + 1] * d);
  return memories;
}

TransformerDecoder::TransformerDecoder(const Model& model, const std::vector<std::vector<float>>& memories)
    : model_(model) {
  const Stack& s = model.decoder;
  const std::int64_t d = s.depth();
  for (const auto& m : memories) memory_lengths_.push_back(static_cast<std::int64_t>(m.size()) / d);
  for (const auto& layer : s.layers) {
    const Attention& a = *layer.cross_attention;
    auto& keys = memory_keys_.emplace_back();
    auto& values = memory_values_.emplace_back();
    for (std::size_t b = 0; b < memories.size(); ++b) {
      std::vector<float> kv;
      linear(model, a.kv, memories[b].data(), memory_lengths_[b], kv);
      auto& k = keys.emplace_back(static_cast<std::size_t>(memory_lengths_[b] * d));
      auto& v = values.emplace_back(static_cast<std::size_t>(memory_lengths_[b] * d));
      for (std::int64_t t = 0; t < memory_lengths_[b]; ++t) {
        std::copy(kv.begin() + t * 2 * d, kv.begin() + t * 2 * d + d, k.begin() + t * d);
        std::copy(kv.begin() + t * 2 * d + d, kv.begin() + (t + 1) * 2 * d, v.begin() + t * d);
      }
    }
  }
  for (std::size_t b = 0; b < memories.size(); ++b) {
    row_sentence_.push_back(static_cast<std::int32_t>(b));
    caches_.push_back({std::vector<std::vector<float>>(s.layers.size()),
                       std::vector<std::vector<float>>(s.layers.size())});
  }
}

std::int64_t TransformerDecoder::vocab_size() const { return model_.projection.out(); }

void TransformerDecoder::forward(std::int64_t step, const std::vector<std::int32_t>& ids, std::vector<float>& logits) {
  const Stack& s = model_.decoder;
  const std::int64_t d = s.depth(), rows = static_cast<std::int64_t>(ids.size());
  if (rows != static_cast<std::int64_t>(caches_.size())) throw Error("decoder rows do not match its state");
  std::vector<float> x(static_cast<std::size_t>(rows * d));
  const bool zero = model_.start_from_zero_embedding && step == 0;
  for (std::int64_t r = 0; r < rows; ++r) embed(s, ids[r], step, zero, x.data() + r * d);
  if (s.layernorm_embedding.present()) norm(model_, s.layernorm_embedding, x.data(), x.data(), rows, d);

  const std::int64_t heads = s.num_heads, head_dim = d / heads;
  const float scale = 1.f / std::sqrt(static_cast<float>(head_dim));
  const std::int64_t max_memory = *std::max_element(memory_lengths_.begin(), memory_lengths_.end());
  for (std::size_t l = 0; l < s.layers.size(); ++l) {
    const Layer& layer = s.layers[l];
    const Attention& self = layer.self_attention;
    residual(model_, s, self.norm, x, rows, [&](const float* in, std::vector<float>& out) {
      std::vector<float> qkv;
      linear(model_, self.in, in, rows, qkv);
      std::vector<float> context(static_cast<std::size_t>(rows * d));
#pragma omp parallel for schedule(static) if (rows * (step + 1) * d > kParallelWork)
      for (std::int64_t r = 0; r < rows; ++r) {
        auto& keys = caches_[r].keys[l];
        auto& values = caches_[r].values[l];
        const float* row = qkv.data() + r * 3 * d;
        keys.insert(keys.end(), row + d, row + 2 * d);
        values.insert(values.end(), row + 2 * d, row + 3 * d);
        const std::int64_t count = static_cast<std::int64_t>(keys.size()) / d;
        std::vector<float> scores(static_cast<std::size_t>(count));
        for (std::int64_t h = 0; h < heads; ++h)
          attend(row + h * head_dim, keys.data() + h * head_dim, values.data() + h * head_dim, count, d, head_dim,
                 scale, scores.data(), context.data() + r * d + h * head_dim);
      }
      linear(model_, self.out, context.data(), rows, out);
    });

    const Attention& cross = *layer.cross_attention;
    residual(model_, s, cross.norm, x, rows, [&](const float* in, std::vector<float>& out) {
      std::vector<float> q;
      linear(model_, cross.in, in, rows, q);
      std::vector<float> context(static_cast<std::size_t>(rows * d));
#pragma omp parallel for schedule(static) if (rows * max_memory * d > kParallelWork)
      for (std::int64_t r = 0; r < rows; ++r) {
        const auto b = row_sentence_[r];
        const auto& keys = memory_keys_[l][b];
        const auto& values = memory_values_[l][b];
        const std::int64_t count = memory_lengths_[b];
        std::vector<float> scores(static_cast<std::size_t>(count));
        for (std::int64_t h = 0; h < heads; ++h)
          attend(q.data() + r * d + h * head_dim, keys.data() + h * head_dim, values.data() + h * head_dim, count, d,
                 head_dim, scale, scores.data(), context.data() + r * d + h * head_dim);
      }
      linear(model_, cross.out, context.data(), rows, out);
    });
    feed_forward(model_, s, layer.ffn, x, rows);
  }
  finish_stack(model_, s, x, rows);
  linear(model_, model_.projection, x.data(), rows, logits);
}

void TransformerDecoder::select(const std::vector<std::int32_t>& origins) {
  std::vector<RowCache> caches(origins.size());
  std::vector<std::int32_t> sentences(origins.size());
  std::vector<std::int64_t> moved_to(caches_.size(), -1);
  for (std::size_t r = 0; r < origins.size(); ++r) {
    const auto o = origins[r];
    if (o < 0 || o >= static_cast<std::int32_t>(caches_.size())) throw Error("decoder row out of range");
    sentences[r] = row_sentence_[o];
    if (moved_to[o] < 0) {
      caches[r] = std::move(caches_[o]);
      moved_to[o] = static_cast<std::int64_t>(r);
    } else {
      caches[r] = caches[moved_to[o]];
    }
  }
  caches_ = std::move(caches);
  row_sentence_ = std::move(sentences);
}

}  // namespace nmt
