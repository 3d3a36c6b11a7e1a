#pragma once
// File names in messages.

#include <string>
#include <string_view>

namespace quorvel {

// A file name as a message shows it: as GLib's g_filename_display_name shows
// it under the user's file name encoding (G_FILENAME_ENCODING; UTF-8 when it
// is unset): a name in that encoding converted to UTF-8, and one that is not
// with each byte that begins no well-formed UTF-8 sequence shown as U+FFFD.
// So a message names a file as GTK's file dialog does. Events and answers
// carry names as their bytes (see the byte escapes of common/json.hpp).
std::string display_name(std::string_view name);

// A library's message that may name the file or folder `name` (or a file
// below it): each time it does, the name as display_name shows it, and the
// rest of the text repaired as UTF-8 (to_valid_utf8). So the library's
// message names a file as this program's own messages do.
std::string message_naming(std::string_view message, std::string_view name);

}  // namespace quorvel
