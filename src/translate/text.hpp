#pragma once
// Text helpers of translation: the Unicode white-space set,
// sentence splitting and the tidy-up of decoded translations.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace quorvel {

// Characters are scanned with scan_utf8: a byte that does not start a
// well-formed sequence is never white space or a sentence terminator, and
// its byte is kept as it is.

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
