#include "app/shutdown.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/end_notes.hpp"
#include "dictation/key_handler.hpp"
#include "session/file_transcription.hpp"
#include "session/recording.hpp"

namespace quorvel {

void finish_before_exit(App& app, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return;
    // A file transcription starts no other window: dictations and recordings waiting for the engine get it.
    stop_file_transcriptions(app);
    // A download is not finished but cancelled: its installation removes its files and ends.
    state->downloads.with([](auto& downloads) {
        for (auto& [id, download] : downloads) download.cancel->store(true, std::memory_order_relaxed);
    });
    stop_recording(app);
    // The shortcuts went with the window, so no release will come: a held
    // dictation ends here as a release would, and its words are typed or left
    // on the clipboard before the end.
    if (auto dictation = app.dictation_state()) end_held_dictation(*dictation);
    if (state->work_to_finish->wait_until(deadline - kCutOffMargin)) return;

    // The window is gone: what the end cuts off is told on standard error, and
    // at the next start.
    std::string kept;
    std::vector<std::string> notes;
    for (const CutOff& cut : state->work_to_finish->cut_off()) {
        if (cut.kept.empty()) {
            std::fprintf(stderr, "The program ended before this was done, so it is lost: %s\n", cut.lost.c_str());
            notes.push_back("The program ended before this was done, so it was lost: " + cut.lost + ".");
            continue;
        }
        std::fprintf(stderr,
                     "The program ended before this was done: %s. What was recognised of them is on the clipboard: "
                     "\u201c%s\u201d\n",
                     cut.lost.c_str(), cut.kept.c_str());
        notes.push_back("The program ended before this was done: " + cut.lost +
                        ". What was recognised of them was put on the clipboard: \u201c" + cut.kept + "\u201d");
        if (!kept.empty()) kept += '\n';
        kept += cut.kept;
    }
    // Handed to the clipboard's keeper with the rest once this returns.
    if (!kept.empty())
        if (auto written = app.clipboard().write_text(kept); !written)
            std::fprintf(stderr, "The words could not be put on the clipboard: %s\n", written.error().text().c_str());
    auto data_dir = app.folders().app_data_dir();
    Status saved = data_dir ? save_end_notes(*data_dir, notes) : Status(data_dir.error());
    if (!saved) std::fprintf(stderr, "These losses could not be noted for the next start: %s\n", saved.error().text().c_str());
}

}  // namespace quorvel
