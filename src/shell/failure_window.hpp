#pragma once
// A start that cannot run says why in a window as well as on standard error:
// started from a menu, the program has no terminal where anyone reads it.

#include <string>

namespace quorvel::shell {

// Shows `message` in a modal error dialog ("<product> couldn't start", the
// message below it) and returns once the user has closed it. Returns at once
// when no display can be opened. Main thread only; runs a main loop of its
// own meanwhile.
void show_failure_window(const std::string& product, const std::string& message);

}  // namespace quorvel::shell
