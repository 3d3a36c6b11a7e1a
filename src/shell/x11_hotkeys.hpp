#pragma once
// System-wide shortcuts on X11: each is grabbed on the root window for
// every Lock/NumLock variant. A press reaches the handler on the main
// thread once per physical press (auto-repeats and presses of keys that are
// already up again are dropped); once the press handler has returned, a
// thread with its own display connection polls the key state every 50 ms
// and reports the release from there.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkeys.hpp"
#include "shell/main_thread.hpp"

struct _XDisplay;

namespace quorvel::shell {

class X11HotKeys final : public HotKeys {
public:
    using Handler = std::function<void(const Shortcut&, KeyState)>;

    // Call on the main thread after gtk_init.
    X11HotKeys(MainThread& main, Handler handler);
    ~X11HotKeys() override;

    Status unregister_all() override;
    Status register_shortcut(const Shortcut& shortcut) override;

private:
    struct Grab {
        Shortcut shortcut;
        unsigned keycode = 0;    // X key code
        unsigned modifiers = 0;  // X modifier mask
    };

    Status grab(const Shortcut& shortcut);
    void ungrab(const Grab& grab);
    void on_key_press(unsigned keycode, unsigned state);
    void poll_releases();
    static int filter(void* xevent, void* event, void* self);
    ::_XDisplay* xdisplay() const;

    MainThread& main_;
    Handler handler_;
    void* display_ = nullptr;  // GDK's X connection (Display*), main thread only
    std::string display_name_;
    unsigned numlock_mask_ = 0;
    std::vector<Grab> grabs_;  // main thread only

    // Shortcuts pressed and not yet released, watched by the polling thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Grab> held_;    // press delivered, release not yet reported
    std::vector<Grab> watched_; // handler returned: being polled
    bool stopping_ = false;
    std::thread poller_;
};

// A shortcut as users write it, in messages: "Alt+Space", "Ctrl+Alt+Shift+T".
std::string describe_hotkey(const Shortcut& shortcut);

}  // namespace quorvel::shell
