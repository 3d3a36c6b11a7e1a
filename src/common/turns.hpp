#pragma once
// Turns taken in the order the tickets were drawn: a ticket's holder waits
// until every earlier ticket has been used or given up.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace quorvel {

class TurnQueue : public std::enable_shared_from_this<TurnQueue> {
public:
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : queue_(std::move(other.queue_)), number_(other.number_) {}
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                finish();
                queue_ = std::move(other.queue_);
                number_ = other.number_;
            }
            return *this;
        }
        ~Ticket() { finish(); }

        // Blocks until every earlier ticket is finished.
        void wait() const {
            if (queue_) queue_->wait_for(number_);
        }
        // True when every earlier ticket is finished: wait() would return at once.
        bool is_turn() const { return !queue_ || queue_->serving(number_); }
        // Ends this ticket's turn (or gives up its place); later calls do nothing.
        void finish() {
            if (auto queue = std::move(queue_)) queue->done(number_);
        }

    private:
        friend class TurnQueue;
        Ticket(std::shared_ptr<TurnQueue> queue, std::uint64_t number) : queue_(std::move(queue)), number_(number) {}
        std::shared_ptr<TurnQueue> queue_;
        std::uint64_t number_ = 0;
    };

    // Draws the next ticket; never waits. The queue must be owned by a shared_ptr.
    Ticket draw() {
        std::lock_guard lock(mutex_);
        return Ticket(shared_from_this(), next_++);
    }

    // Blocks until every ticket drawn so far is finished (none is drawn, held or waiting).
    void wait_until_idle() {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return serving_ == next_; });
    }

private:
    bool serving(std::uint64_t number) {
        std::lock_guard lock(mutex_);
        return serving_ == number;
    }
    void wait_for(std::uint64_t number) {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return serving_ == number; });
    }
    void done(std::uint64_t number) {
        {
            std::lock_guard lock(mutex_);
            finished_.insert(number);
            while (finished_.erase(serving_)) ++serving_;
        }
        turn_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> finished_;
};

}  // namespace quorvel
