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

}  // namespace quorvel
