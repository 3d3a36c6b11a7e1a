#include "translate/pack_cache.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/file_names.hpp"
#include "translate/text.hpp"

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
    auto bytes = read_whole_file(file);
    if (!bytes) return Error(display_name(file.native()) + ": " + bytes.error().text());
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

    const auto damaged = [&](const Error& cause) { return Error("the " + pair + " language pack is damaged", cause); };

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

Result<LoadedPack*> PackCache::open_pack(const std::string& from, const std::string& to) {
    const std::string key = from + "_" + to;
    for (auto it = open_packs.begin(); it != open_packs.end(); ++it) {
        if (it->key == key) {
            open_packs.splice(open_packs.end(), open_packs, it);
            return &open_packs.back();
        }
    }
    auto loaded = load_pack(packs_dir, from, to);
    if (!loaded) return loaded.error();
    if (open_packs.size() >= kCapacity) open_packs.pop_front();
    open_packs.push_back(std::move(*loaded));
    return &open_packs.back();
}

void PackCache::clear() {
    while (!open_packs.empty()) open_packs.pop_front();
}

}  // namespace quorvel
