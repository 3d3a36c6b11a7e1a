#pragma once
// Unpacking a language-pack archive into its pack folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

// What an archive may unpack to.
struct UnpackLimits {
    // The most bytes the archive's entries may declare in all.
    std::uint64_t max_total = 0;
    // Called with the entries' declared total before anything is written (the
    // free-space test); its failure ends the unpacking. None: no such test.
    std::function<Status(std::uint64_t declared_total)> check_room;
};

// How many times its own size a pack archive may unpack to. Pack files are
// mostly quantized weights that compress little (real packs unpack to 1 to 1.5
// times their size); the rest leaves room for packs with much text in them.
inline constexpr std::uint64_t kMaxUnpackRatio = 20;

// The `max_total` for an archive of `archive_size` bytes (saturating).
std::uint64_t unpacked_size_limit(std::uint64_t archive_size);

// Extracts the ZIP `archive` into a fresh temporary folder beside
// `pack_folder`, checks that it holds exactly one top folder with a `model`
// folder inside, and puts that top folder in place of `pack_folder`. An old
// pack folder is moved aside first and deleted only once the new one is in
// place. Only regular files and folders are extracted, never outside the
// temporary folder. The temporary folder is always removed.
//
// Before anything is written, the sizes the entries declare are added up (an
// entry without a declared size is refused); a total above `limits.max_total`
// is refused, then `limits.check_room` is asked. While extracting, no entry
// writes more than it declares and all of them together no more than that
// total. Entry names are read as UTF-8 whatever the locale.
//
// `cancel`, when given, is read before each entry and each block written and
// once more before the folder is put in place; once set, the unpacking fails
// with "cancelled" and changes nothing.
Status unpack_pack(const std::filesystem::path& archive, const std::filesystem::path& pack_folder,
                   const UnpackLimits& limits, const std::atomic<bool>* cancel = nullptr);

// True for the names of the temporary folders unpack_pack makes:
// ".unpack-<digits>-<digits>".
bool is_unpack_folder_name(std::string_view name);

}  // namespace quorvel
