/*
 * Decodes UTF-8 one character at a time, and on that basis checks or repairs whole strings. The
 * check steps through the text by the scanner's lengths and stops at the first malformed byte. The
 * repair does its own matching instead, because it must know how much of a broken sequence was
 * good, which the scanner does not report.
 */
#include "common/utf8.hpp"

#include <algorithm>

namespace quorvel {

// Needs `at` < text.size(), since the lead byte is read unchecked. Malformed input yields length
// 1, so a caller adding the length moves on and retries at the next byte.
ScannedChar scan_utf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};

    std::size_t length;
    char32_t code_point, min;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code_point = lead & 0x1F, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code_point = lead & 0x0F, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code_point = lead & 0x07, min = 0x10000;
    else return {kInvalidCodePoint, 1};

    if (text.size() - at < length) return {kInvalidCodePoint, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {kInvalidCodePoint, 1};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are malformed.
    if (code_point < min || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
        return {kInvalidCodePoint, 1};
    return {code_point, length};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const ScannedChar c = scan_utf8(text, at);
        if (c.code_point == kInvalidCodePoint) return false;
        at += c.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    auto continuation = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        if (i >= text.size()) return false;
        const auto b = static_cast<unsigned char>(text[i]);
        return b >= lo && b <= hi;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t width = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                      : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        // The allowed range of the second byte, which excludes overlong forms,
        // surrogates and values past U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        // Counts the leading bytes that could still begin a character; 0 means `b` cannot start
        // one.
        std::size_t good = width == 0 ? 0 : 1;
        if (width > 1 && continuation(i + 1, lo, hi)) {
            good = 2;
            while (good < width && continuation(i + good)) ++good;
        }
        if (width != 0 && good == width) {
            out.append(text.substr(i, width));
            i += width;
        } else {
            out += "\xEF\xBF\xBD";
            // The whole good prefix shares one U+FFFD: E2 82 41 gives U+FFFD, then "A". A bad lead
            // has good == 0, so the minimum of 1 keeps the loop advancing.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

}  // namespace quorvel
