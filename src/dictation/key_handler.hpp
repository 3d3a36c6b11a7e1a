#pragma once
// The handler of every press and release of the dictation shortcuts.

#include <memory>

#include "context/app.hpp"

namespace quorvel {

// A press (main thread) shows the dictation window, sends the first
// "listening" and returns: the checks, the stop of speech output and the
// microphone's start run on a thread of their own. A release (the shortcut
// plugin's polling thread) stops the dictation's recorder, or, while its
// press is still starting, ends that dictation as soon as it has started.
// Other shortcuts are ignored. Never fails: a failed press ends as an "error"
// event.
void on_dictation_shortcut(App& app, const Shortcut& shortcut, KeyState state);

// A release: the recorder of the dictation being recorded is stopped (which
// waits for the audio server), or a press still starting ends its dictation
// as soon as it has started.
void end_held_dictation(Dictation& dictation);

// The first half of a release, for callers that stop the recorder elsewhere:
// takes it out of the slot (null when none is stored).
std::shared_ptr<RecorderHandle> release_dictation_keys(Dictation& dictation);

}  // namespace quorvel
