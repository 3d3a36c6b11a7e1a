#include "beam_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "kernels.hpp"
#include "nmt/translator.hpp"

namespace nmt {
namespace {

struct Candidate {
  float score;
  std::int64_t index;  // flat index over the entry's beams x vocabulary
};

// The k best candidates over `rows` rows of `cols` logits, scored as the reference scores
// them: each logit plus its row's shift (its log-probability), then plus the row's
// cumulative score when there is one; best first, ties keep the lower flat index first.
// Once the list is full, only the logits of a chunk whose scores beat its last entry, found
// in vectors, are scored again and placed.
void top_k(const float* values, std::int64_t rows, std::int64_t cols, const float* shifts, const float* cumulative,
           std::size_t k, std::vector<Candidate>& out, std::vector<std::int32_t>& positions) {
  constexpr std::int64_t kChunk = 256;
  out.clear();
  positions.resize(kChunk);
  auto better = [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.index < b.index);
  };
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = values + r * cols;
    const float shift = shifts[r];
    const auto score = [&](float logit) {
      const float log_probability = logit + shift;
      return cumulative ? log_probability + cumulative[r] : log_probability;
    };
    const auto place = [&](std::int64_t i) {
      const Candidate c{score(row[i]), r * cols + i};
      if (out.size() == k) {
        if (!better(c, out.back())) return;
        out.pop_back();
      }
      out.insert(std::upper_bound(out.begin(), out.end(), c, better), c);
    };
    for (std::int64_t first = 0; first < cols; first += kChunk) {
      const std::int64_t last = std::min(cols, first + kChunk);
      if (out.size() < k) {
        for (std::int64_t i = first; i < last; ++i) place(i);
        continue;
      }
      // A candidate of a later index enters only with a greater score than the last entry's,
      // and that score only grows: the chunk's logits scored above it now are all that may.
      // Adding zero keeps a score's value.
      const std::int64_t count = kernels::scores_above(row + first, last - first, shift, cumulative ? cumulative[r] : 0.f,
                                                       out.back().score, positions.data());
      for (std::int64_t p = 0; p < count; ++p) place(first + positions[static_cast<std::size_t>(p)]);
    }
  }
}

// round(beam x patience): the finished hypotheses an entry waits for when a length penalty
// is set. Past a billion no search ever finishes that many, and the count converts.
std::size_t max_candidates(const SearchOptions& options) {
  const float count = std::round(static_cast<float>(options.beam_size) * options.patience);
  return count < 1e9f ? static_cast<std::size_t>(count) : std::size_t{1'000'000'000};
}

struct Entry {
  std::size_t batch_index;
  bool top_beam_finished = false;
};

}  // namespace

void check_search_options(const SearchOptions& options) {
  if (options.beam_size == 0) throw Error("the beam size must be at least 1");
  if (options.max_length == 0) throw Error("the maximum decoding length must be at least 1");
  if (options.min_length > options.max_length)
    throw Error("the minimum decoding length is greater than the maximum decoding length");
  if (!(options.patience > 0)) throw Error("the patience factor must be positive");
  if (options.num_hypotheses == 0 || options.num_hypotheses > max_candidates(options))
    throw Error("the number of hypotheses must be between 1 and beam size x patience");
}

std::vector<Hypotheses> beam_search(StepDecoder& decoder, std::size_t batch_size, std::int32_t start_id,
                                    std::int32_t end_id, const SearchOptions& options) {
  check_search_options(options);
  const auto beam = static_cast<std::int64_t>(options.beam_size);
  const auto candidates_wanted = max_candidates(options);

  std::vector<Hypotheses> results(batch_size);
  if (batch_size == 0) return results;

  const std::int64_t vocab = decoder.vocab_size();
  const std::int64_t num_candidates = 2 * beam;
  // Only one beam exists at the first step; it is expanded afterwards, unless the
  // vocabulary is too small to give every beam its candidates.
  const bool expand_after_first_step = num_candidates <= vocab;
  const bool allow_early_exit = options.length_penalty == 0;

  std::vector<Entry> entries(batch_size);
  for (std::size_t i = 0; i < batch_size; ++i) entries[i].batch_index = i;
  std::vector<std::int32_t> ids(batch_size, start_id);
  std::vector<float> scores;  // cumulative log-probability per row; empty before the first step
  std::vector<std::vector<std::int32_t>> sequences(batch_size);

  if (!expand_after_first_step) {
    std::vector<std::int32_t> origins;
    for (std::size_t i = 0; i < batch_size; ++i)
      for (std::int64_t k = 0; k < beam; ++k) {
        origins.push_back(static_cast<std::int32_t>(i));
        scores.push_back(k == 0 ? 0.f : std::numeric_limits<float>::lowest());
      }
    decoder.select(origins);
    ids.assign(origins.size(), start_id);
    sequences.assign(origins.size(), {});
  }

  std::vector<float> logits, shifts;
  std::vector<Candidate> top;
  std::vector<std::int32_t> positions;
  for (std::int64_t step = 0; step < static_cast<std::int64_t>(options.max_length); ++step) {
    const bool expanded = !expand_after_first_step || step > 0;
    const std::int64_t rows = static_cast<std::int64_t>(ids.size());
    decoder.forward(step, ids, logits);
    if (static_cast<std::int64_t>(logits.size()) != rows * vocab) throw Error("the decoder returned a wrong shape");

    const float minus_inf = -std::numeric_limits<float>::infinity();
    for (std::int64_t r = 0; r < rows; ++r) {
      float* row = logits.data() + r * vocab;
      if (step < static_cast<std::int64_t>(options.min_length) && end_id < vocab) row[end_id] = minus_inf;
      for (auto id : options.disabled_ids)
        if (id >= 0 && id < vocab) row[id] = minus_inf;
    }
    // Candidates are scored by log-probability plus their row's cumulative score.
    shifts.resize(static_cast<std::size_t>(rows));
    kernels::log_softmax_shifts(logits.data(), rows, vocab, shifts.data());
    // A logit that is NaN or +inf (weights so large that the arithmetic overflowed), or a
    // row without a finite logit, gives a shift that is not finite: no ranking means anything.
    for (std::int64_t r = 0; r < rows; ++r)
      if (!std::isfinite(shifts[r])) throw Error("the model computed scores that are not finite numbers");

    const bool last_step = step + 1 == static_cast<std::int64_t>(options.max_length);
    const std::int64_t beams_per_entry = expanded ? beam : 1;
    std::vector<Entry> next_entries;
    std::vector<std::int32_t> origins, next_ids;
    std::vector<float> next_scores;
    std::vector<std::vector<std::int32_t>> next_sequences;

    for (std::size_t e = 0; e < entries.size(); ++e) {
      auto& entry = entries[e];
      auto& result = results[entry.batch_index];
      const std::int64_t first_row = static_cast<std::int64_t>(e) * beams_per_entry;
      top_k(logits.data() + first_row * vocab, beams_per_entry, vocab, shifts.data() + first_row,
            scores.empty() ? nullptr : scores.data() + first_row,
            static_cast<std::size_t>(std::min(num_candidates, beams_per_entry * vocab)), top, positions);
      const auto candidate_row = [&](std::size_t j) { return first_row + top[j].index / vocab; };
      const auto candidate_word = [&](std::size_t j) { return static_cast<std::int32_t>(top[j].index % vocab); };
      const auto candidate_sequence = [&](std::size_t j) {
        auto seq = sequences[candidate_row(j)];
        seq.push_back(candidate_word(j));
        return seq;
      };

      std::vector<std::size_t> active(static_cast<std::size_t>(beam));
      std::size_t secondary = static_cast<std::size_t>(beam);
      for (std::size_t k = 0; k < active.size(); ++k) {
        const std::size_t slot = std::min(k, top.size() - 1);
        active[k] = slot;
        if (candidate_word(slot) == end_id || last_step) {
          if (k == 0) entry.top_beam_finished = true;
          result.scores.push_back(top[slot].score);
          result.ids.push_back(candidate_sequence(slot));
          for (std::size_t j = secondary; j < top.size(); ++j) {
            if (candidate_word(j) != end_id) {
              active[k] = j;
              secondary = j + 1;
              break;
            }
          }
        }
      }

      bool finished = last_step;
      if (!finished)
        finished = allow_early_exit ? entry.top_beam_finished && result.ids.size() >= options.num_hypotheses
                                    : result.ids.size() >= candidates_wanted;
      if (finished) {
        for (std::size_t h = 0; h < result.scores.size(); ++h)
          result.scores[h] /= std::pow(static_cast<float>(result.ids[h].size()), options.length_penalty);
        std::vector<std::size_t> order(result.ids.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return result.scores[a] > result.scores[b]; });
        order.resize(std::min(order.size(), options.num_hypotheses));
        Hypotheses sorted;
        for (auto o : order) {
          sorted.ids.push_back(std::move(result.ids[o]));
          sorted.scores.push_back(result.scores[o]);
        }
        result = std::move(sorted);
        continue;
      }
      next_entries.push_back(entry);
      for (auto j : active) {
        origins.push_back(static_cast<std::int32_t>(candidate_row(j)));
        next_ids.push_back(candidate_word(j));
        next_scores.push_back(top[j].score);
        next_sequences.push_back(candidate_sequence(j));
      }
    }

    if (next_entries.empty()) break;
    entries = std::move(next_entries);
    ids = std::move(next_ids);
    scores = std::move(next_scores);
    sequences = std::move(next_sequences);
    decoder.select(origins);
  }
  return results;
}

}  // namespace nmt
