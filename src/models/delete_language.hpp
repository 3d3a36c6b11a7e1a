#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "context/app.hpp"

namespace quorvel {

// The delete_language command: cancels the language's running download and
// waits for its end, has the "translate" worker empty its pack cache and
// waits for that, then removes the language's pack folders. Deletions run one
// at a time.
Status delete_language(App& app, std::string code);

// Removes a folder with everything in it; tests replace it to provoke failures.
using RemoveTree = std::function<std::error_code(const std::filesystem::path&)>;
Status delete_language(App& app, std::string code, const RemoveTree& remove_tree);

}  // namespace quorvel
