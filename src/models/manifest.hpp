#pragma once
// The compiled-in download manifest and where installed models live.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

struct Asset {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Pack {
    std::string from;
    std::string to;
    std::uint64_t size = 0;
    std::string sha256;
    std::string url;
};

struct Manifest {
    Asset quorvel;
    std::vector<Pack> packs;
};

// Parses a manifest text; every key must be present with its type.
Result<Manifest> parse_manifest(std::string_view text);

// The compiled-in manifest, parsed on first use (thread-safe) and shared afterwards.
// A compiled-in text that does not parse is a build defect: it throws.
const Manifest& manifest();

// The packs a language needs, in manifest order ("en" needs none).
std::vector<const Pack*> packs_for_language(const Manifest& manifest, std::string_view code);
inline std::vector<const Pack*> packs_for_language(std::string_view code) {
    return packs_for_language(manifest(), code);
}

std::filesystem::path model_file_path(const std::filesystem::path& models_dir);
std::filesystem::path packs_dir(const std::filesystem::path& models_dir);
std::filesystem::path pack_folder(const std::filesystem::path& models_dir, const Pack& pack);

// True when the pack folder holds an entry named "model", whatever it is.
bool pack_installed(const std::filesystem::path& models_dir, const Pack& pack);

}  // namespace quorvel
