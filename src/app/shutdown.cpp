#include "app/shutdown.hpp"

#include <cstdio>
#include <string>

#include "dictation/key_handler.hpp"
#include "session/recording.hpp"

namespace quorvel {

void finish_before_exit(App& app, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return;
    // A file transcription stops at its next window: dictations and recordings waiting for the engine get it.
    state->closing->store(true);
    // A download is not finished but cancelled: its installation removes its files and ends.
    state->downloads.with([](auto& downloads) {
        for (auto& [id, download] : downloads) download.cancel->store(true, std::memory_order_relaxed);
    });
    stop_recording(app);
    // The shortcuts went with the window, so no release will come: a held
    // dictation ends here as a release would, and its words are typed or left
    // on the clipboard before the end.
    if (auto dictation = app.dictation_state()) end_held_dictation(*dictation);
    if (state->work_to_finish->wait_until(deadline)) return;
    // The window is gone: what the end cuts off is told on standard error.
    for (const std::string& loss : state->work_to_finish->losses())
        std::fprintf(stderr, "The program ended before this was done, so it is lost: %s\n", loss.c_str());
}

}  // namespace quorvel
