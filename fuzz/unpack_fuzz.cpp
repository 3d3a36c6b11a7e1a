// Pack archives unpacked through libarchive by our own extraction loop. Whatever the
// archive holds, nothing may land outside the pack folder, no link may be created and
// the temporary folder is always gone afterwards.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz_files.hpp"
#include "models/unpack.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path) {
    std::fprintf(stderr, "unpack: %s: %s\n", what, path.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    // Four levels down, so that an entry that climbs out of the pack folder still
    // lands inside this private folder, where the walk below sees it.
    fuzz::TempFolder root;
    const fs::path packs = root.path() / "a" / "b" / "c" / "packs";
    fs::create_directories(packs);
    const fs::path pack = packs / "de_en";
    fuzz::MemoryFile archive(data, size);

    const Status unpacked = unpack_pack(archive.path(), pack, {unpacked_size_limit(size)});

    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) fail("cannot stat", path);
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) fail("neither a file nor a folder", path);
        const fs::path relative = path.lexically_relative(packs);
        const bool inside_pack = !relative.empty() && *relative.begin() == "de_en";
        const bool above_pack = path == packs || packs.string().starts_with(path.string() + "/");
        if (!inside_pack && !above_pack) fail("left outside the pack folder", path);
        if (!unpacked && inside_pack) fail("a failed unpack left a pack folder", path);
    }
    if (unpacked) {
        std::error_code ec;
        if (!fs::is_directory(pack / "model", ec)) fail("an installed pack without a model folder", pack);
    }
    return 0;
}
