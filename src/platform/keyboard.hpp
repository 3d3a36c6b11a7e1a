#pragma once
// Simulated key presses, delivered to whichever window has the keyboard
// focus as if they were typed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quorvel {

enum class Key { alt, shift, control, insert };

// The program window that has the keyboard focus: the program's names as it
// gives them to the window system (X11's WM_CLASS; empty when its window
// gives none), and the window's number there. Two equal values are the same
// window.
struct FocusedWindow {
    std::string instance;    // e.g. "xterm"
    std::string class_name;  // e.g. "XTerm"
    std::uint64_t id = 0;    // X11: the top-level window carrying WM_CLASS, else the focus window
    // One of this program's own windows, with the focus on no text field
    // (its pages have none): keys pasted there reach no text.
    bool own = false;

    friend bool operator==(const FocusedWindow&, const FocusedWindow&) = default;
};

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
    // A press and a release of `key`.
    virtual Status click(Key key) = 0;
};

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // May be called from any thread; the session's calls too, one at a time.
    virtual Result<std::unique_ptr<KeyboardSession>> open() = 0;
    // The window that simulated keys would reach now; nullopt when no window
    // has the focus (it is on nothing, on the desktop's root window or on the
    // window manager's own window). May be called from any thread.
    virtual Result<std::optional<FocusedWindow>> focused_window() = 0;
};

}  // namespace quorvel
