#pragma once
// The dictation settings: saving them, and bringing the two system-wide
// shortcuts in line with them.

#include "context/app.hpp"
#include "common/json.hpp"

namespace quorvel {

inline constexpr const char* kDictationShortcutText = "Alt+Space";
inline constexpr const char* kTranslatedShortcutText = "Alt+Shift+Space";
inline const Shortcut kDictationShortcut{kAlt, "Space"};
inline const Shortcut kTranslatedShortcut{kAlt | kShift, "Space"};

// Withdraws every shortcut, then registers both when dictation is enabled.
// The outcome goes to Dictation::shortcut_error and one line on standard error.
void register_dictation_shortcuts(App& app);

// Saves settings.json, stores the settings and re-registers the shortcuts.
Status set_dictation(App& app, bool enabled, DictationMode default_mode);

// The get_dictation reply.
Json get_dictation(const Dictation& dictation);

// True while a dictation recorder is stored.
bool is_dictating(const Dictation& dictation);

}  // namespace quorvel
