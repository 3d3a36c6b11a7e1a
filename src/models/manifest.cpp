#include "models/manifest.hpp"

#include <stdexcept>

#include "common/json.hpp"

namespace quorvel {

extern const std::string_view kModelsJson;  // generated from data/models.json

namespace {

Result<std::string> string_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return Error(std::string("missing field `") + key + "`");
    if (!it->is_string()) return Error(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

Result<std::uint64_t> size_field(const Json& object) {
    auto it = object.find("size");
    if (it == object.end()) return Error("missing field `size`");
    if (!it->is_number_unsigned()) return Error(invalid_type(*it, "u64"));
    return it->get<std::uint64_t>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return parsed.error();
    const Json& root = *parsed;
    if (!root.is_object()) return Error(invalid_type(root, "struct Manifest"));

    auto quorvel = root.find("quorvel");
    if (quorvel == root.end()) return Error("missing field `quorvel`");
    if (!quorvel->is_object()) return Error(invalid_type(*quorvel, "struct Asset"));
    Manifest manifest;
    auto url = string_field(*quorvel, "url");
    if (!url) return url.error();
    auto size = size_field(*quorvel);
    if (!size) return size.error();
    auto sha = string_field(*quorvel, "sha256");
    if (!sha) return sha.error();
    manifest.quorvel = Asset{*url, *size, *sha};

    auto packs = root.find("packs");
    if (packs == root.end()) return Error("missing field `packs`");
    if (!packs->is_array()) return Error(invalid_type(*packs, "a sequence"));
    for (const Json& entry : *packs) {
        if (!entry.is_object()) return Error(invalid_type(entry, "struct Pack"));
        auto from = string_field(entry, "from");
        if (!from) return from.error();
        auto to = string_field(entry, "to");
        if (!to) return to.error();
        auto pack_size = size_field(entry);
        if (!pack_size) return pack_size.error();
        auto pack_sha = string_field(entry, "sha256");
        if (!pack_sha) return pack_sha.error();
        auto pack_url = string_field(entry, "url");
        if (!pack_url) return pack_url.error();
        manifest.packs.push_back(Pack{*from, *to, *pack_size, *pack_sha, *pack_url});
    }
    return manifest;
}

const Manifest& manifest() {
    static const Manifest parsed = [] {
        auto result = parse_manifest(kModelsJson);
        if (!result) throw std::logic_error("models.json is valid: " + result.error().text());
        return std::move(result).value();
    }();
    return parsed;
}

std::vector<const Pack*> packs_for_language(const Manifest& manifest, std::string_view code) {
    std::vector<const Pack*> packs;
    if (code == "en") return packs;
    for (const Pack& pack : manifest.packs)
        if (pack.from == code || pack.to == code) packs.push_back(&pack);
    return packs;
}

std::filesystem::path model_file_path(const std::filesystem::path& models_dir) { return models_dir / "quorvel.nmod"; }

std::filesystem::path packs_dir(const std::filesystem::path& models_dir) { return models_dir / "packs"; }

std::filesystem::path pack_folder(const std::filesystem::path& models_dir, const Pack& pack) {
    return packs_dir(models_dir) / (pack.from + "_" + pack.to);
}

bool pack_installed(const std::filesystem::path& models_dir, const Pack& pack) {
    std::error_code ec;
    return std::filesystem::exists(pack_folder(models_dir, pack) / "model", ec);
}

}  // namespace quorvel
