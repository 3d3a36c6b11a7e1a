#pragma once
// What the core needs of the window shell: events to pages, windows, and the
// primary monitor. Every call may come from any thread; the shell queues the
// work to its main loop without waiting, in order per calling thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quorvel {

struct WindowProperties {
    std::string label;
    std::string page;  // asset path, e.g. "widget.html"
    std::string title;
    double width = 800;  // inner size, logical pixels
    double height = 600;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool focused = true;
    bool focusable = true;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool accept_first_mouse = false;
};

struct Monitor {
    std::uint32_t width = 0;  // physical pixels
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    std::int32_t x = 0;  // physical origin in the virtual screen
    std::int32_t y = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every window / to one window. The payload reaches the
    // page as JSON text. Never throws: an event that cannot be sent is dropped.
    virtual void emit(std::string_view event, const Json& payload) noexcept = 0;
    virtual void emit_to(std::string_view window, std::string_view event, const Json& payload) noexcept = 0;
    // Sends to every window a message that tells of the user's data lost or
    // not yet saved: the page keeps it in sight until the user dismisses it.
    // `subject` names what it is about (a file's path); a later message about
    // the same subject replaces it. The event reaches the page with `lasting`
    // (the subject) beside its payload.
    virtual void emit_lasting(std::string_view event, const Json& payload, const Json& subject) noexcept = 0;

    virtual Status create_window(const WindowProperties& window) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status set_window_position(std::string_view label, LogicalPosition position) = 0;
    // The primary monitor as seen from the window `label`; nullopt when there is none.
    virtual Result<std::optional<Monitor>> primary_monitor(std::string_view label) = 0;

    // Runs `task` on the main thread: at once when called there, else queued
    // without waiting. A task queued after the loop has ended is dropped.
    virtual void run_on_main(std::function<void()> task) = 0;
    // Runs `task` on the main thread once `delay` has passed; returns at
    // once, from any thread. A task whose time comes after the loop has ended
    // is dropped.
    virtual void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace quorvel
