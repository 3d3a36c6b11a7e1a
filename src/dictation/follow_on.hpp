#pragma once
// Two dictations typed one after the other into the same place would run
// together ("…lazy dog.Please send…"): as a typist would, a space goes after
// a sentence's end. Only where the cursor can be taken to be still where the
// earlier text ended: the same window, the keys pressed again soon after the
// earlier text was typed (or before), with nothing this program typed or left
// on the clipboard in between. Anything less certain gets nothing added.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "context/state.hpp"

namespace quorvel {

// How soon after the earlier text was typed the keys of a dictation that
// follows it are pressed, at most: the time the user had for anything else.
inline constexpr std::chrono::seconds kFollowOnWithin{20};

// Whether `text` ends a sentence: its last character, past closing quotes and
// brackets, is a full stop, a question or exclamation mark or an ellipsis.
bool ends_sentence(std::string_view text);

// What goes before `text`, dictated with a press at `pressed`, when it is
// typed into `window` after `last`: " " where it continues after a sentence's
// end, else nothing (also when `text` starts with white space or with
// punctuation that closes or continues what stands before it).
std::string follow_on(const std::optional<LastTyped>& last, const FocusedWindow& window,
                      std::chrono::steady_clock::time_point pressed, std::string_view text);

}  // namespace quorvel
