#include "translate/pack_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"
#include "context/languages.hpp"
#include "platform/file_names.hpp"
#include "translate/text.hpp"
#include "translate/tokenizer_check.hpp"

namespace quorvel {

namespace {

// The translation runtime behind a loaded pack.
class RuntimeTranslator final : public PackTranslator {
public:
    explicit RuntimeTranslator(nmt::Translator translator) : translator_(std::move(translator)) {}

    Result<std::vector<nmt::TranslationResult>> translate_batch(const PieceBatch& batch,
                                                                const nmt::TranslationOptions& options) override {
        try {
            return translator_.translate_batch(batch, options);
        } catch (const std::exception& e) {
            return Error(to_valid_utf8(e.what()));
        }
    }

private:
    nmt::Translator translator_;
};

// Whether the file system knows `path` (following links); unreadable metadata counts as absent.
bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

Result<std::unique_ptr<sentencepiece::SentencePieceProcessor>> load_tokenizer(const std::filesystem::path& file) {
    // The file is read here, never by the library: so that a FIFO or a device in
    // its place never blocks, and a failure names the file as every message does.
    // The library sees only a file the check has passed.
    const std::string name = display_name(file.native());
    auto opened = open_regular_file(file);
    if (!opened) return Error(name + ": " + opened.error().text());
    if (opened->size > kMaxTokenizerBytes) return Error(name + ": " + tokenizer_too_large().text());
    auto bytes = read_opened_file(*opened, kMaxTokenizerBytes);
    if (!bytes) return Error(name + ": " + bytes.error().text());
    if (Status checked = check_tokenizer(*bytes); !checked) return Error(name + ": " + checked.error().text());
    auto tokenizer = std::make_unique<sentencepiece::SentencePieceProcessor>();
    try {
        if (const auto status = tokenizer->LoadFromSerializedProto(*bytes); !status.ok())
            return Error(to_valid_utf8(status.ToString()));
    } catch (const std::exception& e) {
        return Error(to_valid_utf8(e.what()));
    }
    return tokenizer;
}

// The `source_prefix` of a metadata.json text: present only when the text is
// one JSON object (white space around it allowed) whose `source_prefix` is a string.
std::optional<std::string> source_prefix(const std::string& text) {
    const auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto found = value->find("source_prefix");
    if (found == value->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Result<std::unique_ptr<PackTranslator>> load_translator(const std::filesystem::path& model_dir) {
    // The runtime takes the folder's name as its bytes, and names it in its messages.
    const std::string& path = model_dir.native();
    try {
        nmt::TranslatorConfig config;
        // Four threads: measured one sentence after another with other programs running,
        // four are as fast as eight (the runtime takes fewer still when the cores are busy)
        // and leave the rest of a desktop's cores to those programs.
        config.num_threads = 4;
        return std::unique_ptr<PackTranslator>(std::make_unique<RuntimeTranslator>(nmt::Translator(path, config)));
    } catch (const std::exception& e) {
        return Error(message_naming(e.what(), path));
    }
}

}  // namespace

Result<LoadedPack> load_pack(const std::filesystem::path& packs_dir, const std::string& from, const std::string& to) {
    const std::string pair = from + "\u2192" + to;
    const std::string key = from + "_" + to;
    // A code holding a path separator would name a folder outside the packs folder.
    if (key.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return Error("the " + pair + " language pack is not installed");
    const std::filesystem::path folder = packs_dir / key;
    if (!entry_exists(folder / "model")) return Error("the " + pair + " language pack is not installed");

    // The message says what to do: the language's packs come whole from a new download.
    const std::string& language = from == "en" ? to : from;
    const std::string name(language_name(language).value_or(language));
    const auto damaged = [&](const Error& cause) {
        return Error("the " + pair + " language pack is damaged",
                     Error(cause.text() + "; delete " + name + " under Languages… and download it again"));
    };

    LoadedPack pack;
    pack.key = key;
    const bool separate = entry_exists(folder / "source.spm");
    auto source = load_tokenizer(folder / (separate ? "source.spm" : "sentencepiece.model"));
    if (!source) return damaged(source.error());
    auto target = load_tokenizer(folder / (separate ? "target.spm" : "sentencepiece.model"));
    if (!target) return damaged(target.error());
    pack.source_tokenizer = std::move(*source);
    pack.target_tokenizer = std::move(*target);

    if (auto metadata = read_whole_file(folder / "metadata.json")) pack.prefix = source_prefix(*metadata);

    auto translator = load_translator(folder / "model");
    if (!translator) return damaged(translator.error());
    pack.translator = std::move(*translator);
    return pack;
}

bool PackCache::is_open(const std::string& key) const {
    return std::any_of(open_packs.begin(), open_packs.end(), [&](const LoadedPack& pack) { return pack.key == key; });
}

Result<LoadedPack*> PackCache::open_pack(const std::string& from, const std::string& to) {
    const std::string key = from + "_" + to;
    for (auto it = open_packs.begin(); it != open_packs.end(); ++it) {
        if (it->key == key) {
            open_packs.splice(open_packs.end(), open_packs, it);
            return &open_packs.back();
        }
    }
    if (auto failed = failures_.find(key); failed != failures_.end()) return failed->second;
    // Not a pack of a PackJob: loaded here, on the caller's thread.
    auto loaded = loader(packs_dir, from, to);
    if (!loaded) return loaded.error();
    if (open_packs.size() >= kCapacity) open_packs.pop_front();
    open_packs.push_back(std::move(*loaded));
    return &open_packs.back();
}

void PackCache::clear() {
    loaded_.clear();
    while (!open_packs.empty()) open_packs.pop_front();
}

void PackCache::take_job(WorkerJob<PackCache> job) {
    if (Loaded* loaded = job.target<Loaded>()) {
        arrive(std::move(*loaded));
    } else if (PackJob* pack_job = job.target<PackJob>()) {
        held_.push_back(Held{false, std::move(pack_job->request), std::move(pack_job->packs),
                             std::move(pack_job->body), std::move(pack_job->jobs)});
    } else {
        held_.push_back(Held{true, {}, {}, std::move(job), {}});
    }
    run_held_jobs();
}

void PackCache::arrive(Loaded loaded) {
    loading_.erase(loaded.key);
    loaded_.insert_or_assign(loaded.key, std::move(loaded.pack));
    run_held_jobs();
}

bool PackCache::needed(const std::string& key) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& job) {
        return std::any_of(job.packs.begin(), job.packs.end(),
                           [&](const PackPair& pair) { return pair.first + "_" + pair.second == key; });
    });
}

bool PackCache::ready(const Held& job) const {
    return std::all_of(job.packs.begin(), job.packs.end(), [&](const PackPair& pair) {
        const std::string key = pair.first + "_" + pair.second;
        return is_open(key) || loaded_.contains(key);
    });
}

void PackCache::run_held_jobs() {
    while (run_first_ready() || start_missing_loads()) {
    }
}

// The first held job that may run now, run: a job in order only at the head;
// a PackJob once its packs are there, unless a job before it is in order or
// has its request.
bool PackCache::run_first_ready() {
    std::vector<PackPair> requests_before;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->in_order && it != held_.begin()) return false;
        const bool follows =
            std::find(requests_before.begin(), requests_before.end(), it->request) != requests_before.end();
        if (it->in_order || (!follows && ready(*it))) {
            Held job = std::move(*it);
            held_.erase(it);
            run(std::move(job));
            return true;
        }
        requests_before.push_back(it->request);
    }
    return false;
}

// Starts the loads of the packs the held jobs before the first job in order
// need (a job behind it may find other packs after it). True when a load
// could not start: its failure is there at once, so a job may now run.
bool PackCache::start_missing_loads() {
    const std::size_t failed_before = loaded_.size();
    for (const Held& job : held_) {
        if (job.in_order) break;
        for (const PackPair& pair : job.packs) {
            const std::string key = pair.first + "_" + pair.second;
            if (!is_open(key) && !loaded_.contains(key) && !loading_.contains(key)) start_load(pair, job.jobs);
        }
    }
    return loaded_.size() != failed_before;
}

void PackCache::start_load(const PackPair& pair, const JobSender<PackCache>& jobs) {
    const std::string key = pair.first + "_" + pair.second;
    loading_.insert(key);
    Status started = spawn_detached([load = loader, dir = packs_dir, pair, key, jobs]() {
        set_current_thread_name("pack-load");
        Result<LoadedPack> pack = [&]() -> Result<LoadedPack> {
            try {
                return load(dir, pair.first, pair.second);
            } catch (const std::exception& e) {
                return Error("the " + pair.first + "\u2192" + pair.second + " language pack could not be loaded",
                             Error(to_valid_utf8(e.what())));
            }
        }();
        // Refused when the worker is gone: the pack closes here.
        jobs.submit(Loaded{key, std::move(pack)});
    });
    if (!started) {
        loading_.erase(key);
        loaded_.insert_or_assign(key, Result<LoadedPack>(Error(
            "the " + pair.first + "\u2192" + pair.second + " language pack could not be loaded", started.error())));
    }
}

void PackCache::run(Held job) {
    if (!job.in_order) {
        // Its open packs first become the most recently used, so that putting
        // its loaded ones in the cache closes none of them.
        for (const PackPair& pair : job.packs) {
            const std::string key = pair.first + "_" + pair.second;
            for (auto it = open_packs.begin(); it != open_packs.end(); ++it)
                if (it->key == key) {
                    open_packs.splice(open_packs.end(), open_packs, it);
                    break;
                }
        }
        for (const PackPair& pair : job.packs) {
            const std::string key = pair.first + "_" + pair.second;
            auto found = loaded_.find(key);
            if (found == loaded_.end() || is_open(key)) continue;
            if (found->second) {
                Result<LoadedPack> pack = std::move(found->second);
                loaded_.erase(found);
                if (open_packs.size() >= kCapacity) open_packs.pop_front();
                open_packs.push_back(std::move(*pack));
            } else {
                failures_.insert_or_assign(key, found->second.error());
            }
        }
    }
    try {
        job.body(*this);
    } catch (...) {
        std::fputs("worker job panicked; continuing\n", stderr);
    }
    failures_.clear();
    drop_unneeded();
}

void PackCache::drop_unneeded() {
    std::erase_if(loaded_, [&](const auto& entry) { return !needed(entry.first); });
}

}  // namespace quorvel
