/*
 * Trims, splits and tidies text by scanning it one character at a time. Trimming, splitting and
 * tidying all cross gaps with the same skipping step, so they agree on what white space is.
 * Splitting trims first and relies on it: no gap is left at the end to become an empty sentence.
 */
#include "translate/text.hpp"

namespace quorvel {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// The byte offset of the first character at or after `at` that is not white space.
std::size_t skip_white_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const ScannedChar c = scan_utf8(text, at);
        if (!is_white_space(c.code_point)) break;
        at += c.length;
    }
    return at;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    text.remove_prefix(skip_white_space(text, 0));
    // Scan forward, remembering where the last character that is not white space ends.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const ScannedChar c = scan_utf8(text, at);
        at += c.length;
        if (!is_white_space(c.code_point)) end = at;
    }
    return text.substr(0, end);
}

std::vector<std::string> split_sentences(std::string_view text) {
    text = trim_white_space(text);
    std::vector<std::string> sentences;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        const ScannedChar c = scan_utf8(text, at);
        at += c.length;
        // A terminator at the very end makes no cut here; the code after the loop takes that
        // sentence. In "Wait... what?" only the third point has white space behind it, so the
        // first cut gives "Wait...".
        if (!is_terminator(c.code_point) || at == text.size()) continue;
        if (!is_white_space(scan_utf8(text, at).code_point)) continue;
        sentences.emplace_back(trim_white_space(text.substr(start, at - start)));
        at = start = skip_white_space(text, at);
    }
    // The remainder counts as a sentence even without a terminator. Empty input adds nothing.
    if (start < text.size()) sentences.emplace_back(text.substr(start));
    return sentences;
}

std::string tidy_translation(std::string_view decoded) {
    static constexpr std::string_view kWordMarker = "\u2581";
    std::string spaced;
    spaced.reserve(decoded.size());
    for (std::size_t at = 0; at < decoded.size();) {
        // Near the end substr gives a shorter view, which cannot equal the three-byte marker, so
        // nothing is read past the end.
        if (decoded.substr(at, kWordMarker.size()) == kWordMarker) {
            spaced += ' ';
            at += kWordMarker.size();
        } else {
            spaced += decoded[at++];
        }
    }

    std::string out;
    std::string_view rest = spaced;
    // Markers are spaces by now, so "▁Guten▁▁Tag" arrives as " Guten  Tag" and leaves as "Guten
    // Tag".
    while (true) {
        rest.remove_prefix(skip_white_space(rest, 0));
        if (rest.empty()) break;
        std::size_t end = 0;
        while (end < rest.size()) {
            const ScannedChar c = scan_utf8(rest, end);
            if (is_white_space(c.code_point)) break;
            end += c.length;
        }
        if (!out.empty()) out += ' ';
        out.append(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return out;
}

}  // namespace quorvel
