#pragma once
// Work handed to the GTK main loop from any thread: queued without waiting
// and run in the order it was queued, also when a task runs a nested main
// loop (the tasks behind it then run in that loop); or run and waited for,
// at once when the caller is the main thread itself.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/channel.hpp"
#include "common/error.hpp"

namespace quorvel::shell {

class MainThread {
public:
    // Call on the thread that runs the GTK main loop.
    MainThread() : owner_(std::this_thread::get_id()) {}
    // Takes its drains that have not started out of the loop. Call on the
    // main thread, outside its tasks.
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    bool is_current() const { return std::this_thread::get_id() == owner_; }

    // Queues `work` for the main loop; never waits. Exceptions it throws are
    // reported on standard error.
    void post(std::function<void()> work);

    // Runs `work` on the main thread and returns its result: directly when
    // called there, else queued and waited for.
    template <class T>
    Result<T> run(std::function<Result<T>()> work) {
        if (is_current()) return work();
        auto [sender, receiver] = make_channel<Result<T>>();
        post([work = std::move(work), sender = std::move(sender)]() mutable { sender.send(work()); });
        if (auto answer = receiver.recv()) return std::move(*answer);
        return Error("receiving on a closed channel");
    }

    // Drops queued work and refuses new work (the loop has ended).
    void close();

private:
    static int drain(void* self);
    void schedule();  // under the lock

    std::thread::id owner_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    // An idle drain is added to the loop and has not started yet. A drain
    // that has started cannot be dispatched again by a loop nested in one of
    // its tasks: that loop needs a new one.
    bool drain_pending_ = false;
    bool closed_ = false;
};

}  // namespace quorvel::shell
