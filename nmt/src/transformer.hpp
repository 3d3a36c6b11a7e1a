// The Transformer computation: encoder over whole sentences, decoder one step at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "beam_search.hpp"
#include "model.hpp"

namespace nmt {

// Encodes each sentence (token ids) into its memory [length x depth].
std::vector<std::vector<float>> encode(const Model& model, const std::vector<std::vector<std::int32_t>>& ids);

// The decoder over a batch of encoded sentences; row i starts on sentence i.
class TransformerDecoder final : public StepDecoder {
 public:
  TransformerDecoder(const Model& model, const std::vector<std::vector<float>>& memories);
  std::int64_t vocab_size() const override;
  void forward(std::int64_t step, const std::vector<std::int32_t>& ids, std::vector<float>& logits) override;
  void select(const std::vector<std::int32_t>& origins) override;

 private:
  struct RowCache {
    std::vector<std::vector<float>> keys, values;  // per layer: [steps x depth]
  };
  const Model& model_;
  // Per layer, per sentence: projected encoder keys and values [length x depth] each.
  std::vector<std::vector<std::vector<float>>> memory_keys_, memory_values_;
  std::vector<std::int64_t> memory_lengths_;
  std::vector<std::int32_t> row_sentence_;
  std::vector<RowCache> caches_;
};

}  // namespace nmt
