#pragma once
// Simulated key presses, delivered to whichever window has the keyboard
// focus as if they were typed.

#include <memory>

#include "common/error.hpp"

namespace quorvel {

enum class Key { alt, shift, control };

// One use of the simulation. Keys it still holds down when it is destroyed
// are released then.
class KeyboardSession {
public:
    virtual ~KeyboardSession() = default;
    virtual Status press(Key key) = 0;
    virtual Status release(Key key) = 0;
    // A press and a release of the key that types `character` (ASCII) in the
    // current keyboard map; when no key types it, a spare key is mapped to it
    // for the click.
    virtual Status click_character(char character) = 0;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // May be called from any thread; the session's calls too, one at a time.
    virtual Result<std::unique_ptr<KeyboardSession>> open() = 0;
};

}  // namespace quorvel
