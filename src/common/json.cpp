#include "common/json.hpp"

#include <functional>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "common/utf8.hpp"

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

// The place of a byte offset of the text the library read, as "at line L column C".
using PositionOf = std::function<std::string(std::size_t)>;

// Reads `text`, which keeps the bounds already; positions in errors through
// `position_of`, a repeated key through `key_shown`. `quote_last_read`: `text`
// is what was sent, and errors may quote it.
Result<Json> parse_bounded(std::string_view text, std::optional<std::string_view> duplicate_noun,
                           const PositionOf& position_of, const std::function<std::string(std::string)>& key_shown,
                           bool quote_last_read) {
    DuplicateKeyGuard guard;
    try {
        if (!duplicate_noun) return Json::parse(text.begin(), text.end());
        return Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
            return guard.on_event(depth, event, parsed);
        });
    } catch (const DuplicateKeyGuard::Stop&) {
        return Error("duplicate " + std::string(*duplicate_noun) + " `" + key_shown(guard.duplicate()) + "`");
    } catch (const nlohmann::json::parse_error& e) {
        const std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        const auto colon = what.find(": ", what.find("parse error"));
        std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
        // "...; last read: '<text>'" quotes the text the library read, not what was sent.
        if (!quote_last_read) reason = reason.substr(0, reason.find("; last read: "));
        return Error(reason + " " + position_of(offset));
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

// Where `text` leaves the bounds every reader keeps (a byte-order mark, a NUL
// byte, nesting too deep), as the error.
std::optional<Error> bounds_error(std::string_view text) {
    // nlohmann skips a UTF-8 byte-order mark silently; these readers do not.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("expected value " + position_text(text, 0));
    return out_of_bounds(text);
}

Result<Json> parse_within_bounds(std::string_view text, std::optional<std::string_view> duplicate_noun) {
    if (auto error = bounds_error(text)) return *error;
    return parse_bounded(
        text, duplicate_noun, [&](std::size_t offset) { return position_text(text, offset); },
        [](std::string key) { return key; }, true);
}

// ---- byte escapes ----
//
// The library refuses a lone surrogate, so before it reads the text each byte
// escape becomes a NUL followed by the character U+0080..U+00FF of the byte's
// value, and each escaped NUL two NULs. The library reads that as it is, and
// the strings it gives map back to bytes in one way only. (A raw NUL byte is
// refused before, so every NUL in a string comes from an escape.)
constexpr char kMark = '\0';

// The marked form of `bytes`: what the reading of their one escaped form gives.
std::string marked(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const ScannedChar c = scan_utf8(bytes, at);
        if (c.code_point == kInvalidCodePoint) {
            const auto byte = static_cast<unsigned char>(bytes[at]);
            out += kMark;
            out += static_cast<char>(0xC0 | byte >> 6);
            out += static_cast<char>(0x80 | (byte & 0x3F));
        } else {
            if (c.code_point == 0) out += kMark;
            out.append(bytes.substr(at, c.length));
        }
        at += c.length;
    }
    return out;
}

// The bytes of a marked string; nullopt when its escapes are not the one
// escaped form of those bytes (escaped bytes that form UTF-8 together).
std::optional<std::string> unmarked(const std::string& text) {
    if (text.find(kMark) == std::string::npos) return text;
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kMark) {
            bytes += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == kMark) {
            bytes += kMark;
            ++i;
        } else if (i + 2 < text.size()) {  // U+0080..U+00FF: C2 or C3, then one continuation byte
            bytes += static_cast<char>((static_cast<unsigned char>(text[i + 1]) & 0x03) << 6 |
                                       (static_cast<unsigned char>(text[i + 2]) & 0x3F));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (marked(bytes) != text) return std::nullopt;
    return bytes;
}

struct MarkedText {
    std::string text;
    std::vector<std::size_t> grown;  // offsets in `text` just past each escape that grew by 6 characters
};

std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
    if (at > text.size() || text.size() - at < 4) return std::nullopt;
    unsigned unit = 0;
    for (char c : text.substr(at, 4)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

// `text` with its byte escapes and escaped NULs in the marked form. Strings are
// found as out_of_bounds finds them; any other fault is left to the library.
Result<MarkedText> mark_byte_escapes(std::string_view text) {
    MarkedText out;
    out.text.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\' || i + 1 == text.size()) {
            out.text += c;
            continue;
        }
        const std::optional<unsigned> unit = text[i + 1] == 'u' ? hex_unit(text, i + 2) : std::nullopt;
        std::size_t length = 2;  // an escape of one character, or one the library refuses
        if (unit && *unit >= 0xD800 && *unit <= 0xDBFF) {
            // The first half of a pair: with its second half, one character.
            const bool escape_follows = text.size() - i >= 8 && text.substr(i + 6, 2) == "\\u";
            const auto second = escape_follows ? hex_unit(text, i + 8) : std::nullopt;
            length = second && *second >= 0xDC00 && *second <= 0xDFFF ? 12 : 6;
        } else if (unit && (*unit == 0 || (*unit >= 0xDC80 && *unit <= 0xDCFF))) {
            out.text += "\\u0000\\u00";
            out.text += *unit == 0 ? std::string_view("00") : text.substr(i + 4, 2);
            out.grown.push_back(out.text.size());
            i += 5;
            continue;
        } else if (unit && *unit >= 0xDC00 && *unit <= 0xDFFF) {
            return Error("invalid string: \\u" + std::string(text.substr(i + 2, 4)) + " stands for no byte " +
                         position_text(text, i));
        } else if (unit) {
            length = 6;
        }
        out.text.append(text.substr(i, length));
        i += length - 1;
    }
    return out;
}

// Reads every string of `value` (keys too) from its marked form back into bytes.
std::optional<Error> unmark_strings(Json& value) {
    const Error not_one_form("invalid string: escaped bytes that form UTF-8 are sent as text");
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        auto bytes = unmarked(text);
        if (!bytes) return not_one_form;
        text = std::move(*bytes);
    } else if (value.is_array()) {
        for (Json& element : value)
            if (auto error = unmark_strings(element)) return error;
    } else if (value.is_object()) {
        bool marked_keys = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            marked_keys = marked_keys || it.key().find(kMark) != std::string::npos;
            if (auto error = unmark_strings(it.value())) return error;
        }
        if (!marked_keys) return std::nullopt;
        Json keyed = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto key = unmarked(it.key());
            if (!key) return not_one_form;
            keyed.emplace(std::move(*key), std::move(it.value()));
        }
        value = std::move(keyed);
    }
    return std::nullopt;
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const ScannedChar c = scan_utf8(text, at);
        const auto byte = static_cast<unsigned char>(text[at]);
        if (c.code_point == kInvalidCodePoint) {
            out += "\\udc";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20) {
            switch (byte) {
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
            }
        } else {
            out.append(text.substr(at, c.length));
        }
        at += c.length;
    }
    out += '"';
}

void write_json(std::string& out, const Json& value) {
    if (value.is_string()) {
        write_string(out, value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            write_json(out, *it);
        }
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            write_string(out, it.key());
            out += ':';
            write_json(out, it.value());
        }
        out += '}';
    } else {
        out += value.dump();  // null, a boolean or a number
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

std::string json_text_with_byte_escapes(const Json& value) {
    std::string text;
    write_json(text, value);
    return text;
}

Result<Json> parse_json_strict_with_byte_escapes(std::string_view text) {
    if (auto error = bounds_error(text)) return *error;
    auto marked_text = mark_byte_escapes(text);
    if (!marked_text) return marked_text.error();
    const std::vector<std::size_t>& grown = marked_text->grown;
    auto parsed = parse_bounded(
        marked_text->text, "key",
        [&](std::size_t offset) {
            // Each escape that grew before `offset` moved it on by 6.
            std::size_t before = 0;
            while (before < grown.size() && grown[before] <= offset) ++before;
            return position_text(text, offset - 6 * before);
        },
        [](std::string key) { return unmarked(key).value_or(key); }, grown.empty());
    if (parsed)
        if (auto error = unmark_strings(*parsed)) return *error;
    return parsed;
}

}  // namespace quorvel
