/*
 * Turns raw file-name bytes into text that can go in a message. message_naming gets the shown form
 * from display_name and puts it in place of the raw name wherever that occurs; the text between is
 * repaired piece by piece, because repairing the whole message first could change the name's bytes
 * and hide them from the search.
 */
#include "platform/file_names.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "common/utf8.hpp"

namespace quorvel {

std::string display_name(std::string_view name) {
    // GLib reads C strings: the parts between NUL bytes (which no file name
    // holds) are shown one by one.
    std::string shown;
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(name.find('\0', at), name.size());
        const std::unique_ptr<gchar, decltype(&g_free)> part(
            g_filename_display_name(std::string(name.substr(at, end - at)).c_str()), g_free);
        shown += part.get();
        // For "a\0b" the first pass ends at 1 and the second at 3, the size; an empty name returns
        // after one pass.
        if (end == name.size()) return shown;
        shown += '\0';
        at = end + 1;
    }
}

std::string message_naming(std::string_view message, std::string_view name) {
    std::string text;
    std::size_t at = 0;
    // An empty name would be found at `at` without moving it on, so the loop would never end.
    if (!name.empty()) {
        const std::string shown = display_name(name);
        for (std::size_t found; (found = message.find(name, at)) != std::string_view::npos; at = found + name.size())
            text += to_valid_utf8(message.substr(at, found - at)) + shown;
    }
    return text + to_valid_utf8(message.substr(at));
}

}  // namespace quorvel
