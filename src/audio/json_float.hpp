#pragma once
// A 32-bit float as a JSON number written the way the float reads (0.1, not
// 0.10000000149011612), or null when it is not finite.

#include <charconv>
#include <cmath>

#include "common/json.hpp"

namespace quorvel {

inline Json json_float(float value) {
    if (!std::isfinite(value)) return nullptr;
    char text[32];
    auto written = std::to_chars(text, text + sizeof text, value);
    double shortest = value;
    std::from_chars(text, written.ptr, shortest);
    return shortest;
}

}  // namespace quorvel
