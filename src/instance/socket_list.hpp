#pragma once
// The kernel's list of Unix sockets (/proc/net/unix): which abstract names
// have a socket listening under them. Anyone can make such a name: who
// listens is for the caller to check.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr const char* kKernelSocketList = "/proc/net/unix";

// Lines of the list are read this far (the program's own are far shorter): a
// longer one is cut there, and its name with it.
inline constexpr std::size_t kMaxSocketListLine = 512;

// The abstract names beginning with `start` under which a socket listens, in
// the order of the list read from `list` to its end. A line of the list reads
// "Num: RefCount Protocol Flags Type St Inode Path", an abstract path written
// after "@". Only listening sockets count (the flag __SO_ACCEPTCON): the
// connections a socket accepted are listed under its name too.
std::vector<std::string> listening_names(int list, std::string_view start);

}  // namespace quorvel
