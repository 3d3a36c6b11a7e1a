#pragma once
// How a child process ended: waited for by any number of threads, reaped once.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel {

// The system calls about one child that its exit record makes (a test replaces them).
class ChildCalls {
public:
    enum class Wait {
        ended,        // the process has ended; it is not reaped yet
        not_a_child,  // ECHILD: it is not (or no longer) a child to wait for
        unsupported,  // this way of waiting is not available here
        failed,
        running,      // a look or a wait with a time limit: the process still runs
    };

    virtual ~ChildCalls() = default;
    // Block until the process has ended, without reaping it: through its pidfd, or
    // through its process id.
    virtual Wait wait_by_pidfd() = 0;
    virtual Wait wait_by_pid() = 0;
    // Whether the process ends within `timeout`, through its pidfd; and whether it has
    // ended, through its process id, without blocking. Neither reaps it.
    virtual Wait watch_pidfd(std::chrono::milliseconds timeout) = 0;
    virtual Wait look_by_pid() = 0;
    // Reaps the process if it has ended; its exit status (or -signal), nothing otherwise.
    virtual std::optional<int> reap() = 0;
    virtual void kill() = 0;
};

// Shared by a child's handle and a background reaper. One thread at a time waits for
// the end, and only that thread reaps; the others wait for its answer. So the process
// id is used only while the process is unreaped (a signal under the mutex, a wait by
// id by the one waiter) and never reaches a process that reused it.
class ChildExit {
public:
    explicit ChildExit(std::unique_ptr<ChildCalls> calls) : calls_(std::move(calls)) {}
    ~ChildExit();
    ChildExit(const ChildExit&) = delete;
    ChildExit& operator=(const ChildExit&) = delete;

    void kill();
    // Waits until the process has ended and reaps it; its exit status (or -signal),
    // nothing when waiting failed. Several threads may wait.
    std::optional<int> wait();
    // Waits at most `timeout` for the process to end, then as wait(); nothing while it
    // still runs (or when waiting failed).
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

private:
    bool ends_within(std::chrono::milliseconds timeout);

    std::mutex mutex_;
    std::condition_variable waiter_done_;
    const std::unique_ptr<ChildCalls> calls_;
    bool waiting_ = false;  // a thread waits for the end
    bool reaped_ = false;
    std::optional<int> exit_status_;  // nothing when the child was reaped elsewhere
};

}  // namespace quorvel
