// The shortcut and clipboard plugins and the main loop's queue on their own,
// under their own Xvfb.
// Shortcuts with a handler that takes its time: one press per physical
// press, stale presses dropped, and the release watched only once the press
// handler has returned.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui_session.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"
#include "shell/x11_hotkeys.hpp"
#include "shell/x11_keyboard.hpp"
#include "dictation/paste.hpp"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "key_presses.hpp"
#undef Status

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
    KeyState state;
    std::uint32_t modifiers;
    bool main_thread;
    Clock::time_point at;
};

class PluginsTest : public ::testing::Test {
protected:
    // One X server and one GTK for the whole program: GTK cannot outlive its display.
    static testing::Xvfb& server() {
        static testing::Xvfb xvfb;
        static const bool gtk = [] {
            setenv("DISPLAY", xvfb.display().c_str(), 1);
            setenv("GDK_BACKEND", "x11", 1);
            return !xvfb.display().empty() && gtk_init_check(nullptr, nullptr);
        }();
        EXPECT_TRUE(gtk);
        return xvfb;
    }

    void SetUp() override {
        ASSERT_FALSE(server().display().empty());
        keyboard = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(keyboard, nullptr);
        main = std::make_unique<MainThread>();
        hotkeys = std::make_unique<X11HotKeys>(*main, [this](const Shortcut& s, KeyState state) {
            const bool on_main = main->is_current();
            {
                std::lock_guard lock(mutex);
                seen.push_back({state, s.modifiers, on_main, Clock::now()});
            }
            if (state == KeyState::pressed) {
                press_handler_started = true;
                std::this_thread::sleep_for(press_handler_time);  // a handler that takes its time
                std::lock_guard lock(mutex);
                press_handler_returned = Clock::now();
            }
        });
    }
    void TearDown() override {
        hotkeys.reset();
        if (keyboard) XCloseDisplay(keyboard);
    }

    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, sym), down ? True : False, 0);
        XSync(keyboard, False);
    }
    // Runs the main loop for `time`, as the program's main thread does.
    void pump(std::chrono::milliseconds time) {
        const auto end = Clock::now() + time;
        while (Clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            std::this_thread::sleep_for(5ms);
        }
    }
    // Runs the main loop until it has handled every X event sent to this program so far.
    void drain() {
        XSync(gdk_x11_get_default_xdisplay(), False);
        while (g_main_context_iteration(nullptr, FALSE)) {}
    }
    // Runs the main loop until `done` holds; whether it does (the deadline only guards against a hang).
    template <class Done>
    bool pump_until(Done done) {
        const auto deadline = Clock::now() + testing::kHangGuard;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            pump(5ms);
        }
        return true;
    }
    // Runs `work` on a thread of its own, as a worker does, while the main loop runs here; its result.
    template <class Work>
    auto off_main(Work work) {
        std::optional<decltype(work())> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result.emplace(work());
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done.load(); }));
        worker.join();
        return std::move(*result);
    }
    std::vector<Seen> events() {
        std::lock_guard lock(mutex);
        return seen;
    }

    testing::Xvfb& xvfb = server();
    Display* keyboard = nullptr;
    std::unique_ptr<MainThread> main;
    std::unique_ptr<X11HotKeys> hotkeys;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::chrono::milliseconds press_handler_time{0};
    std::atomic<bool> press_handler_started{false};
    Clock::time_point press_handler_returned{};
};

TEST_F(PluginsTest, OnePressPerPhysicalPressAndReleaseAfterTheHandler) {
    ASSERT_TRUE(hotkeys->register_shortcut({kAlt, "Space"}));
    press_handler_time = 400ms;

    key(XK_Alt_L, true);
    key(XK_space, true);
    // The keys go up while the press handler still runs on the main thread.
    std::thread releaser([&] {
        const auto deadline = Clock::now() + testing::kHangGuard;
        while (!press_handler_started && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        key(XK_space, false);
        key(XK_Alt_L, false);
    });
    pump_until([&] { return events().size() >= 2; });
    releaser.join();

    auto got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state, KeyState::pressed);
    EXPECT_TRUE(got[0].main_thread);
    EXPECT_EQ(got[0].modifiers, kAlt);
    EXPECT_EQ(got[1].state, KeyState::released);
    EXPECT_FALSE(got[1].main_thread);
    EXPECT_GE(got[1].at, press_handler_returned);  // watched only after the handler returned

    // Held until the X server has repeated the key a few times: still one
    // press, then one release.
    press_handler_time = 0ms;
    seen.clear();
    testing::KeyPresses spaces(xvfb.display(), XKeysymToKeycode(keyboard, XK_space));
    key(XK_Alt_L, true);
    key(XK_space, true);
    ASSERT_TRUE(pump_until([&] { return !events().empty(); }));
    ASSERT_TRUE(spaces.wait_for(4)) << "the X server did not repeat the held key";
    drain();
    EXPECT_EQ(events().size(), 1u);
    key(XK_space, false);
    key(XK_Alt_L, false);
    pump_until([&] { return events().size() >= 2; });
    got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state, KeyState::pressed);
    EXPECT_EQ(got[1].state, KeyState::released);
}

TEST_F(PluginsTest, PressOfAKeyAlreadyUpAgainIsDropped) {
    ASSERT_TRUE(hotkeys->register_shortcut({kAlt | kShift, "Space"}));
    // The main thread is busy: the whole press is over before it looks.
    key(XK_Alt_L, true);
    key(XK_Shift_L, true);
    key(XK_space, true);
    key(XK_space, false);
    key(XK_Shift_L, false);
    key(XK_Alt_L, false);
    drain();
    EXPECT_TRUE(events().empty());
}

TEST_F(PluginsTest, WithdrawnShortcutsAreReleasedToOthers) {
    ASSERT_TRUE(hotkeys->register_shortcut({kAlt, "Space"}));
    const Status twice = hotkeys->register_shortcut({kAlt, "Space"});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "HotKey already registered: Alt+Space");

    // Another client cannot take it while it is held here...
    Display* other = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(other, nullptr);
    std::atomic<int> error_code{0};
    static std::atomic<int>* errors = nullptr;
    errors = &error_code;
    auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
        errors->store(e->error_code);
        return 0;
    });
    const KeyCode space = XKeysymToKeycode(other, XK_space);
    XGrabKey(other, space, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    EXPECT_EQ(error_code.load(), BadAccess);

    // ...and can once it is withdrawn; no press reaches the handler then.
    ASSERT_TRUE(hotkeys->unregister_all());
    error_code = 0;
    XGrabKey(other, space, Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    EXPECT_EQ(error_code.load(), 0);
    XSetErrorHandler(previous);
    key(XK_Alt_L, true);
    key(XK_space, true);
    key(XK_space, false);
    key(XK_Alt_L, false);
    drain();
    EXPECT_TRUE(events().empty());

    // Registering while the other client holds it fails with the cause.
    const Status taken = hotkeys->register_shortcut({kAlt, "Space"});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text(), "HotKey already registered: Alt+Space");
    XCloseDisplay(other);

    const Status unknown = hotkeys->register_shortcut({kAlt, "NoSuchKey"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unknown key NoSuchKey");
}

// The main loop's queue, on the fixture's loop (the test body is the main thread).
using MainThreadTest = PluginsTest;

// A task that runs a nested loop (as waiting for another program's answer
// does) lets the tasks behind it run there, in the order they were queued:
// one queued later, while the loop runs, still comes after them.
TEST_F(MainThreadTest, TasksQueuedDuringANestedLoopKeepTheirOrder) {
    std::vector<std::string> order;
    std::atomic<bool> c_ran{false};
    std::thread poster;
    main->post([&] {
        order.push_back("A start");
        poster = std::thread([&] {
            main->post([&] {
                order.push_back("C");
                c_ran = true;
            });
        });
        EXPECT_TRUE(pump_until([&] { return c_ran.load(); }));  // the nested loop
        order.push_back("A end");
    });
    main->post([&] { order.push_back("B"); });
    const bool all_ran = pump_until([&] { return order.size() == 4; });
    if (poster.joinable()) poster.join();
    ASSERT_TRUE(all_ran);
    EXPECT_EQ(order, (std::vector<std::string>{"A start", "B", "C", "A end"}));
}

// A run of queued work yields to the loop's other sources: a task that keeps
// queueing another does not keep a source of the same priority from its
// turn. A task that throws is reported and the next one still runs.
TEST_F(MainThreadTest, QueuedWorkYieldsToOtherSourcesAndSurvivesAThrowingTask) {
    constexpr int kStarved = 1000;  // queued this often, the other source never had its turn
    bool fired = false;
    int queued = 0;
    std::function<void()> again = [&] {
        if (!fired && ++queued < kStarved) main->post(again);
    };
    main->post(again);
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return int(G_SOURCE_REMOVE);
    }, &fired, nullptr);
    ASSERT_TRUE(pump_until([&] { return fired; }));
    EXPECT_LT(queued, kStarved);

    bool after = false;
    main->post([] { throw std::runtime_error("a failing task"); });
    main->post([&] { after = true; });
    EXPECT_TRUE(pump_until([&] { return after; }));
}

// Closing drops what is queued and refuses new work; a caller waiting for
// its work's result gets an error instead of waiting for ever.
TEST_F(MainThreadTest, ClosingDropsQueuedWorkAndRefusesNewWork) {
    bool ran = false;
    main->post([&] { ran = true; });
    main->close();
    main->post([&] { ran = true; });
    Result<int> answer = 0;
    std::thread caller([&] { answer = main->run<int>([]() -> Result<int> { return 1; }); });
    caller.join();
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_FALSE(ran);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "receiving on a closed channel");
}

TEST_F(PluginsTest, ClipboardTextFromAnyThread) {
    ClipboardText clipboard(*main);
    // From another thread: the work is queued to the main loop pumped here.
    Result<std::uint64_t> written = Error("not run");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        written = clipboard.write_text("Grüße 🎤");
        done = true;
    });
    while (!done) pump(20ms);
    writer.join();
    ASSERT_TRUE(written);
    auto read = [&] { return clipboard.read_text(); };
    auto own = off_main(read);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(*own, std::optional<std::string>("Grüße 🎤"));

    // On the main thread a read would stop the loop that brings its answer.
    auto here = clipboard.read_text();
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error().text(),
              "the clipboard cannot be read on the main thread: its answer comes through the main loop");

    // Text another program owns.
    std::FILE* xclip = ::popen(("DISPLAY=" + xvfb.display() + " xclip -i -selection clipboard").c_str(), "w");
    ASSERT_NE(xclip, nullptr);
    std::fputs("from elsewhere", xclip);
    ::pclose(xclip);
    auto foreign = off_main(read);
    pump_until([&] {
        foreign = off_main(read);
        return foreign && *foreign == std::optional<std::string>("from elsewhere");
    });
    ASSERT_TRUE(foreign);
    EXPECT_EQ(*foreign, std::optional<std::string>("from elsewhere"));

    // Once the loop has ended, a read is answered at once.
    main->close();
    auto closed = off_main(read);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "the clipboard request ended without an answer");
}

// Another X client that owns a selection and answers a request for its text
// only when told to (as text in UTF-8, whatever form was asked for).
class SlowOwner {
public:
    SlowOwner(const std::string& display, const char* selection) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        selection_ = XInternAtom(display_, selection, False);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, selection_, window_, CurrentTime);
        XSync(display_, False);
    }
    ~SlowOwner() {
        if (display_) XCloseDisplay(display_);
    }
    bool owns() const { return display_ && XGetSelectionOwner(display_, selection_) == window_; }

    // Whether a request has arrived; it waits for `answer`.
    bool asked() {
        if (!asked_) asked_ = XCheckTypedWindowEvent(display_, window_, SelectionRequest, &request_);
        return asked_;
    }
    void answer(const std::string& text) {
        const XSelectionRequestEvent& r = request_.xselectionrequest;
        XChangeProperty(display_, r.requestor, r.property, XInternAtom(display_, "UTF8_STRING", False), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XEvent notify{};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = r.requestor;
        notify.xselection.selection = r.selection;
        notify.xselection.target = r.target;
        notify.xselection.property = r.property;
        notify.xselection.time = r.time;
        XSendEvent(display_, r.requestor, False, NoEventMask, &notify);
        XSync(display_, False);
    }

private:
    Display* display_;
    Atom selection_ = 0;
    ::Window window_ = 0;
    bool asked_ = false;
    XEvent request_{};
};

// A read from another thread while the owner, another program, takes its
// time: the read waits on its own thread, and the main loop goes on with
// other work meanwhile, not from inside a loop nested in the read.
TEST_F(PluginsTest, ReadingWaitsForASlowOwnerWhileTheMainLoopRuns) {
    struct Case {
        ClipboardText::Selection selection;
        const char* atom;
    };
    const Case cases[]{{ClipboardText::Selection::clipboard, "CLIPBOARD"}, {ClipboardText::Selection::primary, "PRIMARY"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atom);
        ClipboardText clipboard(*main, c.selection);
        SlowOwner owner(xvfb.display(), c.atom);
        ASSERT_TRUE(owner.owns());

        std::optional<Result<std::optional<std::string>>> read;
        std::atomic<bool> answered{false};
        std::thread reader([&] {
            read.emplace(clipboard.read_text());
            answered = true;
        });
        const bool asked = pump_until([&] { return owner.asked(); });
        int depth = 0;
        main->post([&] { depth = g_main_depth(); });
        const bool ran = pump_until([&] { return depth != 0; });
        const bool waited = !answered;
        if (asked) owner.answer("Grüße 🎤 from elsewhere");
        pump_until([&] { return answered.load(); });
        reader.join();

        ASSERT_TRUE(asked);
        EXPECT_TRUE(ran);
        EXPECT_TRUE(waited);
        EXPECT_EQ(depth, 1);  // from the loop itself
        ASSERT_TRUE(*read) << read->error().text();
        EXPECT_EQ(**read, std::optional<std::string>("Grüße 🎤 from elsewhere"));
    }
}

// The clipboard and the simulated keys together, as a dictation pastes: the
// text arrives in the focused entry, a held Alt is let go, and the earlier
// clipboard text (another program's) is back afterwards.
TEST_F(PluginsTest, PasteTypesIntoTheFocusedEntryAndPutsTheClipboardBack) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window); }));
    gtk_widget_grab_focus(entry);
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    // No window manager: the test gives the window the input focus once it is viewable.
    ASSERT_TRUE(pump_until([&] {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(keyboard, &focus, &revert);
        if (focus != xid) {
            XSetInputFocus(keyboard, xid, RevertToParent, CurrentTime);
            XSync(keyboard, False);
        }
        return focus == xid && gtk_window_is_active(GTK_WINDOW(window));
    }));

    std::FILE* xclip = ::popen(("DISPLAY=" + xvfb.display() + " xclip -i -selection clipboard").c_str(), "w");
    ASSERT_NE(xclip, nullptr);
    std::fputs("earlier", xclip);
    ::pclose(xclip);

    ClipboardText clipboard(*main);
    X11Keyboard simulated(*main);
    Platform platform;
    platform.clipboard = &clipboard;
    platform.keyboard = &simulated;
    App app(platform);

    // The entry reads the clipboard through this process's main loop, which a
    // busy machine may keep from it for longer than the paste's own wait: the
    // wait before the earlier text goes back lasts until the entry has changed.
    std::atomic<bool> entry_changed{false};
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer changed) {
                         static_cast<std::atomic<bool>*>(changed)->store(true);
                     }),
                     &entry_changed);
    PasteWaits waits;
    waits.sleep = [&](std::chrono::milliseconds delay) {
        if (delay != waits.before_restore) return std::this_thread::sleep_for(delay);
        const auto deadline = std::chrono::steady_clock::now() + testing::kHangGuard;
        while (!entry_changed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };

    key(XK_Alt_L, true);  // the dictation's keys are still down
    std::atomic<bool> done{false};
    Status pasted = Error("not run");
    std::thread dictation([&] {
        auto window = simulated.focused_window();  // as the keys go up
        pasted = window ? paste_text(app, "Grüße 🎤 ok", *window, waits) : Status(window.error());
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    dictation.join();
    ASSERT_TRUE(pasted) << pasted.error().text();
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Grüße 🎤 ok");
    char keys[32];
    XQueryKeymap(keyboard, keys);
    const KeyCode alt = XKeysymToKeycode(keyboard, XK_Alt_L);
    EXPECT_FALSE((keys[alt / 8] >> (alt % 8)) & 1);

    std::optional<std::string> after;
    std::thread reader([&] {
        auto read = clipboard.read_text();
        if (read) after = *read;
        done = false;
    });
    ASSERT_TRUE(pump_until([&] { return !done.load(); }));
    reader.join();
    EXPECT_EQ(after, std::optional<std::string>("earlier"));

    // Another program takes the clipboard over: the last write is no longer held.
    std::optional<std::uint64_t> write;
    std::thread writer([&] {
        auto w = clipboard.write_text("mine");
        if (w) write = *w;
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    writer.join();
    ASSERT_TRUE(write);
    EXPECT_TRUE(clipboard.holds(*write));
    xclip = ::popen(("DISPLAY=" + xvfb.display() + " xclip -i -selection clipboard").c_str(), "w");
    std::fputs("theirs", xclip);
    ::pclose(xclip);
    EXPECT_TRUE(pump_until([&] { return !clipboard.holds(*write); }));  // once xclip owns it
    gtk_widget_destroy(window);
    pump(20ms);
}

// Where simulated keys would go: a program's window, or no program's when
// the focus is on nothing, on the root or on the window manager's own window
// (the one it names on the root through _NET_SUPPORTING_WM_CHECK, as
// Openbox focuses it after a click on the desktop).
enum class FocusOn { program, program_child, nothing, root, window_manager };
struct FocusCase {
    const char* name;
    FocusOn on;
    bool program_found;
};
void PrintTo(const FocusCase& c, std::ostream* os) { *os << c.name; }

class FocusedWindowTest : public PluginsTest, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusedWindowTest, KeysReachAProgramWindowOrNone) {
    const FocusCase& c = GetParam();
    const ::Window root = DefaultRootWindow(keyboard);
    const Atom check = XInternAtom(keyboard, "_NET_SUPPORTING_WM_CHECK", False);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window program = XCreateWindow(keyboard, root, 10, 10, 200, 100, 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWOverrideRedirect, &attributes);
    char name[] = "mousepad", class_name[] = "Mousepad";
    XClassHint hint{name, class_name};
    XSetClassHint(keyboard, program, &hint);
    const ::Window child = XCreateSimpleWindow(keyboard, program, 0, 0, 50, 50, 0, 0, 0);
    const ::Window manager = XCreateWindow(keyboard, root, -100, -100, 1, 1, 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWOverrideRedirect, &attributes);
    XChangeProperty(keyboard, manager, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&manager), 1);
    XChangeProperty(keyboard, root, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&manager), 1);
    XMapWindow(keyboard, program);
    XMapWindow(keyboard, child);
    XMapWindow(keyboard, manager);
    XSync(keyboard, False);
    const ::Window target = c.on == FocusOn::program         ? program
                            : c.on == FocusOn::program_child ? child
                            : c.on == FocusOn::root          ? root
                            : c.on == FocusOn::window_manager ? manager
                                                              : None;
    ASSERT_TRUE(pump_until([&] {
        XSetInputFocus(keyboard, target, RevertToNone, CurrentTime);
        XSync(keyboard, False);
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(keyboard, &focus, &revert);
        return focus == target;
    }));

    X11Keyboard simulated(*main);
    const auto found = simulated.focused_window();
    ASSERT_TRUE(found) << found.error().text();
    if (c.program_found) {
        EXPECT_EQ(*found, (FocusedWindow{"mousepad", "Mousepad", program}));
    } else {
        EXPECT_EQ(*found, std::nullopt);
    }

    XDeleteProperty(keyboard, root, check);
    XDestroyWindow(keyboard, program);
    XDestroyWindow(keyboard, manager);
    XSync(keyboard, False);
}

INSTANTIATE_TEST_SUITE_P(Focus, FocusedWindowTest,
                         ::testing::Values(FocusCase{"a_program_window", FocusOn::program, true},
                                           FocusCase{"an_inner_window_of_a_program", FocusOn::program_child, true},
                                           FocusCase{"nothing", FocusOn::nothing, false},
                                           FocusCase{"the_root_window", FocusOn::root, false},
                                           FocusCase{"the_window_managers_own_window", FocusOn::window_manager, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::shell
