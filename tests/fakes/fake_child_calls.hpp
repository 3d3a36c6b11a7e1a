#pragma once
// A child process's system calls played by the test: each call is recorded, the
// process ends when the test says so, and once it is reaped a wait finds no child,
// as the kernel's would.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_exit.hpp"

namespace quorvel::testing {

class FakeChildCalls final : public ChildCalls {
public:
    struct Setup {
        bool pidfds = true;             // false: a kernel without pidfds
        bool reaped_elsewhere = false;  // someone outside the exit record reaped the child
        std::optional<int> ended;       // the exit status of a child that has already ended
    };

    explicit FakeChildCalls(Setup setup) : setup_(setup), status_(setup.ended) {}

    Wait wait_by_pidfd() override {
        std::unique_lock lock(mutex_);
        record("pidfd");
        if (!setup_.pidfds) return Wait::unsupported;
        return wait_until_ended(lock);
    }
    // The process id of a reaped child may name another process by now: a wait on it
    // could last as long as that one runs. The record shows it.
    Wait wait_by_pid() override {
        std::unique_lock lock(mutex_);
        record("pid");
        return wait_until_ended(lock);
    }
    // Looks without blocking: a time limit passes at once.
    Wait watch_pidfd(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        record("watch");
        if (!setup_.pidfds) return Wait::unsupported;
        return status_ || setup_.reaped_elsewhere ? Wait::ended : Wait::running;
    }
    Wait look_by_pid() override {
        std::lock_guard lock(mutex_);
        record("look");
        if (reaped_ || setup_.reaped_elsewhere) return Wait::not_a_child;
        return status_ ? Wait::ended : Wait::running;
    }
    std::optional<int> reap() override {
        std::lock_guard lock(mutex_);
        record("reap");
        if (!status_ || reaped_ || setup_.reaped_elsewhere) return std::nullopt;
        reaped_ = true;
        return status_;
    }
    void kill() override {
        std::lock_guard lock(mutex_);
        record("kill");
        end_locked(-9);
    }

    // The child ends with `status` (a waiting call returns).
    void end(int status) {
        std::lock_guard lock(mutex_);
        end_locked(status);
    }
    // Blocks until `n` calls have been made.
    void wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() >= n; });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(const char* call) {
        calls_.emplace_back(call);
        changed_.notify_all();
    }
    void end_locked(int status) {
        if (!status_) status_ = status;
        changed_.notify_all();
    }
    Wait wait_until_ended(std::unique_lock<std::mutex>& lock) {
        if (reaped_ || setup_.reaped_elsewhere) return Wait::not_a_child;
        changed_.wait(lock, [&] { return status_.has_value(); });
        return Wait::ended;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const Setup setup_;
    std::optional<int> status_;
    bool reaped_ = false;
    std::vector<std::string> calls_;
};

}  // namespace quorvel::testing
