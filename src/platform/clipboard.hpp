#pragma once
// The desktop's clipboard as text. Every call may wait for the shell's main
// thread; writes and `holds` may come from any thread, reads from any other.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quorvel {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text; nullopt when it holds none (empty, an image, files).
    // Waits for the clipboard's owner, maybe another program: on the shell's
    // main thread it is an error.
    virtual Result<std::optional<std::string>> read_text() = 0;
    // Replaces the whole clipboard content with `text`; the number of this write.
    virtual Result<std::uint64_t> write_text(const std::string& text) = 0;
    // True while the clipboard still holds what write number `write` put
    // there: no later write, by this program or any other, has replaced it.
    virtual bool holds(std::uint64_t write) = 0;
};

}  // namespace quorvel
