#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace quorvel::shell {

MainThread::~MainThread() {
    while (g_idle_remove_by_data(this)) {}
}

void MainThread::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(work));
    schedule();
}

void MainThread::schedule() {
    if (queue_.empty() || drain_pending_) return;
    drain_pending_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::drain, this, nullptr);
}

// Runs the tasks queued when it started, one at a time from the shared
// queue, then lets the loop's other sources have their turn. A task that runs
// a nested loop leaves the rest to a drain in that loop, so whichever drain
// runs takes the oldest task.
int MainThread::drain(void* data) {
    auto* self = static_cast<MainThread*>(data);
    std::size_t turns = 0;
    {
        std::lock_guard lock(self->mutex_);
        self->drain_pending_ = false;
        turns = self->queue_.size();
    }
    for (; turns > 0; --turns) {
        std::function<void()> work;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) break;  // run by a loop nested in an earlier task, or dropped
            work = std::move(self->queue_.front());
            self->queue_.pop_front();
            self->schedule();  // for the tasks behind it: in a loop nested in it, or after this drain
        }
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "main-loop task failed: %s\n", e.what());
        } catch (...) {
            std::fputs("main-loop task failed\n", stderr);
        }
    }
    return G_SOURCE_REMOVE;
}

void MainThread::close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
}

}  // namespace quorvel::shell
