#pragma once
// The clipboard keeper: a small program of its own, installed beside the
// program, that holds the clipboard text the program owned when it ended
// (where no clipboard manager keeps it) until something else is copied or
// the display goes. It links Xlib alone.
//
//   quorvel-clipboard-keeper PROGRAM_WINDOW TEXT_SIZE
//
// The text, TEXT_SIZE bytes of UTF-8, comes on standard input; PROGRAM_WINDOW
// is the program's X window that owns the clipboard (both decimal). The
// keeper takes the clipboard over unless another program than that window's
// has taken it meanwhile, and offers the text as UTF8_STRING, TEXT,
// text/plain;charset=utf-8 and STRING (Latin-1), a large one in pieces
// (INCR). A text cut short (the program ended during the write) is not
// offered. It keeps no folder in use (it works in "/") and nothing the
// program had open.

#include <cstddef>
#include <string_view>

namespace quorvel::keeper {

// The keeper's file name, in the folder of the program's own executable.
inline constexpr std::string_view kClipboardKeeperProgram = "quorvel-clipboard-keeper";

// Its exit statuses.
inline constexpr int kKeeperDone = 0;          // it held the text until it was taken, or found it taken already
inline constexpr int kKeeperFailed = 1;        // the text could not be read whole, or not offered
inline constexpr int kKeeperBadArguments = 2;  // arguments that are not two decimal numbers

// The most it takes on standard input.
inline constexpr std::size_t kKeptTextLimit = std::size_t{256} << 20;

}  // namespace quorvel::keeper
