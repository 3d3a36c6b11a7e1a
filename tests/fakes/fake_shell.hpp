#pragma once
// A shell that records events and window operations, thread-safely.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace quorvel::testing {

struct RecordedEvent {
    std::string window;  // empty: sent to every window
    std::string name;
    Json payload;
    std::optional<Json> lasting;  // the subject of a message kept until dismissed
};

// True on a thread while it runs a FakeShell's main-thread task.
inline thread_local bool in_fake_main_task = false;

class FakeShell final : public Shell {
public:
    void emit(std::string_view event, const Json& payload) noexcept override {
        record({"", std::string(event), payload, std::nullopt});
    }
    void emit_to(std::string_view window, std::string_view event, const Json& payload) noexcept override {
        record({std::string(window), std::string(event), payload, std::nullopt});
    }
    void emit_lasting(std::string_view event, const Json& payload, const Json& subject) noexcept override {
        record({"", std::string(event), payload, subject});
    }

    Status create_window(const WindowProperties& window) override {
        std::lock_guard lock(mutex_);
        if (fail_create) return Error(*fail_create);
        windows.push_back(window);
        return {};
    }
    Status show_window(std::string_view label) override { return window_op("show", label); }
    Status hide_window(std::string_view label) override { return window_op("hide", label); }
    Status set_window_position(std::string_view label, LogicalPosition position) override {
        std::lock_guard lock(mutex_);
        if (fail_move) return Error(*fail_move);
        positions.emplace_back(std::string(label), position);
        return {};
    }
    Result<std::optional<Monitor>> primary_monitor(std::string_view) override {
        std::lock_guard lock(mutex_);
        if (fail_monitor) return Error(*fail_monitor);
        return monitor;
    }

    // Runs the task at once on the calling thread, which plays the main thread.
    void run_on_main(std::function<void()> task) override {
        const bool nested = std::exchange(in_fake_main_task, true);
        task();
        in_fake_main_task = nested;
        std::lock_guard lock(mutex_);
        ++main_thread_tasks_;
        changed_.notify_all();
    }
    // Kept until the test runs them with run_later_tasks().
    void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        later_.emplace_back(delay, std::move(task));
        changed_.notify_all();
    }
    // The delays of the tasks kept by run_on_main_after and not run yet.
    std::vector<std::chrono::milliseconds> later_delays() const {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> delays;
        for (const auto& [delay, task] : later_) delays.push_back(delay);
        return delays;
    }
    // Runs, as their time had come, the tasks kept so far (not those they
    // keep in turn); how many ran.
    std::size_t run_later_tasks() {
        std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(later_);
        }
        for (auto& [delay, task] : due) run_on_main(std::move(task));
        return due.size();
    }

    // Waits until `count` main-thread tasks have run to their end.
    bool wait_for_main_tasks(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return main_thread_tasks_ >= count; });
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> window_operations() const {
        std::lock_guard lock(mutex_);
        return window_ops;
    }
    // Waits until `count` window operations have been asked for.
    bool wait_for_window_ops(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return window_ops.size() >= count; });
    }
    std::vector<RecordedEvent> events_named(const std::string& name) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Waits until `count` events named `name` have arrived (false after `timeout`).
    bool wait_for(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (auto& e : events_) n += e.name == name;
            return n >= count;
        });
    }

    // Makes the next thread that sends `name` wait (before the event is
    // recorded) until release_held(); `held()` tells when one is waiting.
    void hold_next(const std::string& name) {
        std::lock_guard lock(mutex_);
        hold_ = name;
        holding_ = false;
    }
    bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holding_; });
    }
    void release_held() {
        std::lock_guard lock(mutex_);
        hold_.reset();
        changed_.notify_all();
    }

    // Configuration and records, guarded by the mutex for concurrent use.
    std::optional<Monitor> monitor = Monitor{1920, 1080, 1.0, 0, 0};
    std::optional<std::string> fail_create, fail_monitor, fail_move;
    std::vector<WindowProperties> windows;
    std::vector<std::pair<std::string, LogicalPosition>> positions;
    std::vector<std::string> window_ops;  // "show widget", "hide widget"

private:
    void record(RecordedEvent event) {
        std::unique_lock lock(mutex_);
        if (hold_ && *hold_ == event.name && !holding_) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !hold_; });
        }
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    Status window_op(const char* op, std::string_view label) {
        std::lock_guard lock(mutex_);
        window_ops.push_back(std::string(op) + " " + std::string(label));
        changed_.notify_all();
        return {};
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> hold_;
    bool holding_ = false;
    int main_thread_tasks_ = 0;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later_;
};

}  // namespace quorvel::testing
