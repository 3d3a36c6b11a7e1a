#pragma once
// JSON for replies and events (keys keep their insertion order) and a strict
// reader: exactly one value, JSON white space only, no byte-order mark, no
// key twice in one object, nothing after the value.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

using Json = nlohmann::ordered_json;

// Parses `text` strictly. Failures read like "duplicate key `x`" or "trailing
// characters at line 2 column 1"; readers of records name a repeated key a
// "field" through `duplicate_noun`.
Result<Json> parse_json_strict(std::string_view text, std::string_view duplicate_noun = "key");

// A short description of a JSON value's type for mismatch messages:
// `string "abc"`, `integer 3`, `boolean true`, `null`, `a map`, `a sequence`...
std::string describe_json_value(const Json& value);

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);

}  // namespace quorvel
