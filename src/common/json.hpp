#pragma once
// JSON for replies and events (keys keep their insertion order) and the
// readers of outside text: exactly one value, JSON white space only, no
// byte-order mark, no NUL byte, nothing after the value, and no nesting deeper
// than kMaxJsonDepth; the strict reader also refuses a key twice in one object.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

using Json = nlohmann::ordered_json;

// Arrays and objects nested inside each other, at most. Far beyond any file or
// message of this program; the bound keeps every later copy of a value, which
// recurses, within the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses `text` strictly. Failures read like "duplicate key `x`", "trailing
// characters at line 2 column 1" or "nesting deeper than 256 levels at line 1
// column 257"; readers of records name a repeated key a "field" through
// `duplicate_noun`.
Result<Json> parse_json_strict(std::string_view text, std::string_view duplicate_noun = "key");

// Parses `text` within the same bounds, but a repeated key keeps its last value.
Result<Json> parse_json(std::string_view text);

// A short description of a JSON value's type for mismatch messages:
// `string "abc"`, `integer 3`, `boolean true`, `null`, `a map`, `a sequence`...
std::string describe_json_value(const Json& value);

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);

// "invalid value: <found>, expected <expected>": the right type, but not a value
// the reader takes (a number out of range, say).
std::string invalid_value(const Json& found, std::string_view expected);

// ---- byte escapes: text that is not UTF-8, carried through JSON ----
//
// File names are bytes, and some are not UTF-8 (names from older systems,
// archives, network shares). Between the core and its pages such text travels
// with each byte that begins no well-formed UTF-8 sequence written as the
// escaped lone surrogate 0xDC00 + byte, \udc80 to \udcff (the convention
// Python calls surrogateescape). A page's string holds a lone surrogate like
// any other character, and JSON.stringify writes it back in the same escape,
// so a name makes the round trip byte for byte. Well-formed UTF-8 holds no
// surrogate, so the escapes can stand for nothing but these bytes.

// `value` as compact JSON text, every string (keys too) with byte escapes;
// the text itself is always valid UTF-8.
std::string json_text_with_byte_escapes(const Json& value);

// As parse_json_strict, with each byte escape read back into its byte. Refused:
// an escaped lone surrogate outside \udc80 to \udcff, which stands for no
// byte, and escaped bytes that together form UTF-8, which is written as text
// (so that each text has exactly one form on the wire).
Result<Json> parse_json_strict_with_byte_escapes(std::string_view text);

}  // namespace quorvel
