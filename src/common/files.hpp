#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace quorvel {

// The whole content of a file; failures read "<system text> (os error N)".
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quorvel
