#pragma once
// System-wide shortcuts. Registration happens on the main thread; presses are
// delivered on the main thread, releases from the plugin's polling thread, to
// the one handler installed when the shell is built.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace quorvel {

enum Modifier : std::uint32_t { kAlt = 1, kShift = 2, kControl = 4, kSuper = 8 };

struct Shortcut {
    std::uint32_t modifiers = 0;  // Modifier bits
    std::string key;              // key name, e.g. "Space"
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class KeyState { pressed, released };

class HotKeys {
public:
    virtual ~HotKeys() = default;
    virtual Status unregister_all() = 0;
    virtual Status register_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace quorvel
