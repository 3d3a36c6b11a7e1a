#pragma once
// Assembling and running the shell: plugins, the setup callback, the
// command dispatcher and the compiled-in context, then the GTK main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "context/app.hpp"
#include "app/command_args.hpp"
#include "shell/config.hpp"

namespace quorvel::shell {

using SetupHandler = std::function<Status(App&)>;
using InvokeHandler = std::function<bool(App&, CommandCall)>;
using ShortcutHandler = std::function<void(App&, const Shortcut&, KeyState)>;
// Finishes the core's work once "main" is closed; returns by the deadline.
using ExitHandler = std::function<void(App&, std::chrono::steady_clock::time_point deadline)>;

// How long the program goes on after "main" is closed, at most, for the work
// the exit handler finishes.
inline constexpr std::chrono::seconds kExitBound{10};

struct DialogPlugin {};
struct ClipboardPlugin {};
// One program per data folder (instance/single_instance.hpp): a start while
// another program runs on the same data folder shows that program's main
// window and ends; a start while one is closing waits for its end.
struct SingleInstancePlugin {};
struct GlobalShortcutPlugin {
    std::vector<Shortcut> shortcuts;  // registered when the loop is ready
    ShortcutHandler handler;          // every shortcut's presses and releases
};

class Application;
class GtkShell;
class MainThread;

// A channel through which something outside drives the running program (the
// GUI tests' control). Only the test build of the program installs one.
class ControlChannel {
public:
    virtual ~ControlChannel() = default;
    // A notice: "ready", "loaded" or "shortcut".
    virtual void notify(const Json& notice) = 0;
    // Starts taking commands; called once the windows exist.
    virtual void start() = 0;
};
// Makes the channel once the shell exists; null: none.
using ControlFactory = std::function<std::unique_ptr<ControlChannel>(GtkShell&, MainThread&)>;

class Builder {
public:
    static Builder default_builder() { return Builder(); }

    Builder& plugin(DialogPlugin) { dialog_ = true; return *this; }
    Builder& plugin(ClipboardPlugin) { clipboard_ = true; return *this; }
    Builder& plugin(SingleInstancePlugin) { single_instance_ = true; return *this; }
    Builder& plugin(GlobalShortcutPlugin plugin) { shortcuts_ = std::move(plugin); return *this; }
    Builder& setup(SetupHandler handler) { setup_ = std::move(handler); return *this; }
    Builder& invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); return *this; }
    Builder& control_channel(ControlFactory factory) { control_ = std::move(factory); return *this; }
    Builder& on_exit(ExitHandler handler) { exit_ = std::move(handler); return *this; }

    // Takes the data folder's lock (with the single-instance plugin), opens
    // the display and prepares the shell; nothing is shown yet. A start that
    // hands over to the program already running ends the process here, with
    // status 0.
    Result<std::unique_ptr<Application>> build(ShellConfig context) &&;

private:
    friend class Application;
    bool dialog_ = false;
    bool clipboard_ = false;
    bool single_instance_ = false;
    GlobalShortcutPlugin shortcuts_;
    SetupHandler setup_;
    InvokeHandler invoke_;
    ControlFactory control_;
    ExitHandler exit_;
};

class Application {
public:
    ~Application();
    // Creates the configured windows, calls the setup callback, then runs
    // the main loop until the window "main" is closed and the exit handler,
    // run on a thread of its own meanwhile, has returned (kExitBound at
    // most); ends the process.
    [[noreturn]] void run();

    struct Parts;

private:
    friend class Builder;
    Application() = default;
    std::unique_ptr<Parts> parts_;
};

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. Fatal stops (exit status 101): the thread cannot be created, or
// building the context fails.
ShellConfig build_context_on_own_thread(AssetTable assets);

// Prints `message` on standard error, shows it in a window where a display
// can be opened (returning once the user has closed it) and ends the process
// with status 101. Main thread only.
[[noreturn]] void fatal_stop(const std::string& message);

}  // namespace quorvel::shell
