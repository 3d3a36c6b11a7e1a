#pragma once
// The two dictation settings and settings.json.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

enum class DictationMode { spoken, translated };

constexpr std::string_view mode_text(DictationMode mode) {
    return mode == DictationMode::translated ? "translated" : "spoken";
}

struct Settings {
    bool enabled = true;
    DictationMode default_mode = DictationMode::spoken;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads settings.json; any problem with the file gives both defaults.
Settings read_settings(const std::filesystem::path& path);

// The exact text written: two-space indented object, LF line ends, no final line end.
std::string settings_text(const Settings& settings);

// Creates the folder (with its parents) and replaces the file through a
// temporary file of its own in the same folder and a rename, so a failed write
// never leaves a partial file. The temporary file is always created new: what
// already lies at a temporary name (a file, a folder, a link) is left as it is
// and another name is taken. Failures read "<system text> (os error N)".
Status write_settings(const std::filesystem::path& path, const Settings& settings);

// Removes the temporary files write_settings left when its process ended
// before the rename: regular files named "<name>.tmp" or "<name>.tmp-<16
// hexadecimal digits>" beside `path`, among the folder's first 10,000 entries.
// Anything else at those names (a link, a folder, a FIFO) is left as it is.
// Call it only while no other process writes this file. Failures are ignored.
void remove_settings_leftovers(const std::filesystem::path& path);

}  // namespace quorvel
