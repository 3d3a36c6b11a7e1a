/*
 * Translates between the page's JSON text and the shell's values, and keeps the page's event
 * listeners. An incoming message is parsed and checked before its payload is moved into a call,
 * and malformed input comes back as an error. Listener targets are reduced to an optional label,
 * which the registry stores per event and compares when an event is sent out.
 */
#include "shell/protocol.hpp"

#include <cctype>
#include <limits>
#include <utility>

namespace quorvel::shell {

Result<PageCall> decode_page_call(std::string_view message) {
    auto parsed = parse_json_strict_with_byte_escapes(message);
    if (!parsed) return Error("malformed bridge message", parsed.error());
    Json& json = *parsed;
    if (!json.is_object() || !json.contains("cmd") || !json["cmd"].is_string())
        return Error("malformed bridge message: no command name");
    PageCall call{json["cmd"].get<std::string>(), Json::object()};
    // `bytes` takes precedence when both are present. With neither, the payload stays the empty
    // object set above.
    if (auto bytes = json.find("bytes"); bytes != json.end()) {
        if (!bytes->is_array()) return Error("malformed bridge message: bytes are not a list");
        std::vector<std::uint8_t> data;
        data.reserve(bytes->size());
        for (const Json& byte : *bytes) {
            // Checked before the narrowing cast, so 256 is refused instead of becoming 0. Negative
            // numbers and fractions are not unsigned and fail too.
            if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
                return Error("malformed bridge message: a byte out of range");
            data.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
        }
        call.payload = std::move(data);
    } else if (auto args = json.find("args"); args != json.end()) {
        // Unlike `bytes`, the arguments are passed on whatever their JSON type.
        call.payload = std::move(*args);
    }
    return call;
}

std::string json_text(const Json& value) { return json_text_with_byte_escapes(value); }

std::string encode_reply(bool ok, const Json& value) {
    Json reply = Json::object();
    reply["ok"] = ok;
    reply["value"] = value;
    return json_text(reply);
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The unsigned type matters: isalnum is undefined for negative values other than EOF, which
    // bytes above 127 could give as plain char.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

Result<ListenerTarget> decode_listener_target(const Json& target) {
    if (!target.is_object() || !target.contains("kind") || !target["kind"].is_string())
        return Error("invalid listener target: " + describe_json_value(target));
    const std::string kind = target["kind"].get<std::string>();
    if (kind == "Any") return ListenerTarget{};
    // The kind is dropped after this check, so a "Window" and a "Webview" target with the same
    // label match alike.
    if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
        if (!target.contains("label") || !target["label"].is_string())
            return Error("invalid listener target: no label");
        return ListenerTarget{target["label"].get<std::string>()};
    }
    return Error("invalid listener target kind `" + kind + "`");
}

std::optional<std::uint32_t> ListenerRegistry::add(const std::string& event, ListenerTarget target) {
    // next_id_ holds the last id given: from 0 the first is 1, and 4294967295 can still be given
    // but nothing after it. Removing listeners never lowers it, so a late removal cannot hit a
    // newer listener.
    if (next_id_ == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const std::uint32_t id = ++next_id_;
    listeners_[event].emplace(id, std::move(target));
    return id;
}

void ListenerRegistry::remove(const std::string& event, std::uint32_t id) {
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return;
    it->second.erase(id);
    // Drops the event's entry with its last listener, so unused names do not pile up.
    if (it->second.empty()) listeners_.erase(it);
}

std::vector<std::uint32_t> ListenerRegistry::matching(const std::string& event,
                                                      const std::optional<std::string>& sent_to) const {
    // Ids come out ascending, the map's order, which is also the order of registration.
    std::vector<std::uint32_t> ids;
    auto it = listeners_.find(event);
    if (it == listeners_.end()) return ids;
    for (const auto& [id, target] : it->second) {
        // An event for every window reaches every listener; one sent to a label
        // reaches "Any" listeners of that window and listeners naming that label.
        if (!sent_to || !target.label || *target.label == *sent_to) ids.push_back(id);
    }
    return ids;
}

}  // namespace quorvel::shell
