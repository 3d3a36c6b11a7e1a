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
    Json dialog;
    auto shows = [&](const std::function<bool(const Json&)>& wanted) {
        return eventually([&] { return wanted(dialog = dialog_state()); });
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

// The program's open file dialog as GTK has it (see DialogStep).
inline Json file_dialog_state(ProgramSession& program) {
    Json answer = program.request(Json{{"op", "file_dialog"}});
    return answer.value("ok", false) ? answer.value("value", Json()) : Json("no answer: " + json_text_with_byte_escapes(answer));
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
