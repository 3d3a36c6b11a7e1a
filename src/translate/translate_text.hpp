#pragma once

#include <string>

#include "context/app.hpp"

namespace quorvel {

// The translate_text command: the source must be a language that can be
// spoken, the target one of the table; then the text is translated on the
// "translate" worker and the answer awaited.
Result<std::string> translate_text(App& app, std::string text, std::string from, std::string to);

}  // namespace quorvel
