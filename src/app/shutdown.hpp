#pragma once
// The end of the program once its main window is closed (by the user, or for
// an end signal): what the user started is finished first.

#include <chrono>

#include "context/app.hpp"

namespace quorvel {

// How long before the deadline the end gives up waiting for work: what it
// keeps of the work it cuts off (a dictation's words) still reaches the
// clipboard's keeper by the deadline.
inline constexpr std::chrono::seconds kCutOffMargin{1};

// Running downloads are cancelled, file transcriptions start no further
// window (their results would reach no window), a running recording stops as
// Stop would and a dictation being held ends as a release would (the
// shortcuts went with the window); then the threads of recordings, dictations
// and installations finish (a Live or Meeting session's remainder and final
// stop, a dictation's typing, a cancelled installation's removal of its files)
// and the meeting blocks they queued on "translate" are written. Returns once
// all of that is done, or kCutOffMargin before `deadline`: a stuck engine does
// not hold up the end. What is undone then is cut off: the words a dictation
// had recognised are put on the clipboard, and every loss is named on standard
// error (with those words) and kept in the data folder for the next start
// (app/end_notes.hpp). Never on the main thread (the recorder's stop waits for
// the audio server).
void finish_before_exit(App& app, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel
