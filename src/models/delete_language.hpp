#pragma once

#include <string>

#include "app/app.hpp"

namespace quorvel {

// The delete_language command: empties the pack cache, then removes the packs.
Status delete_language(App& app, std::string code);

}  // namespace quorvel
