#pragma once
// The end of the program once its main window is closed: what the user
// started is finished first.

#include <chrono>

#include "context/app.hpp"

namespace quorvel {

// Running downloads are cancelled, a file transcription stops at its next
// window (its result would reach no window), a running recording stops as Stop would
// and a dictation being held ends as a release would (the shortcuts went with
// the window); then the threads of recordings, dictations and installations
// finish (a Live or Meeting session's remainder and final stop, a dictation's typing,
// a cancelled installation's removal of its files) and the meeting blocks they
// queued on "translate" are written. Returns once all of that is done, or at `deadline`: a stuck engine
// does not hold up the end, and what is still undone at the deadline is
// named on standard error as lost. Never on the main thread (the recorder's
// stop waits for the audio server).
void finish_before_exit(App& app, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel
