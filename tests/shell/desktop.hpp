#pragma once
// Desktop helpers for the GUI tests: running a command for its output,
// answering the program's file dialog with xdotool on a private X display,
// and a window manager (Openbox) on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "gui_session.hpp"
#include "support/eventually.hpp"

// Xlib last: its macros (Status, Bool, None...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvel::testing {

// Runs `command` through the shell and returns its standard output.
inline std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// One step of answering the program's file dialog: keys sent with xdotool,
// then what the dialog must show before the next step. The dialog's state is
// GTK's own, read through the program's test control (op "file_dialog"): null
// once the dialog has closed.
struct DialogStep {
    std::string keys;
    std::function<bool(const Json& dialog)> until;
};

inline bool dialog_closed(const Json& dialog) { return dialog.is_null(); }

// The location entry shows, realized and mapped, and has the input focus: GTK
// hands a key that comes sooner to a widget it has not realized yet (and drops
// it, with a critical).
inline bool location_ready(const Json& dialog) {
    if (!dialog.is_object() || !dialog.value("location", Json()).is_object()) return false;
    const Json& entry = dialog.at("location");
    return entry.value("realized", false) && entry.value("mapped", false) && entry.value("focused", false);
}

inline std::function<bool(const Json&)> location_reads(const std::string& text) {
    return [text](const Json& dialog) { return location_ready(dialog) && dialog.at("location").value("text", "") == text; };
}

// Waits for the file dialog on `display_name`, gives it the input focus and
// answers it with `steps`; `dialog_state` asks the program for the dialog's
// state. The dialog's title goes to `title` when given. Every wait is for the
// dialog's state; the deadline only guards against a hang.
inline void answer_file_dialog(const std::string& display_name, const std::vector<DialogStep>& steps,
                               const std::function<Json()>& dialog_state, std::string* title = nullptr) {
    constexpr std::chrono::seconds kDeadline(60);
    Json dialog;
    auto shows = [&](const std::function<bool(const Json&)>& wanted) {
        return eventually([&] { return wanted(dialog = dialog_state()); }, kDeadline);
    };
    ASSERT_TRUE(shows([](const Json& d) { return d.is_object() && d.value("mapped", false) && d.value("xid", 0ul) != 0; }))
        << "no file dialog: " << json_text_with_byte_escapes(dialog);
    if (title) *title = dialog.value("title", "");
    const ::Window window = dialog.value("xid", 0ul);

    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    // A key held for a step does not repeat while the test waits.
    XAutoRepeatOff(display);
    auto old_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // not viewable yet
    // The X server sends the keys to the dialog once it has the input focus, and
    // GTK to its focused widget once it has seen the focus arrive. (Without a
    // focus of its own, the keys would go to the window under the pointer.)
    const bool focused = shows([&](const Json& d) {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window) return d.is_object() && d.value("active", false);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        return false;
    });
    if (focused) {
        for (const DialogStep& step : steps) {
            if (dialog.is_null()) break;
            run_command("DISPLAY=" + display_name + " xdotool " + step.keys);
            if (!shows(step.until)) {
                ADD_FAILURE() << "after `" << step.keys << "` the file dialog shows " << json_text_with_byte_escapes(dialog);
                break;
            }
        }
    }
    XAutoRepeatOn(display);
    XSync(display, False);
    XSetErrorHandler(old_handler);
    XCloseDisplay(display);
    ASSERT_TRUE(focused) << "the file dialog never had the input focus: " << json_text_with_byte_escapes(dialog);
}

// The steps that choose `file` in a file dialog that shows the file's folder,
// typed as `typed` (the file's path unless given): Ctrl+L opens the location
// entry, held until the entry is ready for the path, then the path goes into
// it and Return accepts it.
inline std::vector<DialogStep> keys_choosing(const std::filesystem::path& file, std::string typed = "") {
    if (typed.empty()) typed = file.string();
    return {{"keydown ctrl+l", location_ready},
            {"keyup ctrl+l", location_ready},
            {"type --delay 20 '" + typed + "'", location_reads(typed)},
            {"key Return", dialog_closed}};
}

// The pixels of `window` as drawn now (empty when it cannot be read).
inline std::string picture(Display* display, ::Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return {};
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return {};
    std::string pixels(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
    XDestroyImage(image);
    return pixels;
}

// The page's own dialog opens in GTK's "Recent" view, where the first path
// typed and accepted only leaves it (the dialog closes on the next): this
// helper waits for the dialog's window on `display_name`, gives it the focus and
// sends it `keys` (xdotool arguments, one group each) until the dialog closes;
// `round_trip` runs once through the program's main loop after each group.
// The dialog's title goes to `title` when given.
inline void answer_file_dialog_by_retyping(const std::string& display_name, const std::vector<std::string>& keys,
                               const std::function<void()>& round_trip, std::string* title = nullptr) {
    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    ::Window dialog = 0;
    for (int i = 0; i < 200 && !dialog; ++i) {
        ::Window root, parent, *children = nullptr;
        unsigned count = 0;
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
        for (unsigned c = 0; c < count; ++c) {
            char* name = nullptr;
            XWindowAttributes attributes{};
            XGetWindowAttributes(display, children[c], &attributes);
            if (attributes.map_state == IsViewable && XFetchName(display, children[c], &name) && name) {
                const std::string found = name;
                XFree(name);
                if (found != "Quorvel Translator" && found != "Dictation") {
                    dialog = children[c];
                    if (title) *title = found;
                }
            }
        }
        if (children) XFree(children);
        if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The keys go to the dialog once it has the input focus; a key lost on a
    // busy machine leaves the dialog open, and the path is typed again.
    auto viewable = [display](::Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    };
    auto old_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the dialog may be gone
    ::Window focus = 0;
    for (int attempt = 0; dialog && attempt < 3 && viewable(dialog); ++attempt) {
        int revert = 0;
        focus = 0;
        for (int i = 0; i < 250 && focus != dialog; ++i) {
            XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
            XSync(display, False);
            XGetInputFocus(display, &focus, &revert);
            if (focus != dialog) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (focus != dialog) break;
        for (const std::string& group : keys) {
            const std::string before = group.rfind("keydown ", 0) == 0 ? picture(display, dialog) : std::string();
            run_command("DISPLAY=" + display_name + " xdotool " + group);
            XSync(display, False);
            round_trip();
            // A held key is let go once the dialog has drawn what it did, as
            // a person's would be: GTK hands a key that comes sooner to a
            // widget it has not realized yet (and drops it, with a critical).
            if (!before.empty() && !eventually([&] { return picture(display, dialog) != before; }))
                ADD_FAILURE() << "the file dialog did not redraw after " << group;
        }
        for (int i = 0; i < 100 && viewable(dialog); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool closed = dialog && !viewable(dialog);
    XSync(display, False);
    XSetErrorHandler(old_handler);
    XCloseDisplay(display);
    ASSERT_NE(dialog, 0u) << "no file dialog";
    ASSERT_TRUE(closed) << "the file dialog did not close";
}

inline void choose_in_file_dialog(const std::string& display_name, const std::filesystem::path& file,
                                  const std::function<void()>& round_trip) {
    answer_file_dialog_by_retyping(display_name,
                                   {"keydown ctrl+l", "keyup ctrl+l", "type --delay 20 '" + file.string() + "'", "key Return"},
                                   round_trip);
}

// Whether the X server on `display` answers `ready` within a generous time.
inline bool becomes_ready(const std::string& display, const std::function<bool(Display*)>& ready) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    const bool done = eventually([&] { return ready(x); });
    XCloseDisplay(x);
    return done;
}

// A window manager that frames the windows (Openbox, with its settings and
// caches in `home`). Ready once it announces itself on the root window.
class WindowManager {
public:
    WindowManager(const std::string& display, const std::filesystem::path& home) {
        std::vector<std::string> env;
        for (const auto& e : Xvfb::environment())
            if (e.rfind("DISPLAY=", 0) != 0 && e.rfind("HOME=", 0) != 0 && e.rfind("XDG_", 0) != 0) env.push_back(e);
        env.push_back("DISPLAY=" + display);
        env.push_back("HOME=" + home.string());
        pid_ = spawn_with_fds({"openbox", "--sm-disable"}, env, {});
        ready_ = pid_ > 0 && becomes_ready(display, [](Display* x) {
                     Atom type = 0;
                     int format = 0;
                     unsigned long count = 0, after = 0;
                     unsigned char* data = nullptr;
                     XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                        False, AnyPropertyType, &type, &format, &count, &after, &data);
                     if (data) XFree(data);
                     return count > 0;
                 });
    }
    ~WindowManager() { stop_process(pid_); }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace quorvel::testing
