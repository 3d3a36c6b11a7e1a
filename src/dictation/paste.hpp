#pragma once
// Typing a dictation's text into the focused application: the text goes on
// the clipboard, Ctrl+V is simulated, and the user's previous clipboard text
// is put back afterwards while the clipboard still holds the pasted text.

#include <chrono>
#include <functional>
#include <string>

#include "context/app.hpp"

namespace quorvel {

struct PasteWaits {
    std::chrono::milliseconds before_keys{40};      // the clipboard write settles
    std::chrono::milliseconds before_restore{400};  // the application reads the clipboard
    std::function<void(std::chrono::milliseconds)> sleep;  // null: this thread sleeps
};

// Pastes `text`. Fails with the clipboard's or the keyboard's message. A
// failed key simulation still gets the previous text put back. Takes no
// lock of the program; callers serialise pastes.
Status paste_text(App& app, const std::string& text, const PasteWaits& waits = {});

}  // namespace quorvel
