/*
 * Turns batches of token strings into translated token strings with a loaded model and a team of
 * threads. The constructor fills both once, and each call of translate_batch then borrows them. A
 * call answers empty sentences directly, sorts the others by length and deals them into shares; a
 * share goes chunk by chunk through id lookup, encoder, decoder and beam search. Results are
 * stored under the sentence's original index, so the sorting does not show to the caller. Failures
 * of the standard library leave as Error with a message that says what was being done.
 */
#include "nmt/translator.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "beam_search.hpp"
#include "model.hpp"
#include "team.hpp"
#include "transformer.hpp"

namespace nmt {
namespace {

// Sentences decoded together; bounds the memory of the decoder caches.
constexpr std::size_t kMaxSubBatch = 32;
// More threads than this are not honoured.
constexpr std::size_t kMaxThreads = 256;

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1: 0 gives 1
// thread, 2 gives 2 and 16 gives 4.
std::size_t default_threads() {
  const auto cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(4, cores);
}

// Length of the source without the special tokens a caller may have put around it.
std::size_t content_length(const std::vector<std::string>& source, const Vocabulary& vocab) {
  std::size_t length = source.size();
  const auto& bos = vocab.special().bos;
  const auto& eos = vocab.special().eos;
  // A single token is both front and back, so the general branch could subtract it twice and wrap
  // the unsigned length.
  if (source.size() == 1) {
    if (source[0] == bos || source[0] == eos) --length;
  } else if (source.size() >= 2) {
    // With two or more tokens, {bos, eos} gives 2 - 1 - 1 = 0 and {bos, eos, code} gives 3 - 1 - 2
    // = 0, so both count as empty.
    if (source.front() == bos) --length;
    if (source.back() == eos)
      --length;
    else if (source[source.size() - 2] == eos)  // a language code comes last
      length -= 2;
  }
  return length;
}

std::vector<std::int32_t> source_ids(const Model& model, const std::vector<std::string>& source, std::size_t max_length) {
  const Vocabulary& vocab = *model.source_vocabulary;
  std::vector<std::int32_t> ids;
  ids.reserve(source.size() + 2);
  if (model.add_source_bos) ids.push_back(static_cast<std::int32_t>(vocab.bos_id()));
  for (const auto& piece : source) ids.push_back(static_cast<std::int32_t>(vocab.id(piece)));
  if (model.add_source_eos) ids.push_back(static_cast<std::int32_t>(vocab.eos_id()));
  // A max_length of 0 means no limit. With a limit of 4, [5 6 7 8 eos] becomes [5 6 7 eos] and [5
  // 6 7 eos code] becomes [5 6 eos code]. Being longer than a positive limit, ids has at least two
  // entries here, so the index size - 2 is valid.
  if (max_length > 0 && ids.size() > max_length) {
    // Keep the end token (and a language code after it) in the last positions.
    const auto eos = static_cast<std::int32_t>(vocab.eos_id());
    if (ids.back() == eos) {
      ids[max_length - 1] = eos;
    } else if (ids[ids.size() - 2] == eos && max_length >= 2) {
      ids[max_length - 2] = eos;
      ids[max_length - 1] = ids.back();
    }
    ids.resize(max_length);
  }
  return ids;
}

// Only the neutral value of each option passes; another one raises an Error instead of being
// silently ignored.
void check_options(const TranslationOptions& o) {
  if (o.coverage_penalty != 0) throw Error("unsupported option coverage_penalty (only 0 is supported)");
  if (o.repetition_penalty != 1) throw Error("unsupported option repetition_penalty (only 1 is supported)");
  if (o.no_repeat_ngram_size != 0) throw Error("unsupported option no_repeat_ngram_size (only 0 is supported)");
}

}  // namespace

struct Translator::Impl {
  std::shared_ptr<const Model> model;
  std::unique_ptr<Team> team;
};

Translator::Translator(const std::string& model_dir, const TranslatorConfig& config) : impl_(std::make_unique<Impl>()) {
  const std::size_t num_threads =
      config.num_threads ? std::min<std::size_t>(config.num_threads, kMaxThreads) : default_threads();
  try {
    impl_->model = load_model(model_dir);
    impl_->team = std::make_unique<Team>(num_threads);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error("not enough memory to load the model in " + model_dir);
  } catch (const std::exception& e) {
    throw Error(std::string("cannot load the model in ") + model_dir + ": " + e.what());
  }
}

// Defaulted here because destroying or moving a unique_ptr to Impl needs the complete type, which
// is defined above.
Translator::~Translator() = default;
Translator::Translator(Translator&&) noexcept = default;
Translator& Translator::operator=(Translator&&) noexcept = default;

std::vector<TranslationResult> Translator::translate_batch(const std::vector<std::vector<std::string>>& source,
                                                           const TranslationOptions& options) const {
  // A move leaves impl_ null, so this check must come before the first dereference.
  if (!impl_) throw Error("the translator was moved from");
  check_options(options);
  const Model& model = *impl_->model;
  const Vocabulary& target = *model.target_vocabulary;

  SearchOptions search;
  search.beam_size = options.beam_size;
  search.patience = options.patience;
  search.length_penalty = options.length_penalty;
  search.max_length = options.max_decoding_length;
  search.min_length = options.min_decoding_length;
  search.num_hypotheses = options.num_hypotheses;
  if (options.disable_unk) search.disabled_ids.push_back(static_cast<std::int32_t>(target.unk_id()));
  check_search_options(search);
  const auto start_id = static_cast<std::int32_t>(target.id(model.decoder_start_token));
  const auto end_id = static_cast<std::int32_t>(target.eos_id());

  try {
    Team& team = *impl_->team;
    std::vector<TranslationResult> results(source.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Sentences made only of special tokens never reach the encoder; they get the requested
      // number of empty hypotheses, each with score 0.
      if (content_length(source[i], *model.source_vocabulary) > 0) {
        pending.push_back(i);
        continue;
      }
      // An empty source translates to empty hypotheses.
      results[i].hypotheses.assign(options.num_hypotheses, {});
      if (options.return_scores) results[i].scores.assign(options.num_hypotheses, 0.f);
    }
    if (pending.empty()) return results;
    const Team::Busy busy(team);

    // With at least as many sentences as threads, the sentences are spread over the
    // threads, each decoding its share on its own: no synchronization between steps.
    // With fewer, they are decoded together and the threads share each step's products.
    const std::size_t threads = team.size();
    // With 8 threads, 20 sentences make 8 groups and 5 sentences make one. There are never more
    // groups than sentences, so no share is empty.
    const std::size_t groups = pending.size() >= threads ? threads : 1;
    std::vector<std::size_t> order = pending;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return source[x].size() > source[y].size(); });
    std::vector<std::vector<std::size_t>> shares(groups);
    // Dealing in turn from the sorted order balances the work: lengths 9, 7, 5, 3 over two groups
    // give {9, 5} and {7, 3}. Each share stays sorted, so its chunks hold sentences of similar
    // length.
    for (std::size_t i = 0; i < order.size(); ++i) shares[i % groups].push_back(order[i]);

    // May run on several threads at once. Each call has its own workspace and decoder, and an
    // index belongs to one share only, so no two calls write the same result.
    auto translate_share = [&](const std::vector<std::size_t>& share, Team* share_team) {
      Workspace workspace;
      workspace.team = share_team;
      // Rounds up twice to get even chunks within the bound: 33 sentences make 2 chunks of 17 and
      // 16, not 32 and 1. The share must not be empty, or the next line would divide by zero.
      const std::size_t chunks = (share.size() + kMaxSubBatch - 1) / kMaxSubBatch;
      const std::size_t chunk_size = (share.size() + chunks - 1) / chunks;
      for (std::size_t first = 0; first < share.size(); first += chunk_size) {
        const std::size_t last = std::min(share.size(), first + chunk_size);
        std::vector<std::vector<std::int32_t>> ids;
        for (std::size_t p = first; p < last; ++p)
          ids.push_back(source_ids(model, source[share[p]], options.max_input_length));
        const auto memories = encode(model, ids, workspace);
        TransformerDecoder decoder(model, memories, workspace);
        auto hypotheses = beam_search(decoder, ids.size(), start_id, end_id, search);
        for (std::size_t p = first; p < last; ++p) {
          auto& h = hypotheses[p - first];
          auto& result = results[share[p]];
          // End ids are stripped before the lookup, so a hypothesis that holds nothing else
          // becomes an empty list of pieces.
          for (auto& hyp : h.ids) {
            while (!hyp.empty() && hyp.back() == end_id) hyp.pop_back();
            std::vector<std::string> pieces;
            pieces.reserve(hyp.size());
            for (auto id : hyp) pieces.push_back(target.token(static_cast<std::size_t>(id)));
            result.hypotheses.push_back(std::move(pieces));
          }
          if (options.return_scores) result.scores = std::move(h.scores);
        }
      }
    };

    if (groups == 1) {
      // Threads that share each step wait for one another many times a step: only as many
      // as the cores other programs left idle.
      team.limit(team.idle_threads());
      translate_share(shares[0], &team);
    } else {
      team.limit(threads);
      // The team's threads are already taken by the shares, so each workspace gets a null team and
      // does not split its products.
      team.run(groups, [&](std::size_t g) { translate_share(shares[g], nullptr); });
    }
    return results;
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw Error("not enough memory to translate the batch");
  } catch (const std::exception& e) {
    throw Error(std::string("translation failed: ") + e.what());
  }
}

}  // namespace nmt
