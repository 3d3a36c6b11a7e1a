#include "shell/application.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/os_error.hpp"
#include "common/thread.hpp"
#include "instance/single_instance.hpp"
#include "platform/freedesktop_file_manager.hpp"
#include "platform/linux_process.hpp"
#include "platform/linux_system.hpp"
#include "platform/logind_keep_awake.hpp"
#include "platform/pulse_audio_host.hpp"
#include "shell/failure_window.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins.hpp"
#include "shell/x11_hotkeys.hpp"
#include "shell/x11_keyboard.hpp"

namespace quorvel::shell {

struct Application::Parts {
    ShellConfig config;
    bool dialog = false;
    bool clipboard_plugin = false;
    GlobalShortcutPlugin shortcuts;
    SetupHandler setup;
    InvokeHandler invoke;
    ExitHandler exit;
    bool exiting = false;  // main thread only

    std::unique_ptr<MainThread> main;
    std::unique_ptr<GtkShell> shell;
    std::unique_ptr<X11HotKeys> hotkeys;
    std::unique_ptr<ClipboardText> clipboard;
    std::unique_ptr<ClipboardText> primary;
    std::unique_ptr<X11Keyboard> keyboard;
    ControlFactory control;
    std::unique_ptr<ControlChannel> test_control;
    PosixProcessLauncher processes;
    std::unique_ptr<XdgFolders> folders;
    StatvfsDiskSpace disk;
    SteadyClock clock;
    PulseAudioHost audio;
    LogindKeepAwake keep_awake;
    FreedesktopFileManager file_manager;
    std::unique_ptr<App> app;
    std::unique_ptr<InstanceLock> instance;  // with the single-instance plugin

    void route(const Caller& caller, PageCall call, Responder responder);
    void finish_and_quit();
    void run_plugin(const Caller& caller, const PageCall& call, const Responder& responder);
};

namespace {

// A plugin command's argument object; raw bytes and non-objects give an empty one.
Json object_args(const PageCall& call) {
    const Json* json = std::get_if<Json>(&call.payload);
    return json && json->is_object() ? *json : Json::object();
}

// $XDG_CACHE_HOME (default ~/.cache) plus the identifier; empty when neither is known.
std::filesystem::path cache_dir(const std::string& identifier) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".cache" / identifier;
    return {};
}

}  // namespace

namespace {
// The product's name for a failure's window, once the configuration is known.
std::string failure_product;
}  // namespace

void fatal_stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    // Not fflush(nullptr): it would wait for a thread blocked reading stdin.
    std::fflush(stdout);
    std::fflush(stderr);
    show_failure_window(failure_product, message);
    std::_Exit(101);
}

ShellConfig build_context_on_own_thread(AssetTable assets) {
    struct Job {
        AssetTable assets;
        std::optional<ShellConfig> config;
    } job{std::move(assets), std::nullopt};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        +[](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                job->config = build_app_context(std::move(job->assets));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            } catch (...) {
                std::fputs("unknown failure\n", stderr);
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) fatal_stop("unable to create thread with 8MiB stack: " + os_error_text(created));
    pthread_join(thread, nullptr);
    if (!job.config) fatal_stop("the generated application context failed during its creation");
    failure_product = job.config->product_name;
    return std::move(*job.config);
}

namespace {

// The data folder's lock, before anything else of the program runs; null
// without a data folder (the setup then reports it). Ends the process when
// the program already running shows its window instead.
Result<std::unique_ptr<InstanceLock>> claim_data_folder(const ShellConfig& context) {
    auto folder = XdgFolders(context.identifier).app_data_dir();
    if (!folder) return std::unique_ptr<InstanceLock>();
    const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
    SteadyClock clock;
    // A closing program's loop ends a second after its exit bound at the latest; then the process ends.
    const InstanceBounds bounds{kExitBound, kExitBound + std::chrono::seconds(2)};
    auto claim = InstanceClaim::claim(*folder, startup_id ? startup_id : "", clock, bounds);
    if (!claim) return claim.error();
    if (!claim->lock) {
        std::fprintf(stderr, "%s is already running: its window is shown.\n", context.product_name.c_str());
        std::fflush(stderr);
        std::_Exit(0);
    }
    return std::move(claim->lock);
}

}  // namespace

Result<std::unique_ptr<Application>> Builder::build(ShellConfig context) && {
    std::unique_ptr<InstanceLock> instance;
    if (single_instance_) {
        auto claimed = claim_data_folder(context);
        if (!claimed) return claimed.error();
        instance = std::move(*claimed);
    }

    // The shell works on X11 (XWayland under a Wayland session).
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return Error(std::string("cannot open the display") + (display && *display ? std::string(" ") + display : ""));
    }

    std::unique_ptr<Application> application(new Application());
    auto parts = std::make_unique<Application::Parts>();
    Application::Parts& p = *parts;
    p.config = std::move(context);
    p.instance = std::move(instance);
    p.dialog = dialog_;
    p.clipboard_plugin = clipboard_;
    p.shortcuts = std::move(shortcuts_);
    p.setup = std::move(setup_);
    p.invoke = std::move(invoke_);
    p.exit = std::move(exit_);
    p.control = std::move(control_);

    p.main = std::make_unique<MainThread>();
    p.folders = std::make_unique<XdgFolders>(p.config.identifier);
    auto data_dir = p.folders->app_data_dir();
    p.shell = std::make_unique<GtkShell>(p.config, *p.main,
                                         data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt,
                                         cache_dir(p.config.identifier));
    if (p.control) p.test_control = p.control(*p.shell, *p.main);
    p.clipboard = std::make_unique<ClipboardText>(*p.main);
    p.primary = std::make_unique<ClipboardText>(*p.main, ClipboardText::Selection::primary);
    p.keyboard = std::make_unique<X11Keyboard>(*p.main);

    p.hotkeys = std::make_unique<X11HotKeys>(*p.main, [&p](const Shortcut& shortcut, KeyState state) {
        if (p.test_control) {
            Json notice = Json::object();
            notice["event"] = "shortcut";
            notice["modifiers"] = shortcut.modifiers;
            notice["key"] = shortcut.key;
            notice["state"] = state == KeyState::pressed ? "pressed" : "released";
            notice["main_thread"] = p.main->is_current();
            p.test_control->notify(notice);
        }
        if (p.shortcuts.handler) p.shortcuts.handler(*p.app, shortcut, state);
    });

    Platform platform;
    platform.shell = p.shell.get();
    platform.hotkeys = p.hotkeys.get();
    platform.processes = &p.processes;
    platform.folders = p.folders.get();
    platform.disk = &p.disk;
    platform.clock = &p.clock;
    platform.audio = &p.audio;
    platform.keep_awake = &p.keep_awake;
    platform.clipboard = p.clipboard.get();
    platform.keyboard = p.keyboard.get();
    platform.primary = p.primary.get();
    platform.file_manager = &p.file_manager;
    p.app = std::make_unique<App>(platform);

    p.shell->set_call_handler([&p](const Caller& caller, PageCall call, Responder responder) {
        p.route(caller, std::move(call), std::move(responder));
    });
    p.shell->set_main_closed_handler([&p] { p.finish_and_quit(); });
    if (p.test_control)
        p.shell->set_page_loaded_handler([&p](const std::string& label) {
            p.test_control->notify(Json{{"event", "loaded"}, {"window", label}});
        });

    if (p.config.icon) {
        const RgbaIcon& icon = *p.config.icon;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    application->parts_ = std::move(parts);
    return application;
}

Application::~Application() = default;

namespace {

// A request to end the program from outside (a logout, kill, Ctrl+C in a
// terminal) ends it as closing its main window does: the main loop hears of
// it through a pipe and closes the window. The handler itself only counts the
// signal, sets an alarm and writes to the pipe. A second signal ends the
// program at once, and so does the alarm once the end has had its bound: a
// main loop that hangs, or an end that overruns, does not keep the signal from
// ending the program. The process then ends by the first signal's own default
// action, as its sender expects.
constexpr unsigned kEndSignalBoundSeconds = static_cast<unsigned>(kExitBound.count()) + 2;
volatile std::sig_atomic_t end_signal = 0;   // the first end signal
volatile std::sig_atomic_t end_signals = 0;  // how many came
int end_signal_pipe[2] = {-1, -1};

[[noreturn]] void end_by(int number) {
    ::signal(number, SIG_DFL);
    ::raise(number);
    std::_Exit(128 + number);  // not reached: the signal's default action ends the process
}

void on_end_alarm(int) { end_by(end_signal); }

// Signal handlers: only async-signal-safe calls. The end signals are blocked
// while it runs, so the counting is not interrupted by another of them.
void on_end_signal(int number) {
    if (end_signals == 0) end_signal = number;
    end_signals = end_signals + 1;
    ::alarm(end_signals == 1 ? kEndSignalBoundSeconds : 1);
    const char byte = 0;
    if (::write(end_signal_pipe[1], &byte, 1) < 0) {
        // The loop hears nothing: the alarm ends the program.
    }
}

const char* signal_name(int number) {
    switch (number) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// The main loop's part: the first signal closes the main window, as the user
// would; a second one ends the web process, then the program, by the signal.
gboolean hear_end_signal(gint fd, GIOCondition, gpointer data) {
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    auto* shell = static_cast<GtkShell*>(data);
    if (end_signals > 1) {
        shell->end_web_processes();
        std::fflush(stdout);
        std::fflush(stderr);
        end_by(end_signal);
    }
    if (GtkWidget* main = shell->gtk_window("main")) {
        std::fprintf(stderr,
                     "%s: the program ends as its window's close would, once what was started is done (at most %lld s); "
                     "a second signal ends it at once.\n",
                     signal_name(end_signal), static_cast<long long>(kExitBound.count()));
        gtk_window_close(GTK_WINDOW(main));
    }
    return G_SOURCE_CONTINUE;
}

void handle_end_signals(GtkShell& shell) {
    if (::pipe2(end_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "the end signals keep their default action: %s\n", os_error_text(errno).c_str());
        return;
    }
    g_unix_fd_add(end_signal_pipe[0], G_IO_IN, hear_end_signal, &shell);
    struct sigaction alarm_action {};
    sigemptyset(&alarm_action.sa_mask);
    alarm_action.sa_handler = on_end_alarm;
    ::sigaction(SIGALRM, &alarm_action, nullptr);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_end_signal;
    // A signal the program was started to ignore (nohup, a shell's background job) stays ignored.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction inherited {};
        if (::sigaction(number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(number, &action, nullptr);
    }
}

}  // namespace

void Application::run() {
    Parts& p = *parts_;
    for (const WindowDefinition& window : p.config.windows)
        if (auto created = p.shell->create_window(window); !created)
            fatal_stop("error while setting up the app: " + created.error().text());
    handle_end_signals(*p.shell);

    // A later start on this data folder shows "main" (once the loop runs).
    if (p.instance)
        p.instance->serve([&p](const std::string& startup_id) {
            auto [sender, shown] = make_channel<bool>();
            p.main->post([&p, startup_id, sender = std::move(sender)]() mutable {
                sender.send(p.shell->present("main", startup_id));
            });
            return shown.recv_for(kExitBound).value_or(false);
        });

    for (const Shortcut& shortcut : p.shortcuts.shortcuts)
        if (auto registered = p.hotkeys->register_shortcut(shortcut); !registered)
            std::fprintf(stderr, "shortcut: %s\n", registered.error().text().c_str());

    if (p.setup)
        if (auto status = p.setup(*p.app); !status)
            fatal_stop("error while setting up the app: " + status.error().text());

    if (p.test_control) {
        p.test_control->start();
        p.test_control->notify(Json{{"event", "ready"}});
    }
    gtk_main();

    // "main" was closed and its work finished (or its time is up): the
    // program ends, whatever threads still run.
    p.main->close();
    p.shell->end_web_processes();
    std::fflush(stdout);
    std::fflush(stderr);
    if (end_signal) end_by(end_signal);
    std::_Exit(0);
}

void Application::Parts::finish_and_quit() {
    if (exiting) return;
    exiting = true;
    // A later start now waits for this program's end, and finds the
    // shortcuts free: they are let go with the window, not with the process.
    if (instance) instance->closing();
    if (auto released = hotkeys->unregister_all(); !released)
        std::fprintf(stderr, "shortcut: %s\n", released.error().text().c_str());
    // The loop goes on meanwhile: the dictation window, the clipboard and the
    // shortcuts keep working for what is finishing. Whatever the handler does,
    // the loop ends a moment after its deadline.
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    constexpr guint kGraceMs = 1000;
    g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kExitBound).count()) + kGraceMs, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    if (!exit) return gtk_main_quit();
    Status started = spawn_detached([this, deadline] {
        try {
            exit(*app, deadline);
        } catch (...) {
            std::fputs("the work before the exit failed\n", stderr);
        }
        // What the work left on the clipboard, and the user's text put back there, outlive the program.
        try {
            clipboard->hand_over(processes, deadline);
        } catch (...) {
            std::fputs("the clipboard's text goes with the program\n", stderr);
        }
        main->post([] { gtk_main_quit(); });
    });
    if (!started) {
        std::fprintf(stderr, "the work before the exit could not start: %s\n", started.error().text().c_str());
        gtk_main_quit();
    }
}

void Application::Parts::route(const Caller& caller, PageCall call, Responder responder) {
    switch (config.permissions.route(call.command, caller)) {
    case Route::refused:
        responder.reject(not_allowed_message(call.command));
        return;
    case Route::own_command: {
        const std::string name = call.command;
        if (!invoke || !invoke(*app, CommandCall{CommandArgs(name, std::move(call.payload)), responder}))
            responder.reject(not_found_message(name));
        return;
    }
    case Route::plugin:
        run_plugin(caller, call, responder);
        return;
    }
}

void Application::Parts::run_plugin(const Caller& caller, const PageCall& call, const Responder& responder) {
    const std::string& command = call.command;
    const Json args = object_args(call);
    const CommandArgs typed(command, call.payload);

    if (command == "plugin:event|listen") {
        auto event = typed.text("event");
        if (!event) return responder.reject(event.error().text());
        if (!valid_event_name(*event))
            return responder.reject("invalid args `event` for command `" + command +
                                    "`: an event name holds only letters, digits, `-`, `/`, `:` and `_`");
        auto target = decode_listener_target(args.value("target", Json{{"kind", "Any"}}));
        if (!target) return responder.reject("invalid args `target` for command `" + command + "`: " + target.error().text());
        // The page's own callback id: the shell keeps nothing of it, but takes only a u32.
        if (auto handler = typed.u32("handler"); !handler) return responder.reject(handler.error().text());
        auto id = shell->listen(caller.window, *event, std::move(*target));
        if (!id) return responder.reject(id.error().text());
        if (test_control) test_control->notify(Json{{"event", "listening"}, {"window", caller.window}, {"name", *event}});
        return responder.resolve(*id);
    }
    if (command == "plugin:event|unlisten") {
        auto event = typed.text("event");
        if (!event) return responder.reject(event.error().text());
        auto id = typed.u32("eventId");
        if (!id) return responder.reject(id.error().text());
        shell->unlisten(caller.window, *event, *id);
        return responder.resolve(nullptr);
    }
    if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        auto event = typed.text("event");
        if (!event) return responder.reject(event.error().text());
        const Json payload = args.value("payload", Json(nullptr));
        if (command == "plugin:event|emit") {
            shell->emit(*event, payload);
        } else {
            auto target = decode_listener_target(args.value("target", Json(nullptr)));
            if (!target) return responder.reject("invalid args `target` for command `" + command + "`: " + target.error().text());
            if (target->label) shell->emit_to(*target->label, *event, payload);
            else shell->emit(*event, payload);
        }
        return responder.resolve(nullptr);
    }
    if (command == "plugin:app|name") return responder.resolve(config.product_name);
    if (command == "plugin:app|version") return responder.resolve(config.version);
    if (command == "plugin:app|identifier") return responder.resolve(config.identifier);
    if (command == "plugin:app|shell_version") return responder.resolve(PROJECT_VERSION_TEXT);
    if (command == "plugin:dialog|open" && dialog) return open_file_dialog(shell->gtk_window(caller.window), args, responder);
    if (command == "plugin:clipboard-manager|write_text" && clipboard_plugin) {
        auto text = typed.text("text");
        if (!text) return responder.reject(text.error().text());
        if (auto written = clipboard->write_text(*text); !written) return responder.reject(written.error().text());
        return responder.resolve(nullptr);
    }
    // Granted, but this shell has no such plugin command.
    responder.reject(not_found_message(command));
}

}  // namespace quorvel::shell
