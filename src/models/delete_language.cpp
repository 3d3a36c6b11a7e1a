#include "models/delete_language.hpp"

#include <sys/stat.h>

#include <latch>
#include <memory>

#include "models/manifest.hpp"
#include "platform/file_names.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
namespace {

// Cancels the download of `code`, as cancel_download does, and waits until its
// installation has ended: after that it installs nothing more. The cancel
// interrupts a transfer even while it waits for data, so the wait is short.
void stop_download(AppState& state, const std::string& code) {
    std::shared_ptr<std::latch> ended = state.downloads.with([&](auto& downloads) -> std::shared_ptr<std::latch> {
        auto it = downloads.find(code);
        if (it == downloads.end()) return nullptr;
        it->second.cancel->store(true, std::memory_order_relaxed);
        return it->second.ended;
    });
    if (ended) ended->wait();
}

}  // namespace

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
    // Deletions take turns: a second one of the same language then finds nothing left to remove.
    TurnQueue::Ticket turn = state->deletion_turns->draw();
    turn.wait();

    const auto packs = packs_for_language(code);
    // Only a language has packs: the speech model's download ("quorvel") is left alone.
    if (!packs.empty()) stop_download(*state, code);
    // No pack opened before this point, the ones just installed included, holds a file of the folders below.
    if (Status cleared = clear_pack_cache(state->translate_jobs); !cleared) return cleared;

    for (const Pack* pack : packs) {
        const std::filesystem::path folder = pack_folder(*state->models_dir, *pack);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) continue;
        if (remove_tree(folder)) return Error("could not delete " + display_name(folder.native()));
    }
    return {};
}

}  // namespace quorvel
