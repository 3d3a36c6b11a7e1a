/*
 * Runs the transformer's encoder and decoder on a shared Workspace whose buffers grow and are
 * reused from call to call. encode packs the sentences of a batch into rows without padding,
 * passes them through the layers and returns one memory per sentence. TransformerDecoder derives
 * cross-attention keys and values from those memories once, then forward turns one token per row
 * into logits while append extends each row's cached self-attention keys and values. select,
 * called between steps, rearranges the rows as the search keeps or drops hypotheses. In every
 * layer, residual carries the current rows in ws.x and linear splits the matrix products between
 * the team's threads.
 */
#include "transformer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "products.hpp"
#include "kernels.hpp"
#include "nmt/translator.hpp"

namespace nmt {
namespace {

// Below this many multiply-adds a chunk of a product is not worth handing to another thread.
constexpr std::int64_t kTaskWork = 1 << 18;
// Below this many multiply-adds in all a loop runs on the calling thread alone.
constexpr std::int64_t kParallelWork = 1 << 16;
// Columns of a product are split in multiples of this.
constexpr std::int64_t kColumnAlign = 64;
static_assert(kColumnAlign % kernels::kPanel == 0, "products start on a panel of weights");
// Positions per block of the decoder's key/value cache and of the encoder keys.
constexpr std::int64_t kBlock = kernels::kAttentionBlock;

// Rounds up: zero positions take no block, and one position past a full block takes another.
std::int64_t blocks_for(std::int64_t positions) { return (positions + kBlock - 1) / kBlock; }

// Makes room for n elements and never shrinks, so v.size() may exceed n and old contents remain:
// callers must overwrite or clear what they read. A later growth of the same vector invalidates
// the returned pointer.
template <typename T>
T* grow(std::vector<T>& v, std::int64_t n) {
  if (static_cast<std::int64_t>(v.size()) < n) v.resize(static_cast<std::size_t>(n));
  return v.data();
}

std::int64_t team_size(const Workspace& ws) { return ws.team ? static_cast<std::int64_t>(ws.team->size()) : 1; }

// Runs task(i) for i in [0, count), split between the team's threads when `work` (in
// multiply-adds, all tasks together) is large enough to pay for them.
template <typename Task>
void parallel(Workspace& ws, std::int64_t count, std::int64_t work, const Task& task) {
  // A task must not call parallel itself, because the team takes one caller at a time. Either
  // branch returns only when all tasks are done, so a following loop can read their results.
  if (ws.team && count > 1 && work >= kParallelWork) {
    ws.team->run(static_cast<std::size_t>(count), [&](std::size_t i) { task(static_cast<std::int64_t>(i)); });
  } else {
    for (std::int64_t i = 0; i < count; ++i) task(i);
  }
}

// y[rows x out] = x[rows x in] W^T + b, in float32 or with int8 arithmetic. The output
// columns are split in chunks between the threads: each reads only its part of W, which
// is what a few rows (the beams of one sentence) spend their time on.
void linear(const Model& model, const Linear& l, const float* x, std::int64_t rows, float* y, Workspace& ws) {
  const Matrix& w = *l.weight;
  // With no rows there is nothing to write, and the divisor rows * k below would be zero but for
  // its guard.
  if (rows == 0) return;
  const std::int64_t n = w.rows, k = w.cols;
  const float* bias = l.bias.empty() ? nullptr : l.bias.data();
  // About four chunks per thread, so that a thread held up by another program leaves its
  // share to the others; none smaller than kTaskWork.
  const std::int64_t threads = team_size(ws);
  std::int64_t columns = n;
  if (threads > 1) {
    // With 4 threads, 4 rows, k = 512 and n = 32000, a sixteenth of the columns is 2000 and the
    // work floor is 262144 / 2048 = 128. The larger, 2000, rounds up to 2048, which makes 16
    // chunks, the last with 1280 columns. With n = 512 the floor decides instead: 4 chunks of 128.
    columns = std::max((n + 4 * threads - 1) / (4 * threads), kTaskWork / std::max<std::int64_t>(1, rows * k));
    columns = (columns + kColumnAlign - 1) / kColumnAlign * kColumnAlign;
  }
  const std::int64_t chunks = (n + columns - 1) / columns;
  if (w.quantized()) {
    auto* qx = grow(ws.quantized, rows * k);
    auto* scales = grow(ws.row_scales, rows);
    auto* c = grow(ws.products, rows * n);
    // The rows are quantized once, on the calling thread, before any chunk starts. The chunks then
    // share qx and scales read-only, and each writes just its own columns of c and y, so they need
    // no locking.
    kernels::quantize_rows(x, rows, k, model.round_before_cast, qx, scales);
    parallel(ws, chunks, rows * n * k, [&](std::int64_t i) {
      const std::int64_t first = i * columns, count = std::min(columns, n - first);
      kernels::gemm_s8(model.int8_kernel, w.int8(), first, count, rows, qx, c + first, n);
      // Two scales apply to each product: one per input row, and one per row of W, which is an
      // output column. The latter and the bias are therefore offset by first, while scales is not.
      kernels::dequantize_gemm_output(c + first, scales, w.scales.data() + first, bias ? bias + first : nullptr, rows,
                                      count, n, y + first);
    });
  } else {
    parallel(ws, chunks, rows * n * k, [&](std::int64_t i) {
      const std::int64_t first = i * columns, count = std::min(columns, n - first);
      kernels::gemm_f32(cpu::plan().floats, w.float32(), first, count, rows, x, y + first, n);
      // The bias is added by the task that wrote these columns, so no other thread touches them in
      // between.
      if (bias) kernels::add_bias(y + first, bias + first, rows, count, n);
    });
  }
}

// x and y may be the same buffer: encode and forward both normalize in place. A norm without beta
// passes null for it.
void norm(const Model&, const LayerNorm& n, const float* x, float* y, std::int64_t rows, std::int64_t depth) {
  kernels::layer_norm(x, n.gamma.data(), n.beta.empty() ? nullptr : n.beta.data(), y, rows, depth, n.epsilon);
}

// The timescales of sinusoidal position encodings for the width of `s` (none when the model
// stores its encodings): exp(-j log(10000) / (width / 2 - 1)) for j < width / 2.
std::vector<float> timescales(const Stack& s) {
  std::vector<float> t;
  if (!s.position_table.empty()) return t;
  const std::int64_t half = s.depth() / 2;
  // For width 512, half is 256 and the values fall from 1 at j = 0 to 1/10000 at j = 255.
  const float increment = std::log(10000.f) / static_cast<float>(half - 1);
  for (std::int64_t j = 0; j < half; ++j) t.push_back(std::exp(-increment * static_cast<float>(j)));
  return t;
}

// Embedding row of `id`, scaled as the model says, plus the position encoding of `position`.
void embed(const Stack& s, const std::vector<float>& timescales, std::int32_t id, std::int64_t position, bool zero,
           float* out) {
  const Matrix& e = *s.embeddings;
  const std::int64_t d = e.cols;
  // The id is checked even when zero is set and its row will not be read.
  if (id < 0 || id >= e.rows) throw Error("token id " + std::to_string(id) + " is out of range");
  // Only the token's embedding is replaced by zeros; the position encoding is still added below.
  if (zero) {
    std::fill(out, out + d, 0.f);
  } else if (e.quantized()) {
    const auto q = e.int8();
    std::int8_t row[1024];
    // The row is unpacked element by element through a fixed stack buffer, so wide embeddings go
    // in pieces: a width of 1536 takes one of 1024 and one of 512. Multiplying by the inverse of
    // the row's own scale turns the int8 values back into floats.
    for (std::int64_t j0 = 0; j0 < d; j0 += 1024) {
      const std::int64_t n = std::min<std::int64_t>(1024, d - j0);
      for (std::int64_t j = 0; j < n; ++j) row[j] = q.at(id, j0 + j);
      kernels::scale_row(row, 1.f / e.scales[id], n, out + j0);
    }
  } else {
    e.float32().copy_row(id, out);
  }
  if (s.scale_embeddings && !zero) kernels::multiply(out, d, s.embeddings_scale);
  if (!s.position_table.empty()) {
    // A stored table has a fixed number of rows, so a longer sentence fails here instead of
    // reading past its end. Computed sinusoids have no such limit.
    if (position >= s.position_rows)
      throw Error("the model has no position encodings for positions >= " + std::to_string(s.position_rows));
    kernels::add(s.position_table.data() + position * d, out, d);
  } else {
    // Sinusoids count positions from one, whereas the stored table is indexed from zero.
    kernels::add_sinusoids(timescales.data(), d / 2, static_cast<float>(position + 1), out);
  }
}

// Residual block around `body` (which reads rows of width d and writes ws.out):
// pre-norm normalizes its input, post-norm its output. The result is left in ws.x.
template <typename Body>
void residual(const Model& model, const Stack& s, const LayerNorm& n, Workspace& ws, std::int64_t rows, Body&& body) {
  const std::int64_t d = s.depth();
  // body gets raw pointers into ws.x or ws.h and ws.out, so it must not grow or overwrite those
  // buffers; ws.x is also needed afterwards for the sum. Scratch has to come from other members of
  // the workspace.
  const float* input = ws.x.data();
  if (s.pre_norm) {
    norm(model, n, ws.x.data(), grow(ws.h, rows * d), rows, d);
    input = ws.h.data();
  }
  float* out = grow(ws.out, rows * d);
  body(input, out);
  kernels::add(ws.x.data(), out, rows * d);
  // The sum lies in ws.out. Pre-norm swaps the vectors instead of copying, which makes earlier
  // pointers into ws.x refer to ws.out; callers must ask for ws.x.data() again. Post-norm writes
  // the normalized sum back to ws.x.
  if (s.pre_norm)
    std::swap(ws.x, ws.out);
  else
    norm(model, n, out, ws.x.data(), rows, d);
}

// The hidden rows live in ws.inner, which neither residual nor linear uses, so both products can
// run while it is held. The activation is applied in place between them.
void feed_forward(const Model& model, const Stack& s, const FeedForward& f, Workspace& ws, std::int64_t rows) {
  residual(model, s, f.norm, ws, rows, [&](const float* in, float* out) {
    float* inner = grow(ws.inner, rows * f.in.out());
    linear(model, f.in, in, rows, inner, ws);
    kernels::apply_activation(s.activation, inner, rows * f.in.out());
    linear(model, f.out, inner, rows, out, ws);
  });
}

}  // namespace

std::vector<std::vector<float>> encode(const Model& model, const std::vector<std::vector<std::int32_t>>& ids,
                                       Workspace& ws) {
  const Stack& s = model.encoder;
  const std::int64_t d = s.depth();
  // Sentence b owns rows offsets[b] to offsets[b + 1]. Lengths 3 and 5 give offsets 0, 3, 8 and 8
  // rows in all, without padding.
  std::vector<std::int64_t> offsets{0};
  for (const auto& sentence : ids) offsets.push_back(offsets.back() + static_cast<std::int64_t>(sentence.size()));
  const std::int64_t rows = offsets.back(), batch = static_cast<std::int64_t>(ids.size());

  float* x = grow(ws.x, rows * d);
  const std::vector<float> positions = timescales(s);
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::size_t t = 0; t < ids[b].size(); ++t)
      embed(s, positions, ids[b][t], static_cast<std::int64_t>(t), false, x + (offsets[b] + t) * d);
  if (s.layernorm_embedding.present()) norm(model, s.layernorm_embedding, x, x, rows, d);

  const std::int64_t heads = s.num_heads, head_dim = d / heads;
  // Attention scores are scaled by one over the square root of the head width, for example 0.125
  // for heads 64 wide.
  const float scale = 1.f / std::sqrt(static_cast<float>(head_dim));
  // Each sentence's keys and values go into blocks as the decoder keeps them; its rows then
  // attend to them, each row a task.
  std::vector<std::int64_t> first_block{0};
  std::vector<std::int32_t> row_sentence;
  std::int64_t longest = 0;
  for (std::int64_t b = 0; b < batch; ++b) {
    const std::int64_t length = offsets[b + 1] - offsets[b];
    longest = std::max(longest, length);
    first_block.push_back(first_block.back() + blocks_for(length));
    row_sentence.insert(row_sentence.end(), static_cast<std::size_t>(length), static_cast<std::int32_t>(b));
  }
  // Blocks are numbered through the whole batch. Block i holds its keys at 2 * i * block_size and
  // its values one block_size later, so a sentence's blocks are adjacent and no two sentences
  // share one.
  const std::int64_t blocks = first_block.back(), block_size = kBlock * d;
  for (const auto& layer : s.layers) {
    const Attention& a = layer.self_attention;
    residual(model, s, a.norm, ws, rows, [&](const float* in, float* out) {
      // Each row of qkv holds the query, the key and the value, d floats each, in that order.
      float* qkv = grow(ws.qkv, rows * 3 * d);
      linear(model, a.in, in, rows, qkv, ws);
      float* context = grow(ws.context, rows * d);
      // Scratch is taken before the parallel loops: nothing in them allocates or throws.
      float* key_values = grow(ws.key_values, 2 * blocks * block_size);
      const float** key_blocks = grow(ws.keys, blocks);
      const float** value_blocks = grow(ws.values, blocks);
      // Each row gets its own slice of scratch, sized for the longest sentence, so that tasks
      // running at once never write to the same scores.
      const std::int64_t slice = heads * blocks_for(longest) * kBlock;
      float* scratch = grow(ws.scores, rows * slice);
      for (std::int64_t i = 0; i < blocks; ++i) {
        key_blocks[i] = key_values + 2 * i * block_size;
        value_blocks[i] = key_values + (2 * i + 1) * block_size;
      }
      parallel(ws, batch, 2 * rows * d, [&](std::int64_t b) {
        const std::int64_t first = offsets[b], length = offsets[b + 1] - offsets[b];
        // The buffer still holds keys of an earlier layer or call. Clearing it leaves zeros in the
        // unused positions of a sentence's last block.
        for (std::int64_t i = first_block[b]; i < first_block[b + 1]; ++i)
          std::fill_n(key_values + 2 * i * block_size, block_size, 0.f);
        for (std::int64_t t = 0; t < length; ++t) {
          const float* row = qkv + (first + t) * 3 * d;
          float* keys = key_values + 2 * (first_block[b] + t / kBlock) * block_size;
          // Keys are stored transposed: component c of all positions in a block lies together, so
          // one position's components are kBlock floats apart. Values stay as plain rows.
          for (std::int64_t c = 0; c < d; ++c) keys[c * kBlock + t % kBlock] = row[d + c];
          std::copy(row + 2 * d, row + 3 * d, keys + block_size + (t % kBlock) * d);
        }
      });
      // This needs the previous loop to be complete, since a row attends to every position of its
      // sentence, later ones included. The work is estimated with the longest sentence and so is
      // an upper bound.
      parallel(ws, rows, 2 * rows * longest * d, [&](std::int64_t r) {
        const auto b = row_sentence[r];
        kernels::attend_blocks(kernels::QueryRows::many, qkv + r * 3 * d, key_blocks + first_block[b],
                               value_blocks + first_block[b], offsets[b + 1] - offsets[b], heads, head_dim, scale,
                               scratch + r * slice, context + r * d);
      });
      linear(model, a.out, context, rows, out, ws);
    });
    feed_forward(model, s, layer.ffn, ws, rows);
  }
  if (s.final_norm.present()) norm(model, s.final_norm, ws.x.data(), ws.x.data(), rows, d);

  // The rows are copied out because the decoder reuses the workspace. The ends come from offsets,
  // as ws.x may be longer than this batch.
  std::vector<std::vector<float>> memories;
  for (std::int64_t b = 0; b < batch; ++b)
    memories.emplace_back(ws.x.begin() + offsets[b] * d, ws.x.begin() + offsets[b + 1] * d);
  return memories;
}

TransformerDecoder::TransformerDecoder(const Model& model, const std::vector<std::vector<float>>& memories,
                                       Workspace& workspace)
    : model_(model), ws_(workspace), timescales_(timescales(model.decoder)) {
  const Stack& s = model.decoder;
  const std::int64_t d = s.depth();
  for (const auto& m : memories) memory_lengths_.push_back(static_cast<std::int64_t>(m.size()) / d);
  // Encoded sentences do not change between steps, so their keys and values are computed once per
  // layer here. Afterwards memories is no longer needed, only its lengths and these projections.
  for (const auto& layer : s.layers) {
    const Attention& a = *layer.cross_attention;
    auto& keys = memory_keys_.emplace_back();
    auto& values = memory_values_.emplace_back();
    for (std::size_t b = 0; b < memories.size(); ++b) {
      const std::int64_t length = memory_lengths_[b];
      float* kv = grow(ws_.qkv, length * 2 * d);
      linear(model, a.kv, memories[b].data(), length, kv, ws_);
      // Keys in transposed blocks [depth x kBlock], zero-padded; values as rows [length x depth].
      auto& k = keys.emplace_back(static_cast<std::size_t>(blocks_for(length) * kBlock * d), 0.f);
      // Values are not padded: the last block may hold fewer than kBlock rows, and the sentence
      // length passed with it tells how many.
      auto& v = values.emplace_back(static_cast<std::size_t>(length * d));
      for (std::int64_t t = 0; t < length; ++t) {
        float* block = k.data() + (t / kBlock) * kBlock * d;
        for (std::int64_t c = 0; c < d; ++c) block[c * kBlock + t % kBlock] = kv[t * 2 * d + c];
        std::copy(kv + t * 2 * d + d, kv + (t + 1) * 2 * d, v.begin() + t * d);
      }
    }
  }
  // These lists point into memory_keys_ and memory_values_, whose vectors must not be resized from
  // here on. forward passes the lists on as they are at each step.
  memory_key_blocks_.resize(memory_keys_.size());
  memory_value_blocks_.resize(memory_keys_.size());
  for (std::size_t l = 0; l < memory_keys_.size(); ++l)
    for (std::size_t b = 0; b < memories.size(); ++b) {
      auto& key_blocks = memory_key_blocks_[l].emplace_back();
      auto& value_blocks = memory_value_blocks_[l].emplace_back();
      for (std::int64_t i = 0; i < blocks_for(memory_lengths_[b]); ++i) {
        key_blocks.push_back(memory_keys_[l][b].data() + i * kBlock * d);
        value_blocks.push_back(memory_values_[l][b].data() + i * kBlock * d);
      }
    }
  // Decoding starts with one row per sentence and an empty block list per layer; select later
  // repeats rows to make beams.
  for (std::size_t b = 0; b < memories.size(); ++b) {
    row_sentence_.push_back(static_cast<std::int32_t>(b));
    caches_.push_back({std::vector<BlockList>(s.layers.size())});
  }
}

std::int64_t TransformerDecoder::vocab_size() const { return model_.projection.out(); }

// ids[r] is the token that continues cache row r. Steps must run 0, 1, 2 and so on, because step
// gives both the position encoding and the number of cached positions expected; any select belongs
// between two calls.
void TransformerDecoder::forward(std::int64_t step, const std::vector<std::int32_t>& ids, std::vector<float>& logits) {
  const Stack& s = model_.decoder;
  const std::int64_t d = s.depth(), rows = static_cast<std::int64_t>(ids.size());
  if (rows != static_cast<std::int64_t>(caches_.size())) throw Error("decoder rows do not match its state");
  Workspace& ws = ws_;
  float* x = grow(ws.x, rows * d);
  const bool zero = model_.start_from_zero_embedding && step == 0;
  for (std::int64_t r = 0; r < rows; ++r) embed(s, timescales_, ids[r], step, zero, x + r * d);
  if (s.layernorm_embedding.present()) norm(model_, s.layernorm_embedding, x, x, rows, d);

  const std::int64_t heads = s.num_heads, head_dim = d / heads;
  const float scale = 1.f / std::sqrt(static_cast<float>(head_dim));
  const std::int64_t max_memory = *std::max_element(memory_lengths_.begin(), memory_lengths_.end());
  // A sentence's rows (its beams) query its encoded keys together, as one product.
  std::vector<std::int64_t> sentence_rows(memory_lengths_.size(), 0);
  // For row_sentence_ {0, 0, 1} this gives {2, 1}.
  for (const auto b : row_sentence_) ++sentence_rows[b];
  for (std::size_t l = 0; l < s.layers.size(); ++l) {
    const Layer& layer = s.layers[l];
    const Attention& self = layer.self_attention;
    residual(model_, s, self.norm, ws, rows, [&](const float* in, float* out) {
      float* qkv = grow(ws.qkv, rows * 3 * d);
      linear(model_, self.in, in, rows, qkv, ws);
      float* context = grow(ws.context, rows * d);
      // Appending comes before attention so that a row also attends to its current position. It
      // stays on the calling thread because it takes blocks from the shared pool.
      for (std::int64_t r = 0; r < rows; ++r) append(caches_[r], l, qkv + r * 3 * d + d, qkv + r * 3 * d + 2 * d);
      // Every row has step + 1 positions; their blocks are listed before the parallel loop.
      const std::int64_t count = step + 1, blocks = blocks_for(count);
      // Row r's pointers start at r * blocks. They are collected only after append, which may have
      // replaced a row's last block with a copy.
      const float** key_blocks = grow(ws.keys, rows * blocks);
      const float** value_blocks = grow(ws.values, rows * blocks);
      float* scratch = grow(ws.scores, rows * heads * blocks * kBlock);
      for (std::int64_t r = 0; r < rows; ++r) {
        const BlockList& list = caches_[r].layers[l];
        if (static_cast<std::int64_t>(list.size()) != blocks) throw Error("the decoder cache lost positions");
        for (std::int64_t i = 0; i < blocks; ++i) {
          key_blocks[r * blocks + i] = list[i]->keys.data();
          value_blocks[r * blocks + i] = list[i]->values.data();
        }
      }
      parallel(ws, rows, 2 * rows * count * d, [&](std::int64_t r) {
        kernels::attend_blocks(kernels::QueryRows::one, qkv + r * 3 * d, key_blocks + r * blocks, value_blocks + r * blocks,
                               count, heads, head_dim, scale, scratch + r * heads * blocks * kBlock, context + r * d);
      });
      linear(model_, self.out, context, rows, out, ws);
    });

    const Attention& cross = *layer.cross_attention;
    residual(model_, s, cross.norm, ws, rows, [&](const float* in, float* out) {
      // ws.qkv can be reused here: the self-attention keys and values are already copied into the
      // caches. Only queries are needed, so rows are d wide.
      float* q = grow(ws.qkv, rows * d);
      linear(model_, cross.in, in, rows, q, ws);
      float* context = grow(ws.context, rows * d);
      const std::int64_t slice = heads * blocks_for(max_memory) * kBlock;
      float* scratch = grow(ws.scores, rows * slice);
      // Each row is a task of its own; the number of rows in its sentence only sets the QueryRows
      // argument.
      parallel(ws, rows, 2 * rows * max_memory * d, [&](std::int64_t r) {
        const auto b = row_sentence_[r];
        kernels::attend_blocks(kernels::query_rows(sentence_rows[b]), q + r * d, memory_key_blocks_[l][b].data(),
                               memory_value_blocks_[l][b].data(), memory_lengths_[b], heads, head_dim, scale,
                               scratch + r * slice, context + r * d);
      });
      linear(model_, cross.out, context, rows, out, ws);
    });
    feed_forward(model_, s, layer.ffn, ws, rows);
  }
  if (s.final_norm.present()) norm(model_, s.final_norm, ws.x.data(), ws.x.data(), rows, d);
  grow(logits, rows * vocab_size());
  // grow never shrinks, so logits left from a step with more rows are cut here to exactly rows *
  // vocab_size().
  logits.resize(static_cast<std::size_t>(rows * vocab_size()));
  linear(model_, model_.projection, ws.x.data(), rows, logits.data(), ws);
}

// Takes a block from the pool when there is one and allocates otherwise. A reused block keeps its
// old floats and only count is reset, so count alone tells which positions are valid.
std::shared_ptr<TransformerDecoder::KVBlock> TransformerDecoder::new_block() {
  std::unique_ptr<KVBlock> block;
  if (!pool_->empty()) {
    block = std::move(pool_->back());
    pool_->pop_back();
  } else {
    const auto size = static_cast<std::size_t>(kBlock * model_.decoder.depth());
    block = std::make_unique<KVBlock>();
    block->keys.resize(size);
    block->values.resize(size);
  }
  block->count = 0;
  // A released block goes back to the pool, which outlives every block.
  return std::shared_ptr<KVBlock>(block.release(), [pool = pool_](KVBlock* b) { pool->emplace_back(b); });
}

// Adds one position to a row's cache, copying on write. Rows that came from the same origin share
// blocks; full blocks are not written again and can stay shared, so at most the partly filled last
// one is copied.
void TransformerDecoder::append(RowCache& cache, std::size_t layer, const float* key, const float* value) {
  const std::int64_t d = model_.decoder.depth();
  BlockList& blocks = cache.layers[layer];
  if (blocks.empty() || blocks.back()->count == kBlock) {
    // The block is full or there is none yet. A shared full block needs no copy, since the new
    // position goes into a fresh one.
    blocks.push_back(new_block());
  } else if (blocks.back().use_count() > 1) {
    // Another row still holds this block and would see the new position. If three rows share it,
    // the first two to append make copies and the third, by then the sole owner, writes in place.
    auto copy = new_block();
    const KVBlock& shared = *blocks.back();
    // Transposed keys of the filled positions are spread over the whole block, so all of it is
    // copied. Values are consecutive rows, so the first count rows suffice.
    copy->keys = shared.keys;
    std::copy(shared.values.begin(), shared.values.begin() + shared.count * d, copy->values.begin());
    copy->count = shared.count;
    blocks.back() = std::move(copy);
  }
  KVBlock& block = *blocks.back();
  for (std::int64_t c = 0; c < d; ++c) block.keys[c * kBlock + block.count] = key[c];
  std::copy(value, value + d, block.values.begin() + block.count * d);
  ++block.count;
}

// New row r continues old row origins[r]. Origins may repeat, be left out or differ in number from
// the current rows: {0, 0, 2} doubles row 0 and drops row 1.
void TransformerDecoder::select(const std::vector<std::int32_t>& origins) {
  // The new state is built aside because an old row may be read several times; an origin out of
  // range then throws with the current state untouched.
  std::vector<RowCache> caches(origins.size());
  std::vector<std::int32_t> sentences(origins.size());
  for (std::size_t r = 0; r < origins.size(); ++r) {
    const auto o = origins[r];
    if (o < 0 || o >= static_cast<std::int32_t>(caches_.size())) throw Error("decoder row out of range");
    sentences[r] = row_sentence_[o];
    caches[r] = caches_[o];  // shares the blocks
  }
  // Replacing the old caches drops their shares, so blocks that no new row kept return to the
  // pool, and a block left with one owner can be extended without a copy.
  caches_ = std::move(caches);
  row_sentence_ = std::move(sentences);
}

}  // namespace nmt
