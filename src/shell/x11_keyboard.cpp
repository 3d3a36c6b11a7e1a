#include "shell/x11_keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status  // Xlib's macro; the code below means quorvel::Status

#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace quorvel::shell {
namespace {

::Display* x_display() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(gdk);
}

Error input_failed(const std::string& why) { return Error("simulating input failed: (" + why + ")"); }

KeySym keysym_of(Key key) {
    switch (key) {
        case Key::alt: return XK_Alt_L;
        case Key::shift: return XK_Shift_L;
        case Key::control: return XK_Control_L;
        case Key::insert: return XK_Insert;
    }
    return NoSymbol;
}

class X11KeyboardSession final : public KeyboardSession {
public:
    explicit X11KeyboardSession(MainThread& main) : main_(main) {}
    ~X11KeyboardSession() override {
        (void)main_.run<std::monostate>([this]() -> Result<std::monostate> {
            if (::Display* display = x_display()) {
                for (KeyCode code : held_) XTestFakeKeyEvent(display, code, False, CurrentTime);
                XSync(display, False);
            }
            held_.clear();
            return std::monostate{};
        });
    }

    Status press(Key key) override { return send(key, true); }
    Status release(Key key) override { return send(key, false); }

    Status click_character(char character) override {
        return done(main_.run<std::monostate>([character, this]() -> Result<std::monostate> {
            ::Display* display = x_display();
            if (!display) return input_failed("no X display");
            const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(character));  // Latin-1 keysyms are the characters
            KeyCode code = XKeysymToKeycode(display, sym);
            KeyCode borrowed = 0;
            if (code == 0) {
                // No key types it in this map: a spare key types it for this click.
                borrowed = spare_keycode(display);
                if (!borrowed) return input_failed("no key types '" + std::string(1, character) + "'");
                KeySym mapping = sym;
                XChangeKeyboardMapping(display, borrowed, 1, &mapping, 1);
                XSync(display, False);
                code = borrowed;
            }
            const bool down = XTestFakeKeyEvent(display, code, True, CurrentTime);
            const bool up = XTestFakeKeyEvent(display, code, False, CurrentTime);
            XSync(display, False);
            if (borrowed) {
                KeySym none = NoSymbol;
                XChangeKeyboardMapping(display, borrowed, 1, &none, 1);
                XSync(display, False);
            }
            if (!down || !up) return input_failed("the X server refused a key event");
            return std::monostate{};
        }));
    }

    Status click(Key key) override {
        if (Status down = send(key, true); !down) return down;
        return send(key, false);
    }

private:
    Status send(Key key, bool down) {
        return done(main_.run<std::monostate>([this, key, down]() -> Result<std::monostate> {
            ::Display* display = x_display();
            if (!display) return input_failed("no X display");
            const KeyCode code = XKeysymToKeycode(display, keysym_of(key));
            if (code == 0) return input_failed("the keyboard map has no such key");
            if (!XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime))
                return input_failed("the X server refused a key event");
            XSync(display, False);
            if (down) held_.insert(code);
            else held_.erase(code);
            return std::monostate{};
        }));
    }

    static Status done(const Result<std::monostate>& result) {
        if (!result) return result.error();
        return {};
    }

    // A key code with no symbols at all, or 0.
    static KeyCode spare_keycode(::Display* display) {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(display, &min, &max);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
        if (!map) return 0;
        KeyCode found = 0;
        for (int code = max; code >= min && !found; --code) {
            bool empty = true;
            for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
            if (empty) found = static_cast<KeyCode>(code);
        }
        XFree(map);
        return found;
    }

    MainThread& main_;
    std::set<KeyCode> held_;  // main thread only
};

// The WM_CLASS of `window`, if it has one.
std::optional<FocusedWindow> class_of(::Display* display, ::Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return std::nullopt;
    FocusedWindow names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "", window};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return names;
}

// The first window with a WM_CLASS at most `depth` levels below `window`, breadth first.
std::optional<FocusedWindow> class_below(::Display* display, ::Window window, int depth) {
    std::vector<::Window> level{window};
    for (int d = 0; d < depth && !level.empty(); ++d) {
        std::vector<::Window> next;
        for (::Window w : level) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, w, &root, &parent, &children, &count)) continue;
            for (unsigned i = 0; i < count; ++i) next.push_back(children[i]);
            if (children) XFree(children);
        }
        for (::Window w : next)
            if (auto names = class_of(display, w)) return names;
        level = std::move(next);
    }
    return std::nullopt;
}

// The window `property` of `window` names, or None.
::Window window_property(::Display* display, ::Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window found = None;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
        found = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));  // format 32 comes as longs
    if (data) XFree(data);
    return found;
}

// The window manager's own window, which it announces on the root through
// _NET_SUPPORTING_WM_CHECK (naming itself the same way); None without one.
// Window managers such as Openbox give it the focus when no window has it.
::Window window_manager_window(::Display* display, ::Window root) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const ::Window window = window_property(display, root, check);
    return window != None && window_property(display, window, check) == window ? window : None;
}

// The program window keys reach now: the focus window, or with the focus
// following the pointer the top-level window under the pointer. The focus
// may be on an inner window of the program or on a window manager's frame
// around it, so WM_CLASS is looked for above the focus, then below it. A
// focus on nothing, on the root or on the window manager's own window is no
// program's.
std::optional<FocusedWindow> focused_window_of(::Display* display) {
    const ::Window root = DefaultRootWindow(display);
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == root || focus == window_manager_window(display, root)) return std::nullopt;
    if (focus == PointerRoot) {
        ::Window pointer_root = 0, child = None;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, root, &pointer_root, &child, &root_x, &root_y, &x, &y, &mask)) return std::nullopt;
        focus = child;
    }
    if (focus == None) return std::nullopt;
    for (::Window w = focus; w != None && w != root;) {
        if (auto names = class_of(display, w)) return names;
        ::Window parent_root = 0, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, w, &parent_root, &parent, &children, &count)) break;
        if (children) XFree(children);
        w = parent;
    }
    if (auto names = class_below(display, focus, 3)) return names;
    return FocusedWindow{"", "", focus};
}

// True when `window` is one of this program's windows and its focus is on
// no text field: its pages have none, and a paste there reaches nothing. A
// dialog of its own whose text field has the focus takes a paste.
bool own_window_without_text_field(GdkDisplay* display, std::uint64_t window) {
    GdkWindow* own = gdk_x11_window_lookup_for_display(display, static_cast<::Window>(window));
    if (!own) return false;
    gpointer widget = nullptr;
    gdk_window_get_user_data(own, &widget);
    GtkWidget* focus = widget && GTK_IS_WINDOW(widget) ? gtk_window_get_focus(GTK_WINDOW(widget)) : nullptr;
    return !(focus && (GTK_IS_EDITABLE(focus) || GTK_IS_TEXT_VIEW(focus)));
}

}  // namespace

Result<std::optional<FocusedWindow>> X11Keyboard::focused_window() {
    return main_.run<std::optional<FocusedWindow>>([]() -> Result<std::optional<FocusedWindow>> {
        GdkDisplay* gdk = gdk_display_get_default();
        if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return input_failed("no X display");
        // A window may go away while it is looked at: its errors are ignored.
        gdk_x11_display_error_trap_push(gdk);
        std::optional<FocusedWindow> found = focused_window_of(GDK_DISPLAY_XDISPLAY(gdk));
        gdk_x11_display_error_trap_pop_ignored(gdk);
        if (found) found->own = own_window_without_text_field(gdk, found->id);
        return found;
    });
}

Result<std::unique_ptr<KeyboardSession>> X11Keyboard::open() {
    auto usable = main_.run<std::monostate>([]() -> Result<std::monostate> {
        ::Display* display = x_display();
        if (!display) return input_failed("no X display");
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &event, &error, &major, &minor))
            return input_failed("the X server has no XTest extension");
        return std::monostate{};
    });
    if (!usable) return usable.error();
    return std::unique_ptr<KeyboardSession>(std::make_unique<X11KeyboardSession>(main_));
}

}  // namespace quorvel::shell
