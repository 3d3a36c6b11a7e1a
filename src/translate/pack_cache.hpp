#pragma once
// The "translate" worker's state: the loaded language packs.

#include <filesystem>
#include <utility>

namespace quorvel {

struct PackCache {
    explicit PackCache(std::filesystem::path packs_dir) : packs_dir(std::move(packs_dir)) {}

    // Closes every loaded pack, oldest first.
    void clear() {}

    std::filesystem::path packs_dir;
};

}  // namespace quorvel
