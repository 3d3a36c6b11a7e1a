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

// Waits for the file dialog's window on `display_name`, gives it the focus and
// sends it `keys` (xdotool arguments, one group each) until the dialog closes;
// `round_trip` runs once through the program's main loop after each group.
// The dialog's title goes to `title` when given.
inline void answer_file_dialog(const std::string& display_name, const std::vector<std::string>& keys,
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

// The keys that choose `file` in the file dialog: Ctrl+L opens the location
// entry, the path goes into it.
inline std::vector<std::string> keys_choosing(const std::filesystem::path& file) {
    return {"keydown ctrl+l", "keyup ctrl+l", "type --delay 20 '" + file.string() + "'", "key Return"};
}

inline void choose_in_file_dialog(const std::string& display_name, const std::filesystem::path& file,
                                  const std::function<void()>& round_trip) {
    answer_file_dialog(display_name, keys_choosing(file), round_trip);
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
