#include "platform/child_exit.hpp"

#include <algorithm>
#include <thread>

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

std::optional<int> ChildExit::wait_for(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return exit_status_;
    }
    if (!ends_within(timeout)) return std::nullopt;
    return wait();
}

// Whether the child ends within `timeout`; it is not reaped here. A child that can no
// longer be watched because it was reaped meanwhile counts as ended (wait() then tells
// its status), any other failure as running.
bool ChildExit::ends_within(std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    using Wait = ChildCalls::Wait;
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::max(milliseconds(0), ceil<milliseconds>(deadline - steady_clock::now()));
        if (const Wait watched = calls_->watch_pidfd(left); watched != Wait::unsupported) {
            if (watched == Wait::ended || watched == Wait::not_a_child) return true;
            if (watched == Wait::failed || steady_clock::now() >= deadline) return false;
            continue;
        }
        {
            // The process id is looked at under the mutex, where the child is reaped, so
            // only while it is still the child's. The look does not block.
            std::lock_guard lock(mutex_);
            if (reaped_) return true;
            const Wait looked = calls_->look_by_pid();
            if (looked == Wait::ended || looked == Wait::not_a_child) return true;
        }
        if (left.count() == 0) return false;
        std::this_thread::sleep_for(std::min(left, milliseconds(20)));
    }
}

}  // namespace quorvel
