#pragma once

#include <string>

namespace quorvel {

// "<strerror text> (os error N)", the form every failed system call is shown in.
std::string os_error_text(int error_number);

}  // namespace quorvel
