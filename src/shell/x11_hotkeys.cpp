/*
 * Turns key grabs on the X root window into pressed and released calls of one handler. The main
 * thread owns the grabs and GDK's connection: registering and unregistering go through MainThread,
 * and a GDK event filter picks out the key presses that match a grab. A press is entered in held_,
 * handed to the handler, then entered in watched_, which wakes the polling thread; that thread
 * takes the key out of both lists before it reports the release. The mutex guards these two lists
 * and stopping_, and is not held during a handler call.
 */
#include "shell/x11_hotkeys.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status  // Xlib's macro; the code below means quorvel::Status

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace quorvel::shell {
namespace {

// The modifiers that tell shortcuts apart. Lock and NumLock are left out, so an event with state
// 24 (Alt 8 plus a NumLock bit of 16) compares as 8, plain Alt.
constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kAlt) mask |= Mod1Mask;
    if (modifiers & kShift) mask |= ShiftMask;
    if (modifiers & kControl) mask |= ControlMask;
    if (modifiers & kSuper) mask |= Mod4Mask;
    return mask;
}

// The name is tried as written first, because keysym names are case-sensitive: "Escape" exists
// only with its capital, while "Space" is found only as "space" on the second try. NoSymbol when
// neither spelling is known.
KeySym keysym_for(const std::string& name) {
    KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        sym = XStringToKeysym(lower.c_str());
    }
    return sym;
}

// `keys` is the server's bit map of 256 key codes, eight to a byte: code 37 is bit 5 of byte 4.
bool key_down(const char keys[32], unsigned code) { return (keys[code / 8] >> (code % 8)) & 1; }

// Exceptions end here: one that left the polling thread would terminate the program, and on the
// main thread it would pass through GDK's C code.
void call_handler(const X11HotKeys::Handler& handler, const Shortcut& shortcut, KeyState state) {
    if (!handler) return;
    try {
        handler(shortcut, state);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shortcut handler failed: %s\n", e.what());
    } catch (...) {
        std::fputs("shortcut handler failed\n", stderr);
    }
}

}  // namespace

::_XDisplay* X11HotKeys::xdisplay() const { return static_cast<::Display*>(display_); }

// The modifiers come out in the table's order, whatever the shortcut: kSuper and kControl with "k"
// give "Ctrl+Super+K". Only one-character keys are capitalised; longer names stay as they are.
std::string describe_hotkey(const Shortcut& shortcut) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {kControl, "Ctrl"}, {kAlt, "Alt"}, {kShift, "Shift"}, {kSuper, "Super"}};
    std::string text;
    for (const auto& [bit, name] : kNames)
        if (shortcut.modifiers & bit) text += std::string(name) + "+";
    std::string key = shortcut.key;
    if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return text + key;
}

X11HotKeys::X11HotKeys(MainThread& main, Handler handler) : main_(main), handler_(std::move(handler)) {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk && GDK_IS_X11_DISPLAY(gdk)) {
        display_ = GDK_DISPLAY_XDISPLAY(gdk);
        display_name_ = DisplayString(xdisplay());
        // Which modifier bit NumLock sets, so grabs hold with NumLock on.
        if (XModifierKeymap* map = XGetModifierMapping(xdisplay())) {
            const KeyCode numlock = XKeysymToKeycode(xdisplay(), XK_Num_Lock);
            // The map has eight rows of max_keypermod key codes, one row per modifier bit: with 4
            // to a row, a match at index 16 is row 4, mask 16. Unused slots hold 0, so a key code
            // of 0 (no NumLock key) must not be searched for.
            for (int mod = 0; mod < 8 && numlock; ++mod)
                for (int k = 0; k < map->max_keypermod; ++k)
                    if (map->modifiermap[mod * map->max_keypermod + k] == numlock) numlock_mask_ = 1u << mod;
            XFreeModifiermap(map);
        }
        // A null window makes the filter see the events of all windows, among them the root
        // window's, where the grabbed keys arrive.
        gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&X11HotKeys::filter), this);
    }
    // Started last, since the thread reads display_name_ without the lock.
    poller_ = std::thread([this] { poll_releases(); });
}

X11HotKeys::~X11HotKeys() {
    {
        // Set under the mutex, so the polling thread cannot miss it between testing its condition
        // and falling asleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (poller_.joinable()) poller_.join();
    if (display_) {
        gdk_window_remove_filter(nullptr, reinterpret_cast<GdkFilterFunc>(&X11HotKeys::filter), this);
        if (main_.is_current())
            for (const Grab& g : grabs_) ungrab(g);
    }
}

Status X11HotKeys::register_shortcut(const Shortcut& shortcut) {
    auto done = main_.run<std::monostate>([this, shortcut]() -> Result<std::monostate> {
        if (auto grabbed = grab(shortcut); !grabbed) return grabbed.error();
        return std::monostate{};
    });
    if (!done) return done.error();
    return {};
}

// held_ and watched_ are left alone, so a shortcut still down when its grab goes gets its release
// reported all the same.
Status X11HotKeys::unregister_all() {
    auto done = main_.run<std::monostate>([this]() -> Result<std::monostate> {
        for (const Grab& g : grabs_) ungrab(g);
        grabs_.clear();
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            held = !held_.empty();
        }
        // A shortcut held now keeps the keyboard grabbed until its key goes
        // up: it is let go too, so what follows (the typing of a dictation
        // ended here) reaches the focused window.
        if (held && display_) {
            XUngrabKeyboard(xdisplay(), CurrentTime);
            XSync(xdisplay(), False);
        }
        return std::monostate{};
    });
    if (!done) return done.error();
    return {};
}

Status X11HotKeys::grab(const Shortcut& shortcut) {
    if (!display_) return Error("system-wide shortcuts need an X11 display");
    const KeySym sym = keysym_for(shortcut.key);
    if (sym == NoSymbol) return Error("unknown key " + shortcut.key);
    Grab g{shortcut, XKeysymToKeycode(xdisplay(), sym), x_modifiers(shortcut.modifiers)};
    if (g.keycode == 0) return Error("no key code for " + shortcut.key);
    // X refuses a grab only when another client has it, so a repeat within this program must be
    // found here. Key codes are compared, which makes "a" and "A" the same key.
    for (const Grab& existing : grabs_)
        if (existing.keycode == g.keycode && existing.modifiers == g.modifiers)
            return Error("HotKey already registered: " + describe_hotkey(shortcut));

    GdkDisplay* gdk = gdk_display_get_default();
    const ::Window root = DefaultRootWindow(xdisplay());
    const unsigned variants[] = {0, LockMask, numlock_mask_, LockMask | numlock_mask_};
    int error = 0;
    // X matches a grab's modifiers exactly, so each lock state needs its own: Alt (8) with NumLock
    // on 16 is grabbed as 8, 10, 24 and 26. Without a NumLock bit two masks occur twice, which is
    // harmless for the same client.
    for (unsigned variant : variants) {
        // A refused grab arrives as an X error, which would end the program outside a trap.
        // Popping the trap waits for the server's verdict on this grab.
        gdk_x11_display_error_trap_push(gdk);
        XGrabKey(xdisplay(), g.keycode, g.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
        error = gdk_x11_display_error_trap_pop(gdk);
        if (error) break;
    }
    if (error) {
        ungrab(g);  // whatever variants did succeed
        if (error == BadAccess) return Error("HotKey already registered: " + describe_hotkey(shortcut));
        char text[256] = "";
        XGetErrorText(xdisplay(), error, text, sizeof text);
        return Error(std::string(text) + " (os error " + std::to_string(error) + ")");
    }
    grabs_.push_back(g);
    return {};
}

void X11HotKeys::ungrab(const Grab& g) {
    GdkDisplay* gdk = gdk_display_get_default();
    const ::Window root = DefaultRootWindow(xdisplay());
    const unsigned variants[] = {0, LockMask, numlock_mask_, LockMask | numlock_mask_};
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned variant : variants) XUngrabKey(xdisplay(), g.keycode, g.modifiers | variant, root);
    XSync(xdisplay(), False);  // withdrawn at once, not whenever the queue is flushed
    gdk_x11_display_error_trap_pop_ignored(gdk);
}

int X11HotKeys::filter(void* xevent, void*, void* data) {
    auto* self = static_cast<X11HotKeys*>(data);
    const XEvent* event = static_cast<const XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    for (const Grab& g : self->grabs_) {
        if (key.keycode != g.keycode || (key.state & kRelevantModifiers) != g.modifiers) continue;
        // Releases are found by polling; the events themselves go nowhere.
        if (event->type == KeyPress) self->on_key_press(key.keycode, key.state);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

void X11HotKeys::on_key_press(unsigned keycode, unsigned state) {
    const auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) {
        return g.keycode == keycode && g.modifiers == (state & kRelevantModifiers);
    });
    if (it == grabs_.end()) return;
    // A copy, because the handler may unregister the shortcuts and so empty grabs_ while it runs.
    const Grab grab = *it;
    {
        std::lock_guard lock(mutex_);
        const bool held = std::any_of(held_.begin(), held_.end(), [&](const Grab& h) { return h.keycode == grab.keycode; });
        if (held) return;  // an auto-repeat of a press already delivered
    }
    char keys[32];
    XQueryKeymap(xdisplay(), keys);
    if (!key_down(keys, grab.keycode)) return;  // stale: the key is up again already
    {
        std::lock_guard lock(mutex_);
        // Entered before the handler runs, so that repeats arriving meanwhile are dropped and
        // unregister_all, if called from it, knows the key is down.
        held_.push_back(grab);
    }
    call_handler(handler_, grab.shortcut, KeyState::pressed);
    {
        std::lock_guard lock(mutex_);
        // Only now may the polling thread see the press; earlier, its release could reach the
        // handler before the pressed call had returned.
        watched_.push_back(grab);
    }
    wake_.notify_all();
}

void X11HotKeys::poll_releases() {
    ::Display* display = nullptr;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (watched_.empty()) {
            wake_.wait(lock, [&] { return stopping_ || !watched_.empty(); });
            continue;
        }
        if (!display) {
            lock.unlock();
            display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
            lock.lock();
            if (!display) std::fputs("shortcuts: cannot open the display to watch key releases\n", stderr);
        }
        char keys[32] = {};
        if (display) {
            // The query waits for the server's answer; with the mutex let go, the main thread is
            // not held up by it.
            lock.unlock();
            XQueryKeymap(display, keys);
            lock.lock();
        }
        std::vector<Grab> released;
        for (auto w = watched_.begin(); w != watched_.end();) {
            // With no display to ask, each watched shortcut counts as released at once, so its
            // press does not stay open for good.
            if (display && key_down(keys, w->keycode)) {
                ++w;
                continue;
            }
            released.push_back(*w);
            // Cleared before the release is reported, so a new press of the key is accepted even
            // while that call is still running.
            held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Grab& h) { return h.keycode == w->keycode; }),
                        held_.end());
            w = watched_.erase(w);
        }
        if (!released.empty()) {
            lock.unlock();
            for (const Grab& g : released) call_handler(handler_, g.shortcut, KeyState::released);
            lock.lock();
        }
        // Only stopping cuts this wait short; a shortcut added meanwhile is looked at in the next
        // round, at most about 50 ms later.
        if (!watched_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stopping_; });
    }
    lock.unlock();
    if (display) XCloseDisplay(display);
}

}  // namespace quorvel::shell
