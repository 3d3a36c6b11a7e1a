#pragma once
// Unpacking a language-pack archive into its pack folder.

#include <filesystem>

#include "common/error.hpp"

namespace quorvel {

// Extracts the ZIP `archive` into a fresh temporary folder beside
// `pack_folder`, checks that it holds exactly one top folder with a `model`
// folder inside, and puts that top folder in place of `pack_folder`. An old
// pack folder is moved aside first and deleted only once the new one is in
// place. Only regular files and folders are extracted, never outside the
// temporary folder. The temporary folder is always removed.
Status unpack_pack(const std::filesystem::path& archive, const std::filesystem::path& pack_folder);

}  // namespace quorvel
