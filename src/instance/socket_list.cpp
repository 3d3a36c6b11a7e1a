/*
 * Reads a socket listing from a descriptor, gathers its bytes into lines and keeps the names that
 * match by prefix and flags. A line split between two reads is still joined whole. A read error
 * ends the list as its end does, and the names found so far are returned.
 */
#include "instance/socket_list.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvel {

std::vector<std::string> listening_names(int list, std::string_view start) {
    const std::string marker = " @" + std::string(start);
    constexpr std::string_view kListening = " 00010000 ";
    std::vector<std::string> names;
    std::string line;
    const auto take = [&] {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) return;
        // The space before Flags: the third after "Num:".
        std::size_t flags = line.find(' ');
        for (int field = 0; field < 2 && flags != std::string::npos; ++field) flags = line.find(' ', flags + 1);
        if (flags == std::string::npos || line.compare(flags, kListening.size(), kListening) != 0) return;
        names.push_back(line.substr(at + 2));
    };
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(list, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
            if (c == '\n') {
                take();
                line.clear();
            } else if (line.size() < kMaxSocketListLine) {
                line += c;
            }
        }
    }
    // A last line without a newline counts too. After a final newline the line is empty and adds
    // nothing.
    take();
    return names;
}

}  // namespace quorvel
