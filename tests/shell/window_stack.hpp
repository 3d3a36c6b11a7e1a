#pragma once
// Top-level windows as the X server and a window manager see them: the
// server's time now, the window with the input focus and the stacking order.

#include <string>
#include <vector>

// Xlib last: its macros (Status, Bool, None...) would clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::testing {

// The X server's time now, as a launcher stamps the click that starts a
// program (read from a property change on `window`).
inline Time server_time(Display* display, ::Window window) {
    XSelectInput(display, window, PropertyChangeMask);
    const Atom atom = XInternAtom(display, "QUORVEL_TEST_TIME", False);
    XChangeProperty(display, window, atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    return event.xproperty.time;
}

inline ::Window focused(Display* display) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

// Whether the input focus is on `window` or inside it (GTK gives it to a
// child of its own when a window manager hands it over).
inline bool has_focus(Display* display, ::Window window) {
    for (::Window at = focused(display); at > PointerRoot;) {
        if (at == window) return true;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, at, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        at = parent;
    }
    return false;
}

// The windows from the bottom of the stack to its top: the window manager's
// list of its clients when one runs, else the root window's children.
inline std::vector<::Window> stacking(Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False), 0,
                       4096, False, XA_WINDOW, &type, &format, &count, &after, &data);
    std::vector<::Window> order;
    if (data && format == 32) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        order.assign(windows, windows + count);
    }
    if (data) XFree(data);
    if (!order.empty()) return order;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned children_count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &children_count);
    order.assign(children, children + children_count);
    if (children) XFree(children);
    return order;
}

// A text property of `window` ("" when it has none).
inline std::string text_property(Display* display, ::Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    std::string text = data && format == 8 ? std::string(reinterpret_cast<const char*>(data), count) : std::string();
    if (data) XFree(data);
    return text;
}

}  // namespace quorvel::testing
