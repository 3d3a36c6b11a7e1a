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

// Parses `text` strictly. Failures read like "duplicate key `x` at line 1 column 12"
// or "trailing characters at line 2 column 1".
Result<Json> parse_json_strict(std::string_view text);

// A short description of a JSON value's type for mismatch messages:
// `string "abc"`, `integer 3`, `boolean true`, `null`, `a map`, `a sequence`...
std::string describe_json_value(const Json& value);

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Json& found, std::string_view expected);

}  // namespace quorvel
