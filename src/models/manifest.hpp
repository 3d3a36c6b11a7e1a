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

// A pack archive as a downloadable file.
inline Asset pack_asset(const Pack& pack) { return Asset{pack.url, pack.size, pack.sha256}; }

// Parses a manifest text; every key must be present with its type, and every
// entry must pass check_asset (a pack's languages also check_language).
Result<Manifest> parse_manifest(std::string_view text);

// An entry fit to download: an https URL without control characters (a NUL
// would end it early), a SHA-256 of 64 hexadecimal digits in either case.
Status check_asset(const Asset& asset);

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

// Where a download writes before its file is put in place (the name it tries first).
std::filesystem::path model_partial_path(const std::filesystem::path& models_dir);
std::filesystem::path pack_archive_path(const std::filesystem::path& models_dir, const Pack& pack);

// True when the pack folder holds an entry named "model", whatever it is.
bool pack_installed(const std::filesystem::path& models_dir, const Pack& pack);

}  // namespace quorvel
