#pragma once

#include <string>

#include "app/app.hpp"

namespace quorvel {

// The translate_text command: translates `text` on the "translate" worker.
Result<std::string> translate_text(App& app, std::string text, std::string from, std::string to);

}  // namespace quorvel
