#include "app/shutdown.hpp"

#include "session/recording.hpp"
#include "translate/pack_cache.hpp"

namespace quorvel {

void finish_before_exit(App& app, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return;
    // A download is not finished but cancelled: its installation removes its files and ends.
    state->downloads.with([](auto& downloads) {
        for (auto& [id, download] : downloads) download.cancel->store(true, std::memory_order_relaxed);
    });
    stop_recording(app);
    if (!state->work_to_finish->wait_until(deadline)) return;

    // Jobs run in queue order: once this one has run, every block queued before it is written.
    auto [done, written] = make_channel<bool>();
    submit_job(state->translate_jobs, WorkerJob<PackCache>([done = std::move(done)](PackCache&) mutable { done.send(true); }));
    (void)written.recv_for(deadline - std::chrono::steady_clock::now());
}

}  // namespace quorvel
