#include "models/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <system_error>

#include "models/download.hpp"
#include "models/manifest.hpp"
#include "models/unpack.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

enum class Kind { file, folder };

// What an entry named `name` in its folder must be to be a leftover; nothing
// when the name is no leftover's.
using LeftoverTest = std::optional<Kind> (*)(const std::string& name);

std::optional<Kind> model_leftover(const std::string& name) {
    if (is_download_file_name(name, model_partial_path({}).filename().string())) return Kind::file;
    return std::nullopt;
}

std::optional<Kind> pack_leftover(const std::string& name) {
    if (is_unpack_folder_name(name)) return Kind::folder;
    for (const Pack& pack : manifest().packs)
        if (is_download_file_name(name, pack_archive_path({}, pack).filename().string())) return Kind::file;
    return std::nullopt;
}

// Removes the leftovers among the first kMaxLeftoverScan entries of `folder`.
void remove_leftovers_in(const fs::path& folder, LeftoverTest leftover) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (int seen = 0; !ec && it != end && seen < kMaxLeftoverScan; it.increment(ec), ++seen) {
        const fs::path& path = it->path();
        const std::optional<Kind> kind = leftover(path.filename().string());
        if (!kind) continue;
        // lstat: a link is what it is, not what it points to.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        std::error_code ignored;
        if (*kind == Kind::file && S_ISREG(info.st_mode)) ::unlink(path.c_str());
        // remove_all never follows a link, at the top or inside.
        if (*kind == Kind::folder && S_ISDIR(info.st_mode)) fs::remove_all(path, ignored);
    }
}

}  // namespace

void remove_download_leftovers(const fs::path& models_dir) {
    remove_leftovers_in(models_dir, model_leftover);
    remove_leftovers_in(packs_dir(models_dir), pack_leftover);
}

}  // namespace quorvel
