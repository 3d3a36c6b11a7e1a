#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Bytes as lower-case hexadecimal, two digits a byte (the form of a SHA-256
// digest in the manifest).
inline std::string lower_hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(kHex[bytes[i] >> 4]);
        hex.push_back(kHex[bytes[i] & 15]);
    }
    return hex;
}

// True when `text` is `digits` lower-case hexadecimal digits.
inline bool is_lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace quorvel
