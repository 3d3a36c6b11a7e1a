#pragma once
// What the end of a run could not finish is told again at the next start:
// notes kept in the data folder until then, one JSON string a line.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

inline constexpr const char* kEndNotesFile = "end-notes.jsonl";

// Adds `notes` to the file in `data_dir` (made when absent). Only a regular
// file of this user's with no other name is written to; nothing blocks.
Status save_end_notes(const std::filesystem::path& data_dir, const std::vector<std::string>& notes);

// The notes saved by earlier runs, oldest first (at most 64 KiB of them); the
// file is removed once read. Lines that are not a JSON string are left out.
std::vector<std::string> take_end_notes(const std::filesystem::path& data_dir);

}  // namespace quorvel
