#pragma once
// The "translate" worker's state: the language packs it has opened, at most
// three, least recently used first, and the loading of a pack from its folder.
// Only the worker thread touches a PackCache, so nothing here is locked.
//
// Loading a pack takes from a fraction of a second to many (a large tokenizer,
// the model's weights), so the worker does not load the packs of its jobs
// itself: a job that needs packs (a PackJob) waits while threads of their own
// load them, and the jobs behind it that find their packs open run meanwhile.
// Jobs of one request (the same pair of languages, as a recording's blocks)
// keep their order, and every other job (a clear, a meeting's end, a question
// about the cache) waits for all jobs queued before it, as on any worker.

#include <sentencepiece_processor.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nmt/translator.hpp>

#include "common/error.hpp"
#include "common/unique_function.hpp"
#include "worker/worker.hpp"

namespace quorvel {

using PieceBatch = std::vector<std::vector<std::string>>;

// The batch call of a pack's translation model. Tests put fakes in its place.
class PackTranslator {
public:
    virtual ~PackTranslator() = default;
    // One result per input, in input order, or the runtime's failure.
    virtual Result<std::vector<nmt::TranslationResult>> translate_batch(const PieceBatch& batch,
                                                                        const nmt::TranslationOptions& options) = 0;
};

// One opened pack. Destroying it closes the translator and both tokenizers.
struct LoadedPack {
    std::string key;  // the folder name, e.g. "de_en"
    std::unique_ptr<PackTranslator> translator;
    std::optional<std::string> prefix;  // put before every source sentence
    // Always two processors, also when both come from one file.
    std::unique_ptr<sentencepiece::SentencePieceProcessor> source_tokenizer;
    std::unique_ptr<sentencepiece::SentencePieceProcessor> target_tokenizer;
};

// Loads the pack `from`_`to` below `packs_dir`: "the de→en language pack is
// not installed" without a `model` entry, else "... is damaged" over the
// cause and what to do about it when a tokenizer or the translator cannot be
// loaded. A tokenizer file is checked (check_tokenizer) before sentencepiece
// reads it. Safe on any thread.
Result<LoadedPack> load_pack(const std::filesystem::path& packs_dir, const std::string& from, const std::string& to);

// A pack's language pair, as its folder names it: {"de", "en"} is "de_en".
using PackPair = std::pair<std::string, std::string>;

struct PackCache;

// A job of the "translate" worker that opens the packs `packs` (in this order)
// for the request `request` (the pair asked for, which may go through English).
// The worker runs it once each pack is open or has failed to load; the loads
// hand their packs back to the worker through `jobs`.
struct PackJob {
    PackPair request;
    std::vector<PackPair> packs;
    UniqueFunction<void(PackCache&)> body;
    JobSender<PackCache> jobs;

    // Run by hand (not by the worker): the body, which loads what it opens.
    void operator()(PackCache& cache) { body(cache); }
};

struct PackCache {
    static constexpr std::size_t kCapacity = 3;
    using Loader =
        std::function<Result<LoadedPack>(const std::filesystem::path& packs_dir, const std::string& from, const std::string& to)>;

    explicit PackCache(std::filesystem::path packs_dir) : packs_dir(std::move(packs_dir)) {}

    // The pack for the pair, now the most recently used one: found in the
    // cache without reading the disk, or loaded. A fourth pack is loaded
    // before the least recently used one is closed; a failed load changes nothing.
    // In a PackJob, a pack of its `packs` is open already, or its failure to
    // load is the answer; no pack is loaded on the worker.
    Result<LoadedPack*> open_pack(const std::string& from, const std::string& to);

    // Closes every loaded pack, oldest first, and forgets the outcomes of
    // loads that held jobs wait for (they load again).
    void clear();

    // The worker's hook (run_worker): runs the job now, or holds it back until
    // the jobs it must follow have run and its packs are loaded.
    void take_job(WorkerJob<PackCache> job);

    std::filesystem::path packs_dir;
    std::list<LoadedPack> open_packs;  // least recently used first
    // What loads a pack on a loader thread; tests hold loads here.
    Loader loader = load_pack;

    // A loader thread's outcome, handed back as a job of its own.
    struct Loaded {
        std::string key;
        Result<LoadedPack> pack;
        void operator()(PackCache& cache) { cache.arrive(std::move(*this)); }
    };

private:
    struct Held {
        bool in_order = false;  // any other job: it waits for every job before it
        PackPair request;
        std::vector<PackPair> packs;
        UniqueFunction<void(PackCache&)> body;
        JobSender<PackCache> jobs;
    };

    void arrive(Loaded loaded);
    // Runs the held jobs that may run, and starts the loads the others need.
    void run_held_jobs();
    bool run_first_ready();
    bool start_missing_loads();
    void start_load(const PackPair& pair, const JobSender<PackCache>& jobs);
    void run(Held job);
    bool is_open(const std::string& key) const;
    bool ready(const Held& job) const;
    bool needed(const std::string& key) const;
    void drop_unneeded();

    std::deque<Held> held_;
    std::set<std::string> loading_;                     // the keys of the packs loading
    std::map<std::string, Result<LoadedPack>> loaded_;  // outcomes for held jobs, not yet in the cache
    std::map<std::string, Error> failures_;             // while a job runs: the packs that failed to load
};

}  // namespace quorvel
