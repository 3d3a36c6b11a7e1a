#pragma once
// Showing a file to the user in the desktop's file manager.

#include <filesystem>

#include "common/error.hpp"

namespace quorvel {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens the folder holding `file` (an absolute path) with the file
    // selected. Fails when no file manager answers. May wait several seconds
    // for one to start: never call it on the main thread.
    virtual Status show_file(const std::filesystem::path& file) = 0;
};

}  // namespace quorvel
