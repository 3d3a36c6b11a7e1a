#pragma once
// Work the program lets finish before it ends: each piece holds a token for
// as long as it runs, and the end waits, up to a deadline, for the last
// token to go.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvel {

class WorkToFinish : public std::enable_shared_from_this<WorkToFinish> {
public:
    // Counts one piece of work until it is destroyed. Move-only.
    class Token {
    public:
        Token() = default;
        Token(Token&& other) noexcept = default;
        Token& operator=(Token&& other) noexcept {
            if (this != &other) {
                release();
                work_ = std::move(other.work_);
            }
            return *this;
        }
        ~Token() { release(); }

    private:
        friend class WorkToFinish;
        explicit Token(std::shared_ptr<WorkToFinish> work) : work_(std::move(work)) {}
        void release() {
            if (auto work = std::move(work_)) work->finished();
        }
        std::shared_ptr<WorkToFinish> work_;
    };

    // A token for work that starts now. The object must be owned by a shared_ptr.
    Token begin() {
        std::lock_guard lock(mutex_);
        ++running_;
        return Token(shared_from_this());
    }

    // Waits until no token is left, or until `deadline`; true when none is left.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return done_.wait_until(lock, deadline, [&] { return running_ == 0; });
    }

private:
    void finished() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        done_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

}  // namespace quorvel
