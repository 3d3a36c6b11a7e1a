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
    std::unique_lock lock(mutex_);
    waiter_done_.wait(lock, [&] { return !waiting_; });
    if (reaped_) return exit_status_;
    waiting_ = true;
    lock.unlock();

    // Block until the child has ended without reaping it, so kill() stays possible
    // meanwhile (nothing blocks under the mutex). A kernel without pidfd waits takes the
    // process id: the child is unreaped and nobody else reaps it while this thread waits.
    auto ended = calls_->wait_by_pidfd();
    if (ended == ChildCalls::Wait::unsupported) ended = calls_->wait_by_pid();

    lock.lock();
    waiting_ = false;
    waiter_done_.notify_all();
    if (ended == ChildCalls::Wait::not_a_child) {
        // Reaped outside this record: its id is no longer the child's, its status unknown.
        reaped_ = true;
        return std::nullopt;
    }
    if (ended != ChildCalls::Wait::ended) return std::nullopt;
    const auto status = calls_->reap();
    if (!status) return std::nullopt;
    reaped_ = true;
    exit_status_ = status;
    return exit_status_;
}

}  // namespace quorvel
