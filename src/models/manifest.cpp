/*
 * Turns the compiled-in JSON text into a checked Manifest and derives the names under which
 * downloads and installed files lie. parse_manifest reads the fields through string_field and
 * size_field, runs the language and asset checks, and returns the first problem as an Error;
 * manifest() turns such an Error into an exception. The path functions just build names, while
 * pack_installed looks at the disk.
 */
#include "models/manifest.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "common/json.hpp"
#include "context/languages.hpp"

namespace quorvel {

// Declared outside the unnamed namespace, which would give it internal linkage and hide the
// generated definition.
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
    // Negative numbers and fractions are refused here; 0 passes.
    if (!it->is_number_unsigned()) return Error(invalid_type(*it, "u64"));
    return it->get<std::uint64_t>();
}

Status check_url(std::string_view url) {
    // Taken as unsigned char, so bytes from 0x80 up are not negative and do not count as below
    // 0x20.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return Error("url holds a control character");
    constexpr std::string_view kScheme = "https://";
    const bool https = url.size() > kScheme.size() &&
                       std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char expected, char c) {
                           return expected == std::tolower(static_cast<unsigned char>(c));
                       });
    if (!https) return Error("url is not an https address");
    return {};
}

Status check_sha256(std::string_view digest) {
    if (digest.size() != 64 ||
        !std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return Error("sha256 is not 64 hexadecimal digits");
    return {};
}

}  // namespace

Status check_asset(const Asset& asset) {
    if (Status url = check_url(asset.url); !url) return url;
    return check_sha256(asset.sha256);
}

// Nothing partial is returned: one bad pack fails the whole manifest.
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
    if (Status checked = check_asset(manifest.quorvel); !checked) return Error("quorvel", checked.error());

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
        // The order follows Pack's members, sha256 before url, unlike Asset, where url comes
        // first. Both are strings, so a swap would still compile.
        Pack pack{*from, *to, *pack_size, *pack_sha, *pack_url};
        // Both codes become part of file and folder names, so they are checked before the pack is
        // kept. Each later check runs only if the earlier ones passed, which keeps the first
        // error.
        Status checked = check_language(pack.from);
        if (checked) checked = check_language(pack.to);
        if (checked) checked = check_asset(pack_asset(pack));
        // Just the accepted packs have been added so far, so their count is the index of the
        // failing entry: a bad third entry gives "packs[2]".
        if (!checked) return Error("packs[" + std::to_string(manifest.packs.size()) + "]", checked.error());
        manifest.packs.push_back(std::move(pack));
    }
    return manifest;
}

const Manifest& manifest() {
    // If the initializer throws, the static stays uninitialized and the next call parses again.
    static const Manifest parsed = [] {
        auto result = parse_manifest(kModelsJson);
        if (!result) throw std::logic_error("models.json is valid: " + result.error().text());
        return std::move(result).value();
    }();
    return parsed;
}

// The pointers lead into `manifest.packs`, so the manifest must outlive them and its vector must
// stay unchanged. A pack matches on either side: "de" gets both de→en and en→de.
std::vector<const Pack*> packs_for_language(const Manifest& manifest, std::string_view code) {
    std::vector<const Pack*> packs;
    // Without this early return, "en" would match each pack that has English on either side.
    if (code == "en") return packs;
    for (const Pack& pack : manifest.packs)
        if (pack.from == code || pack.to == code) packs.push_back(&pack);
    return packs;
}

std::filesystem::path model_file_path(const std::filesystem::path& models_dir) { return models_dir / "quorvel.nmod"; }

std::filesystem::path packs_dir(const std::filesystem::path& models_dir) { return models_dir / "packs"; }

// The direction is part of the name: "de_en" and "en_de" are separate folders.
std::filesystem::path pack_folder(const std::filesystem::path& models_dir, const Pack& pack) {
    return packs_dir(models_dir) / (pack.from + "_" + pack.to);
}

// Lies in the same folder as the final model file, so Installation::model can rename it into
// place.
std::filesystem::path model_partial_path(const std::filesystem::path& models_dir) {
    return models_dir / "quorvel.nmod.partial";
}

// The leading dot and the ending keep the archive apart from the unpacked folder beside it:
// ".de_en.partial" and "de_en". The leftover cleanup builds the names it looks for with this
// function, so after a change here it no longer recognizes files left under the old name.
std::filesystem::path pack_archive_path(const std::filesystem::path& models_dir, const Pack& pack) {
    return packs_dir(models_dir) / ("." + pack.from + "_" + pack.to + ".partial");
}

bool pack_installed(const std::filesystem::path& models_dir, const Pack& pack) {
    std::error_code ec;
    // An error while looking gives false, so the pack counts as missing and Installation::language
    // downloads it again.
    return std::filesystem::exists(pack_folder(models_dir, pack) / "model", ec);
}

}  // namespace quorvel
