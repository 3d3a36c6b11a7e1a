#pragma once
// An unbounded multi-producer, single-consumer channel. It closes when its
// last Sender is gone (the receiver then drains what is left and sees the
// end) or when the Receiver is gone (sends are then refused).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept { std::swap(core_, other.core_); return *this; }
    ~Sender() { reset(); }

    // Queues the value; never waits. Returns false, and destroys the value
    // outside the lock, when the receiver is gone or this sender is empty.
    bool send(T value) {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receiver_alive) {
                core_->queue.push_back(std::move(value));
                core_->ready.notify_one();
                return true;
            }
        }
        return false;
    }

    void reset() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) core_->ready.notify_all();
        }
        core_.reset();
    }

    explicit operator bool() const { return core_ != nullptr; }

    // True when both send on one channel (false for an empty sender).
    bool same_channel(const Sender& other) const { return core_ && core_ == other.core_; }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next value; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop(lock);
    }

    // Like recv, but gives up after `timeout`; `closed` tells the two empty outcomes apart.
    std::optional<T> recv_for(std::chrono::steady_clock::duration timeout, bool* closed = nullptr) {
        std::unique_lock lock(core_->mutex);
        core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        if (closed) *closed = core_->queue.empty() && core_->senders == 0;
        return pop(lock);
    }

    std::optional<T> try_recv(bool* closed = nullptr) { return recv_for(std::chrono::steady_clock::duration::zero(), closed); }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (core_->queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(core_->queue.front()));
        core_->queue.pop_front();
        return value;
    }

    void close() {
        if (!core_) return;
        std::deque<T> leftover;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            leftover.swap(core_->queue);
        }
        core_.reset();
        // `leftover` is destroyed here, outside the lock: values may own senders of this channel.
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quorvel
