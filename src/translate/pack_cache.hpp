#pragma once
// The "translate" worker's state: the language packs it has opened, at most
// three, least recently used first, and the loading of a pack from its folder.
// Only the worker thread touches a PackCache, so nothing here is locked.

#include <sentencepiece_processor.h>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nmt/translator.hpp>

#include "common/error.hpp"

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
// cause when a tokenizer or the translator cannot be loaded.
Result<LoadedPack> load_pack(const std::filesystem::path& packs_dir, const std::string& from, const std::string& to);

struct PackCache {
    static constexpr std::size_t kCapacity = 3;

    explicit PackCache(std::filesystem::path packs_dir) : packs_dir(std::move(packs_dir)) {}

    // The pack for the pair, now the most recently used one: found in the
    // cache without reading the disk, or loaded. A fourth pack is loaded
    // before the least recently used one is closed; a failed load changes nothing.
    Result<LoadedPack*> open_pack(const std::string& from, const std::string& to);

    // Closes every loaded pack, oldest first.
    void clear();

    std::filesystem::path packs_dir;
    std::list<LoadedPack> open_packs;  // least recently used first
};

}  // namespace quorvel
