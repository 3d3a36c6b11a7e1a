#include "common/json.hpp"

#include <new>
#include <optional>
#include <set>
#include <vector>

namespace quorvel {
namespace {

// Line and column (both from 1) of a byte offset, counting LF as the line end.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Where `text` leaves the bounds every reader keeps, as the error, before the
// library sees it: a NUL byte (which the library takes for the end of the text,
// so that anything after it would go unread) or an array or object opened
// deeper than kMaxJsonDepth. Brackets inside strings do not count.
std::optional<Error> out_of_bounds(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') return Error("unexpected NUL byte " + position_text(text, i));
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return Error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels " + position_text(text, i));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

// Tracks the keys of every open object and rejects a repeated one.
class DuplicateKeyGuard {
public:
    bool on_event(int /*depth*/, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::ordered_json::parse_event_t;
        switch (event) {
            case Event::object_start: open_.emplace_back(); break;
            case Event::object_end: open_.pop_back(); break;
            case Event::key:
                if (!open_.back().insert(parsed.get<std::string>()).second) {
                    duplicate_ = parsed.get<std::string>();
                    throw Stop{};
                }
                break;
            default: break;
        }
        return true;
    }
    struct Stop {};
    const std::string& duplicate() const { return duplicate_; }

private:
    std::vector<std::set<std::string>> open_;
    std::string duplicate_;
};

Result<Json> parse_within_bounds(std::string_view text, std::optional<std::string_view> duplicate_noun) {
    // nlohmann skips a UTF-8 byte-order mark silently; these readers do not.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("expected value " + position_text(text, 0));
    if (auto error = out_of_bounds(text)) return *error;
    DuplicateKeyGuard guard;
    try {
        if (!duplicate_noun) return Json::parse(text.begin(), text.end());
        return Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
            return guard.on_event(depth, event, parsed);
        });
    } catch (const DuplicateKeyGuard::Stop&) {
        return Error("duplicate " + std::string(*duplicate_noun) + " `" + guard.duplicate() + "`");
    } catch (const nlohmann::json::parse_error& e) {
        const std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        const auto colon = what.find(": ", what.find("parse error"));
        std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
        return Error(reason + " " + position_text(text, offset));
    } catch (const nlohmann::json::exception& e) {
        // Anything else the library throws while reading, such as a number
        // too large for a double: "number overflow parsing '1e400'".
        std::string what = e.what();
        const auto bracket = what.find("] ");
        return Error(bracket == std::string::npos ? what : what.substr(bracket + 2));
    } catch (const std::bad_alloc&) {
        return Error("out of memory reading JSON");
    }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, std::string_view duplicate_noun) {
    return parse_within_bounds(text, duplicate_noun);
}

Result<Json> parse_json(std::string_view text) { return parse_within_bounds(text, std::nullopt); }

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        // Strings built from outside text may hold invalid UTF-8, which dump() would throw on.
        case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::object: return "map";
        case Json::value_t::array: return "sequence";
        default: return "value";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

}  // namespace quorvel
