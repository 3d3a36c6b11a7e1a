#include "models/delete_language.hpp"

#include <sys/stat.h>

#include "models/manifest.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {

Status delete_language(App& app, std::string code) {
    return delete_language(app, std::move(code), [](const std::filesystem::path& folder) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        return ec;
    });
}

Status delete_language(App& app, std::string code, const RemoveTree& remove_tree) {
    auto state = app.app_state();
    if (!state) return Error("state not managed for command `delete_language`");
    // No pack opened before this point holds a file of the folders below.
    if (Status cleared = clear_pack_cache(state->translate_jobs); !cleared) return cleared;

    for (const Pack* pack : packs_for_language(code)) {
        const std::filesystem::path folder = pack_folder(*state->models_dir, *pack);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) continue;
        if (remove_tree(folder)) return Error("could not delete " + folder.string());
    }
    return {};
}

}  // namespace quorvel
