/*
 * Turns the payload of one command call into typed values, or into a rejection that names the key,
 * the command and the reason. The readers get their value through lookup, which settles a bytes
 * payload or a missing key first, and then check the JSON type before converting it. Only
 * optional_text accepts a missing key or null. Reading changes nothing, so keys can be read in any
 * order and more than once.
 */
#include "app/command_args.hpp"

#include <limits>

namespace quorvel {

Error CommandArgs::invalid(std::string_view key, const std::string& reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

// The pointer leads into payload_ itself, so it is good only while this object lives. JSON that is
// not an object, such as an array, is reported as a missing key.
Result<const Json*> CommandArgs::lookup(std::string_view key) const {
    if (!std::holds_alternative<Json>(payload_))
        return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    const Json& object = std::get<Json>(payload_);
    if (object.is_object())
        if (auto it = object.find(key); it != object.end()) return &*it;
    return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return value.error();
    if (!(*value)->is_string()) return invalid(key, invalid_type(**value, "a string"));
    return (*value)->get<std::string>();
}

std::optional<std::string> path_refusal(const std::string& path) {
    if (path.find('\0') == std::string::npos) return std::nullopt;
    // Described as JSON: the NUL shows as \u0000, never as a raw byte.
    return invalid_value(Json(path), "a path without NUL characters");
}

Result<std::string> CommandArgs::path(std::string_view key) const {
    auto path = text(key);
    // When text has failed, the check is skipped and its error is returned unchanged.
    if (path)
        if (auto refusal = path_refusal(*path)) return invalid(key, *refusal);
    return path;
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return value.error();
    const Json& v = **value;
    // 4294967295 passes; 4294967296 and -1 are integers out of range and get the invalid value
    // text below, while 1.5 or a string gets the invalid type text. The bound is tested on 64
    // bits, before the narrowing cast.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return invalid(key, invalid_value(v, "u32"));  // negative or past 2^32 - 1
    return invalid(key, invalid_type(v, "u32"));
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return value.error();
    if (!(*value)->is_boolean()) return invalid(key, invalid_type(**value, "a boolean"));
    return (*value)->get<bool>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    if (const Json* object = std::get_if<Json>(&payload_); object && object->is_object()) {
        auto it = object->find(key);
        if (it == object->end() || it->is_null()) return std::optional<std::string>();
        if (!it->is_string()) return invalid(key, invalid_type(*it, "a string"));
        return std::optional<std::string>(it->get<std::string>());
    }
    // lookup succeeds only on objects, which were handled above, so an array ends in its error
    // too.
    auto value = lookup(key);  // bytes payload: its own rejection
    if (!value) return value.error();
    return std::optional<std::string>();
}

// A mode may come as "spoken" or as an object with that name as its single key and null as value,
// {"spoken": null}. An empty object or one with two keys is refused, and an unknown name is
// reported before the member's value is looked at.
Result<DictationMode> CommandArgs::dictation_mode(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return value.error();
    const Json& v = **value;
    auto from_name = [&](const std::string& name) -> Result<DictationMode> {
        if (name == "spoken") return DictationMode::spoken;
        if (name == "translated") return DictationMode::translated;
        return invalid(key, "unknown variant `" + name + "`, expected `spoken` or `translated`");
    };
    if (v.is_string()) return from_name(v.get<std::string>());
    if (v.is_object()) {
        if (v.size() != 1) return invalid(key, "invalid value: map, expected map with a single key");
        auto member = v.begin();
        auto mode = from_name(member.key());
        if (!mode) return mode;
        if (!member.value().is_null()) return invalid(key, invalid_type(member.value(), "unit"));
        return mode;
    }
    return invalid(key, invalid_type(v, "string or map"));
}

}  // namespace quorvel
