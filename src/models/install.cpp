/*
 * Puts a speech model or a language's packs on disk and then tells the rest of the app about them.
 * Both install_asset overloads lead to run_installation, which picks the model or the language
 * path by id and turns errors and exceptions into one outcome for the final event. Either path
 * creates its folder, checks the free space, downloads through download_verified and puts the
 * result in place before it queues the model load or the cache clear. Progress goes through one
 * throttle per installation.
 */
#include "models/install.hpp"

#include <exception>
#include <functional>
#include <system_error>
#include <vector>

#include "context/languages.hpp"
#include "models/model_loading.hpp"
#include "models/unpack.hpp"
#include "translate/translation_jobs.hpp"
#include "common/os_error.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Used for messages; the division drops the remainder, so 1,572,864 bytes are shown as 1 MB.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A folder that already exists is no error, so repeated installations pass through here.
Status make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(os_error_text(ec.value()));
    return {};
}

// One installation: its request, its state and its progress reporting.
class Installation {
public:
    Installation(App& app, AppState& state, const Manifest& manifest, const CancelFlag& cancel,
                 const DownloadOptions& options, const std::string& id)
        : app_(app), state_(state), manifest_(manifest), cancel_(cancel), options_(options), throttle_(app, id) {}

    Status model() {
        const fs::path& models_dir = *state_.models_dir;
        if (Status made = make_folder(models_dir); !made) return made;
        const Asset& asset = manifest_.quorvel;
        if (Status space = ensure_free_space(app_.disk(), models_dir, asset.size); !space) return space;

        // download_verified reports only the bytes written; the total is added here.
        auto progress = [&](std::uint64_t done) { throttle_(done, asset.size); };
        auto partial = download_verified(asset, model_partial_path(models_dir), progress, cancel_, options_);
        if (!partial) return partial.error();

        const fs::path model = model_file_path(models_dir);
        std::error_code ec;
        // Both names lie in models_dir, so the rename replaces an older model in one step, and the
        // final name never holds a half-written download. The source is the returned name, which
        // may carry a random suffix.
        fs::rename(*partial, model, ec);
        if (ec) {
            // Saved first, because the remove below overwrites `ec`.
            const int error_number = ec.value();
            fs::remove(*partial, ec);
            return Error(os_error_text(error_number));
        }
        request_model_load(app_, state_.stt_jobs, state_.speech_model, model);
        return {};
    }

    // Fetches just the packs that are not installed yet, one after another. Packs unpacked before
    // a failure stay, so a new attempt can skip them. When none is missing, the loop does nothing
    // and the cache clear is still queued.
    Status language(const std::string& code) {
        const fs::path& models_dir = *state_.models_dir;
        const std::vector<const Pack*> listed = packs_for_language(manifest_, code);
        // A build's own download list may leave a language out: nothing to download is no success.
        if (listed.empty())
            return Error("the download list has no language pack for " + std::string(language_name(code).value_or(code)));
        std::vector<const Pack*> missing;
        std::uint64_t total = 0;
        for (const Pack* pack : listed) {
            if (pack_installed(models_dir, *pack)) continue;
            missing.push_back(pack);
            total += pack->size;
        }
        const fs::path packs = packs_dir(models_dir);
        // Also creates models_dir when it is missing, so the space check below asks about a folder
        // that exists.
        if (Status made = make_folder(packs); !made) return made;
        // Room for each archive and its unpacked folder.
        if (Status space = ensure_free_space(app_.disk(), models_dir, 2 * total); !space) return space;

        std::uint64_t offset = 0;
        for (const Pack* pack : missing) {
            // `offset` is the size of the packs already finished, so the packs share one progress
            // scale: with packs of 30 and 50 bytes, 10 bytes into the second reports 40 of 80.
            auto progress = [&](std::uint64_t done) { throttle_(offset + done, total); };
            auto archive =
                download_verified(pack_asset(*pack), pack_archive_path(models_dir, *pack), progress, cancel_, options_);
            if (!archive) return archive.error();
            // The unpacked files must fit beside the archive, and a small archive may not unpack to a huge folder.
            const UnpackLimits limits{unpacked_size_limit(pack->size), [&](std::uint64_t declared_total) {
                                          return ensure_free_space(app_.disk(), models_dir, declared_total);
                                      }};
            Status unpacked = unpack_pack(*archive, pack_folder(models_dir, *pack), limits, cancel_.get());
            std::error_code ignored;
            // Runs before the result is looked at, so the archive goes after a failed unpacking
            // too; failing to remove it does not change the outcome.
            fs::remove(*archive, ignored);
            // A failure while the flag is set counts as a cancellation, not as a bad pack. If
            // unpacking succeeded anyway, the pack is kept and the next download sees the flag.
            if (!unpacked && cancelled()) return Error("cancelled");
            if (!unpacked) return Error("could not unpack the " + pack->from + "\u2192" + pack->to + " pack", unpacked.error());
            offset += pack->size;
        }
        queue_pack_cache_clear(state_.translate_jobs);
        return {};
    }

private:
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

    App& app_;
    AppState& state_;
    const Manifest& manifest_;
    const CancelFlag& cancel_;
    const DownloadOptions& options_;
    ProgressThrottle throttle_;
};

// The manifest comes through a function so that it is first asked for inside the try block:
// manifest() throws when its text does not parse.
void run_installation(App& app, const std::function<const Manifest&()>& get_manifest, const std::string& id,
                      const RunningDownload& download, const DownloadOptions& options) {
    // Counts down last, however this ends: a deletion of the language may wait for it.
    struct EndSignal {
        std::latch& ended;
        ~EndSignal() { ended.count_down(); }
    } end_signal{*download.ended};
    // Declared after end_signal, so it is destroyed before the latch counts down.
    auto state = app.app_state();
    Status outcome = [&]() -> Status {
        try {
            if (!state) return Error("state not managed for downloads");
            Installation installation(app, *state, get_manifest(), download.cancel, options, id);
            return id == "quorvel" ? installation.model() : installation.language(id);
        } catch (const std::exception& e) {
            return Error("internal error", Error(e.what()));
        } catch (...) {
            return Error("internal error");
        }
    }();
    try {
        // Without a state there is no map to clean, but the final event below is still sent.
        if (state) state->downloads.with([&](auto& downloads) { downloads.erase(id); });
        emit_download_progress(app, DownloadEvent{id, 0, 0, true,
                                                  outcome ? std::nullopt : std::optional(outcome.error().text())});
    } catch (...) {
        // Nothing is left to report to.
    }
}

}  // namespace

// `id` is a copy of its own, so it stays valid while the map entry under that key is erased.
void install_asset(App& app, std::string id, RunningDownload download) {
    run_installation(app, []() -> const Manifest& { return manifest(); }, id, download, DownloadOptions{});
}

void install_asset(App& app, const Manifest& manifest, std::string id, RunningDownload download,
                   const DownloadOptions& options) {
    // The manifest is captured by reference and must outlive the call.
    run_installation(app, [&]() -> const Manifest& { return manifest; }, id, download, options);
}

Status ensure_free_space(DiskSpace& disk, const fs::path& folder, std::uint64_t needed) {
    auto available = disk.available_bytes(folder);
    // Exactly `needed` bytes free is not enough: needing 100 MiB with 100 MiB free fails with
    // "need 100 MB, 100 MB free".
    if (!available || *available > needed) return {};
    return Error("not enough disk space: need " + std::to_string(needed / kMiB) + " MB, " +
                 std::to_string(*available / kMiB) + " MB free");
}

}  // namespace quorvel
