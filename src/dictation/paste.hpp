#pragma once
// Typing a dictation's text into the focused application: the text goes on
// a selection the application pastes from, the application's paste keys are
// simulated, and the user's previous text is put back on that selection
// afterwards while it still holds the pasted text.
//
// Most programs paste the clipboard with Ctrl+V; terminals, where Ctrl+V is
// a key of its own, paste it with Ctrl+Shift+V; xterm and the rxvt family
// have no clipboard key and paste the PRIMARY selection with Shift+Insert.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "context/app.hpp"

namespace quorvel {

// The failure when keys would reach no window: the text waits on the
// clipboard.
inline constexpr std::string_view kNoFocusedWindow =
    "No window has the keyboard focus, so the text wasn't typed. It is on the clipboard: click where it should go "
    "and paste it.";
// The failure when the window with the keyboard focus cannot be found out:
// the text waits on the clipboard. Followed by the reason in parentheses.
inline constexpr std::string_view kFocusUnknown = "Couldn't find out which window has the keyboard focus, so the text "
                                                  "wasn't typed. It is on the clipboard: paste it where it should go.";
// The failure when the window the text is for has lost the focus: the text
// waits on the clipboard.
inline constexpr std::string_view kFocusMoved =
    "The window you dictated into no longer has the keyboard focus, so the text wasn't typed. It is on the clipboard: "
    "paste it where it should go.";

// The failure when the window the text is for is one of this program's own,
// where it would land nowhere: the text waits on the clipboard.
inline constexpr std::string_view kOwnWindow =
    "Quorvel Translator's window has nowhere to type the text, so it wasn't typed. It is on the clipboard: paste it "
    "where it should go.";

enum class PasteRoute {
    clipboard_control_v,        // the clipboard, Ctrl+V
    clipboard_control_shift_v,  // the clipboard, Ctrl+Shift+V
    primary_shift_insert,       // the PRIMARY selection, Shift+Insert
};

// The paste keys of the program owning `window`, by its WM_CLASS names.
PasteRoute paste_route(const FocusedWindow& window);

struct PasteWaits {
    std::chrono::milliseconds before_keys{40};      // the clipboard write settles
    std::chrono::milliseconds before_restore{400};  // the application reads the clipboard
    std::function<void(std::chrono::milliseconds)> sleep;  // null: this thread sleeps
};

// Pastes `text` into `window`, the window that had the focus when the
// dictation's keys went up, with `lead` typed before it. When no window had
// it (kNoFocusedWindow), when it is one of this program's own windows
// (kOwnWindow), when another window has the focus now, or none (kFocusMoved),
// or when that cannot be found out (kFocusUnknown), nothing is typed
// anywhere: the text, without `lead`, is left on the clipboard and the paste
// fails with the message. Else it fails with the selection's or the
// keyboard's message. A failed key simulation still gets the previous text
// put back. Takes no lock of the program; callers serialise pastes.
Status paste_text(App& app, const std::string& text, const std::optional<FocusedWindow>& window,
                  const PasteWaits& waits = {}, std::string_view lead = {});

// Leaves `text` on the clipboard and fails with `message`; when the
// clipboard refuses it, with that.
Status leave_on_clipboard(App& app, const std::string& text, std::string_view message);

// kFocusUnknown with its reason.
Error focus_unknown(const Error& why);

}  // namespace quorvel
