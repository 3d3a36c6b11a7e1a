#pragma once
// Installing the speech model ("quorvel") or a language's packs.

#include <cstdint>
#include <filesystem>
#include <string>

#include "context/app.hpp"
#include "models/download.hpp"
#include "models/manifest.hpp"

namespace quorvel {

// Runs on the download's own thread with the compiled-in manifest. Always
// removes `id` from the downloads map, then sends the final "download" event,
// then counts down `download.ended`.
void install_asset(App& app, std::string id, RunningDownload download);

// The same with a given manifest and download options.
void install_asset(App& app, const Manifest& manifest, std::string id, RunningDownload download,
                   const DownloadOptions& options);

// Fails with "not enough disk space: need {} MB, {} MB free" unless more than
// `needed` bytes are free where `folder` lies. When the free space cannot be
// read, the check is skipped.
Status ensure_free_space(DiskSpace& disk, const std::filesystem::path& folder, std::uint64_t needed);

}  // namespace quorvel
