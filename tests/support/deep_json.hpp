#pragma once
// JSON texts nested to a chosen depth, for the readers' nesting bound.

#include <cstddef>
#include <string>

namespace quorvel::testing {

// `levels` arrays inside each other around `inner`: nested_arrays(2, "1") is "[[1]]".
inline std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace quorvel::testing
