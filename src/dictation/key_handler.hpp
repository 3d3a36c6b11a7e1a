#pragma once
// The handler of every press and release of the dictation shortcuts.

#include "context/app.hpp"

namespace quorvel {

// A press (main thread) starts a dictation unless one is recording; a
// release (the shortcut plugin's polling thread) stops its recorder. Other
// shortcuts are ignored. Never fails: a failed press ends as an "error" event.
void on_dictation_shortcut(App& app, const Shortcut& shortcut, KeyState state);

}  // namespace quorvel
