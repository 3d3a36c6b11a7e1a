// Beam search as the reference runtime does it, over any step-wise decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nmt {

// A decoder that scores the next token for a set of rows (hypotheses), keeping per-row state.
class StepDecoder {
 public:
  virtual ~StepDecoder() = default;
  virtual std::int64_t vocab_size() const = 0;
  // Logits [ids.size() x vocab_size] for the rows whose last tokens are `ids`, at `step`
  // (0 for the start token).
  virtual void forward(std::int64_t step, const std::vector<std::int32_t>& ids, std::vector<float>& logits) = 0;
  // Rebuilds the rows: new row r continues old row origins[r]. Rows may be dropped or repeated.
  virtual void select(const std::vector<std::int32_t>& origins) = 0;
};

struct SearchOptions {
  std::size_t beam_size = 4;
  float patience = 1;
  float length_penalty = 1;
  std::size_t max_length = 256;
  std::size_t min_length = 1;
  std::size_t num_hypotheses = 1;
  std::vector<std::int32_t> disabled_ids;  // never generated (for example the unknown token)
};

struct Hypotheses {
  std::vector<std::vector<std::int32_t>> ids;  // best first, each ending with the end token when it finished
  std::vector<float> scores;                   // cumulative log-probability / length^length_penalty
};

// Throws nmt::Error when the options cannot be searched with.
void check_search_options(const SearchOptions& options);

// The decoder starts with one row per batch entry (row i = entry i), each fed start_id.
// Each step takes the top 2 x beam candidates of every entry over its beams and the
// vocabulary; an end token among the first `beam` candidates finishes a hypothesis and its
// slot goes to the next candidate that is not an end token. An entry is done when
// round(beam x patience) hypotheses have finished, or after max_length steps.
std::vector<Hypotheses> beam_search(StepDecoder& decoder, std::size_t batch_size, std::int32_t start_id,
                                    std::int32_t end_id, const SearchOptions& options);

}  // namespace nmt
