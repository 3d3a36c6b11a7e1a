#pragma once
// What installations of a process that has ended left behind.

#include <filesystem>

namespace quorvel {

// At most this many entries of a folder are looked at for leftovers.
inline constexpr int kMaxLeftoverScan = 10'000;

// Removes the files and folders an installation writes while it runs and
// removes when it ends, as a process that has ended may have left them:
// "quorvel.nmod.partial" in `models_dir`, each pack's ".<from>_<to>.partial"
// and the ".unpack-<pid>-<n>" folders in its packs folder (each download name
// also with the random suffix taken while its name was in use). Only these
// exact names are removed, and only a regular file or a real folder (what an
// installation writes); a link is never followed, and anything else is left.
// Call it only while no installation of this data folder runs. Failures are
// ignored: what stays is tried again at the next start.
void remove_download_leftovers(const std::filesystem::path& models_dir);

}  // namespace quorvel
