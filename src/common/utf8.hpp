#pragma once
// UTF-8 scanning and the one repair of text that may not be UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// One scanned character: its code point and its length in bytes. A byte that
// does not start a well-formed UTF-8 sequence is a character of length 1
// whose code point is kInvalidCodePoint.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
struct ScannedChar {
    char32_t code_point;
    std::size_t length;
};
ScannedChar scan_utf8(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// `text` with each invalid UTF-8 sequence replaced by one U+FFFD: a lone
// byte, or the longest start of a well-formed sequence that breaks off
// ("\xE2\x82" then "x" gives one U+FFFD and "x"). Overlong forms, surrogates
// and values past U+10FFFF are invalid from their first byte on that the
// well-formed ranges exclude, so "\xC0\xAF" gives two U+FFFD. This is the
// practice Unicode recommends and what lossy UTF-8 decoders do.
//
// Every text from outside that is shown as UTF-8 takes this rule: the speech
// engine's error text, and the translation runtime's and the tokenizer's error
// texts.
std::string to_valid_utf8(std::string_view text);

}  // namespace quorvel
