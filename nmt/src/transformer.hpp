// The Transformer computation: encoder over whole sentences, decoder one step at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "beam_search.hpp"
#include "model.hpp"
#include "team.hpp"

namespace nmt {

// Buffers reused from call to call; they grow to the largest size needed and stay.
// With a team, products and attention are split between its threads.
struct Workspace {
  Team* team = nullptr;
  std::vector<float> x, h, out, qkv, context, inner;
  std::vector<std::int8_t> quantized;
  std::vector<float> row_scales;
  std::vector<std::int32_t> products;
  std::vector<float> scores;                  // attention weights, a slice per row
  std::vector<float> key_values;              // the encoder's keys and values in blocks
  std::vector<const float*> keys, values;     // key/value blocks: of the cache, a slice per row; of the encoder
};

// Encodes each sentence (token ids) into its memory [length x depth].
std::vector<std::vector<float>> encode(const Model& model, const std::vector<std::vector<std::int32_t>>& ids,
                                       Workspace& workspace);

// The decoder over a batch of encoded sentences; row i starts on sentence i.
class TransformerDecoder final : public StepDecoder {
 public:
  TransformerDecoder(const Model& model, const std::vector<std::vector<float>>& memories, Workspace& workspace);
  std::int64_t vocab_size() const override;
  void forward(std::int64_t step, const std::vector<std::int32_t>& ids, std::vector<float>& logits) override;
  void select(const std::vector<std::int32_t>& origins) override;

 private:
  // Keys and values of past steps, in blocks of positions that rows of the same
  // history share; a shared block is copied before it is written.
  struct KVBlock {
    std::vector<float> keys;    // transposed: [depth x kAttentionBlock]
    std::vector<float> values;  // [kAttentionBlock x depth]
    std::int64_t count = 0;
  };
  using BlockList = std::vector<std::shared_ptr<KVBlock>>;
  struct RowCache {
    std::vector<BlockList> layers;
  };
  void append(RowCache& cache, std::size_t layer, const float* key, const float* value);
  std::shared_ptr<KVBlock> new_block();
  const Model& model_;
  Workspace& ws_;
  std::vector<float> timescales_;  // of sinusoidal position encodings, if the model has them
  // Per layer, per sentence: projected encoder keys (transposed blocks) and values [length x depth].
  std::vector<std::vector<std::vector<float>>> memory_keys_, memory_values_;
  std::vector<std::vector<std::vector<const float*>>> memory_key_blocks_, memory_value_blocks_;  // blocks of the above
  std::vector<std::int64_t> memory_lengths_;
  std::vector<std::int32_t> row_sentence_;
  // Released blocks for reuse; shared with the blocks' deleters so it outlives them all.
  std::shared_ptr<std::vector<std::unique_ptr<KVBlock>>> pool_ =
      std::make_shared<std::vector<std::unique_ptr<KVBlock>>>();
  std::vector<RowCache> caches_;
};

}  // namespace nmt
