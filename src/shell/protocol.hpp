#pragma once
// The wire between a page's bridge object and the shell: command calls come
// in as JSON text, answers and event payloads go out as JSON text that the
// page parses (never as script source).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace quorvel::shell {

struct PageCall {
    std::string command;
    CommandPayload payload;  // the argument object, or raw bytes
};

// {"cmd": name, "args": value} or {"cmd": name, "bytes": [0..255, ...]}. Text
// that is not UTF-8 comes back from the page in byte escapes (a file name the
// page was given, say) and is read back into its bytes.
Result<PageCall> decode_page_call(std::string_view message);

// {"ok": true|false, "value": value}, as json_text writes it.
std::string encode_reply(bool ok, const Json& value);

// A JSON value as text for the page: text that is not UTF-8 goes in byte
// escapes (common/json.hpp), so a file name reaches the page and comes back
// as its bytes.
std::string json_text(const Json& value);

// Event names the bridge accepts: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// A listener's target: every event of its name, or only those sent to one label.
struct ListenerTarget {
    std::optional<std::string> label;  // nullopt: "Any"
};
Result<ListenerTarget> decode_listener_target(const Json& target);

// The listeners of one page: what "plugin:event|listen" registered and not
// yet removed, with the ids the page knows them by.
class ListenerRegistry {
public:
    // `last_id`: ids are given from the one after it.
    explicit ListenerRegistry(std::uint32_t last_id = 0) : next_id_(last_id) {}
    // The new listener's id; nullopt once every id up to 2^32 - 1 has been
    // given, as ids never wrap round to one given before.
    std::optional<std::uint32_t> add(const std::string& event, ListenerTarget target);
    void remove(const std::string& event, std::uint32_t id);
    void clear() { listeners_.clear(); }
    // The listener ids of this page that hear `event`; `sent_to` is the label
    // the event was sent to (this page's window), nullopt for every window.
    std::vector<std::uint32_t> matching(const std::string& event, const std::optional<std::string>& sent_to) const;

private:
    std::uint32_t next_id_ = 0;
    std::map<std::string, std::map<std::uint32_t, ListenerTarget>, std::less<>> listeners_;
};

}  // namespace quorvel::shell
