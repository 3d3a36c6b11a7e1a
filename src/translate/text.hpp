#pragma once
// Text helpers of translation: UTF-8 scanning, the Unicode white-space set,
// sentence splitting and the tidy-up of decoded translations.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One scanned character: its code point and its length in bytes. A byte that
// does not start a well-formed UTF-8 sequence is a character of length 1
// whose code point is kInvalidCodePoint; it is never white space or a
// sentence terminator, and its byte is kept as it is.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
struct ScannedChar {
    char32_t code_point;
    std::size_t length;
};
ScannedChar scan_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);
// `text` with every malformed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The Unicode White_Space set.
bool is_white_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Cuts `text` into sentences: a sentence ends after ".", "!", "?" or "…" when
// white space follows. Never yields an empty sentence; white space inside a
// sentence, line breaks included, stays as it is.
std::vector<std::string> split_sentences(std::string_view text);

// A decoded translation made tidy: every "▁" becomes a space, and the words
// are joined by single spaces with nothing at either end.
std::string tidy_translation(std::string_view decoded);

}  // namespace quorvel
