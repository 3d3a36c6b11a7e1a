#include "shell/main_thread.hpp"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace quorvel::shell {

void MainThread::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(work));
    if (!scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::drain, this, nullptr);
    }
}

int MainThread::drain(void* data) {
    auto* self = static_cast<MainThread*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->queue_);
        self->scheduled_ = false;
    }
    for (auto& work : batch) {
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
