#include "platform/child_exit.hpp"

namespace quorvel {

ChildExit::~ChildExit() {
    // Never leave a zombie behind: reap if the process has already ended.
    std::lock_guard lock(mutex_);
    if (!reaped_ && calls_->reap()) reaped_ = true;
}

void ChildExit::kill() {
    std::lock_guard lock(mutex_);
    if (!reaped_) calls_->kill();
}

std::optional<int> ChildExit::wait() {
    // Block until the child has ended without reaping it, so kill() stays
    // possible meanwhile; then reap under the mutex. Several threads may wait.
    // A kernel without pidfd waits takes the process id (still ours: not reaped yet).
    const bool has_ended =
        calls_->wait_by_pidfd() == ChildCalls::Wait::ended || calls_->wait_by_pid() == ChildCalls::Wait::ended;

    // Nothing blocks under the mutex: kill() must stay possible.
    std::lock_guard lock(mutex_);
    if (!reaped_) {
        if (!has_ended) return std::nullopt;
        const auto status = calls_->reap();
        if (!status) return std::nullopt;
        reaped_ = true;
        exit_status_ = *status;
    }
    return exit_status_;
}

}  // namespace quorvel
