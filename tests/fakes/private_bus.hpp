/*
 * Runs a real message bus for a test and puts small services on it. PrivateBus starts the daemon
 * and offers its address; BusService connects there, exports one object, claims a name and runs a
 * GLib main loop on its own thread. FakeLogin and FakeFileManager each wrap a BusService and give
 * it a handler, which runs on that thread and fills a record under a mutex for the test to copy
 * out. The order matters: start() must have succeeded before a service is built, since the
 * constructor connects, and ready() must be checked afterwards, since it is how a failed
 * connection or name request shows.
 */
#pragma once
// A private D-Bus message bus for one test (dbus-daemon with the session
// policy on a socket in a temporary folder), and stand-ins on it: logind,
// which answers Manager.Inhibit with one end of a pipe and watches the other
// end to see when the inhibitor is let go, and a file manager.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "support/unix_socket.hpp"

extern char** environ;

namespace quorvel::testing {

class PrivateBus {
public:
    // Lets a test skip itself where the daemon is not installed; the path is the one start() runs.
    static bool available() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }

    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { stop(); }

    // Starts the daemon; the failure text, empty on success.
    std::string start() {
        // With --nofork the daemon stays our direct child, so pid_ is the process that waitpid()
        // and stop() act on.
        std::vector<std::string> args{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--address=unix:path=" + socket().string()};
        // These pointers lead into the strings of args, which must not change until posix_spawn
        // has returned. The list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Input and output go to /dev/null, but standard error is inherited, so the daemon's
        // complaints appear in the test's own output.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself and does not promise a usable pid on
        // failure. Clearing pid_ keeps stop() from signalling a process that is not ours.
        if (rc != 0) {
            pid_ = 0;
            return "cannot start dbus-daemon: error " + std::to_string(rc);
        }
        // Up to 1000 tries 10 ms apart, so about ten seconds. The daemon has no other way here to
        // say it is listening.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            // WNOHANG gives 0 while the daemon runs. Once its pid comes back it has been reaped,
            // and the number may be reused, so it is forgotten.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return "dbus-daemon ended at start";
            }
            if (accepts_unix_connections(socket())) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return "dbus-daemon did not open its socket";
    }

    void stop() {
        // Makes a second call harmless, as when the destructor follows an explicit stop(). It also
        // matters because kill() with pid 0 would signal the test's whole process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    std::string address() const { return "unix:path=" + socket().string(); }

private:
    std::filesystem::path socket() const { return dir_ / "bus"; }

    // Removed after the destructor's body, so the daemon has ended by the time its socket folder
    // goes.
    TempDir dir_;
    pid_t pid_ = 0;
};

// One object with one interface on a private bus, under a well-known name,
// served by a thread of its own; each method call goes to `handler`, which
// answers the invocation.
class BusService {
public:
    using Handler = std::function<void(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation)>;

    BusService(std::string address, std::string name, std::string path, std::string introspection, Handler handler)
        : address_(std::move(address)),
          name_(std::move(name)),
          path_(std::move(path)),
          introspection_(std::move(introspection)),
          handler_(std::move(handler)) {
        // Started in the body, when all members are initialized. The wait below then holds the
        // caller until serve() has either claimed the name or given up, so ready() is final once
        // the constructor returns.
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_ || failed_; });
    }
    ~BusService() {
        // Quit from inside the loop, so a quit cannot come before the loop runs.
        if (loop_)
            g_main_context_invoke(
                context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                loop_);
        // When setup failed there is no loop to quit and serve() returns by itself. Joining is
        // needed either way, as the thread uses the members.
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }

private:
    // Plain function for GLib's C interface; `self` is the pointer given when the object was
    // registered. Runs on the service thread.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<BusService*>(self)->handler_(method, parameters, invocation);
    }

    void serve() {
        GMainContext* context = context_ = g_main_context_new();
        // GDBus delivers an object's method calls in the context that was the thread default at
        // registration. Without this they would go to the global default context, which this
        // thread does not run.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // also finds the object. Only the first interface in the XML is exported; XML that does
        // not parse gives a null node and ends in failed_.
        bool ok = connection && node &&
                  g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0], &vtable, this,
                                                    nullptr, nullptr) > 0;
        if (ok) {
            GVariant* owned = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            // Stays 0 if the call fails or times out, which the test below then treats as not
            // owning the name.
            guint32 reply = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &reply);
                g_variant_unref(owned);
            }
            ok = reply == 1;  // primary owner
        }
        if (error) g_error_free(error);
        {
            // The loop is stored in the same locked step as ready_, so the destructor sees it.
            // Calls that arrive before the loop runs wait in the context.
            std::lock_guard lock(mutex_);
            if (ok) {
                loop_ = g_main_loop_new(context, FALSE);
                ready_ = true;
            } else {
                failed_ = true;
            }
            changed_.notify_all();
        }
        if (ok) g_main_loop_run(loop_);
        if (loop_) g_main_loop_unref(loop_);
        // Reached after the loop quits and also after a failed setup, hence the null checks.
        // Closing the connection makes the bus release the name.
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_, name_, path_, introspection_;
    Handler handler_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, failed_ = false;
    GMainLoop* loop_ = nullptr;
    GMainContext* context_ = nullptr;
};

// org.freedesktop.login1 on a private bus.
class FakeLogin {
public:
    struct Inhibit {
        std::string what, who, why, mode;
        // Owned by FakeLogin. The copies given by inhibits() carry the same number, so a test must
        // not close it.
        int watched = -1;  // our end of the pipe whose other end went to the caller
    };

    explicit FakeLogin(std::string address)
        : service_(std::in_place, std::move(address), "org.freedesktop.login1", "/org/freedesktop/login1", kIntrospection,
                   [this](const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       on_call(method, parameters, invocation);
                   }) {}
    ~FakeLogin() {
        // The service thread is stopped first, so no call can add a pipe while the descriptors are
        // being closed.
        service_.reset();
        for (auto& i : inhibits_) ::close(i.watched);
    }
    bool ready() const { return service_ && service_->ready(); }

    std::vector<Inhibit> inhibits() const {
        std::lock_guard lock(mutex_);
        return inhibits_;
    }
    // True once the caller's end of inhibitor `index` has been closed everywhere.
    bool released(std::size_t index, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
        // Works on a copy, so the mutex is free during the wait. An index not recorded yet makes
        // at() throw.
        int fd = inhibits().at(index).watched;
        // No events are asked for because poll() reports POLLHUP regardless. It arrives when the
        // last descriptor of the write end is closed, including duplicates in other processes.
        pollfd p{fd, 0, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLHUP);
    }

private:
    static constexpr const char* kIntrospection =
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "</interface></node>";

    void on_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        // GDBus itself rejects methods and argument types that the introspection data does not
        // declare, so the strings can be unpacked without checks.
        if (std::strcmp(method, "Inhibit") != 0) return;
        // Borrowed from `parameters`; storing them in an Inhibit makes the copies that last.
        const gchar *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        int ends[2];
        // Without O_CLOEXEC a program started meanwhile would inherit the write end and keep the
        // inhibitor looking held.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
            return;
        }
        GUnixFDList* list = g_unix_fd_list_new();
        // Our own copy is then closed, or released() would never see the hangup.
        g_unix_fd_list_append(list, ends[1], nullptr);  // the list keeps a duplicate
        ::close(ends[1]);
        {
            // Recorded before the reply, so a caller that has its answer can count on inhibits()
            // showing it.
            std::lock_guard lock(mutex_);
            inhibits_.push_back({what, who, why, mode, ends[0]});
        }
        // The 0 is an index into the descriptor list, not a descriptor number. This call also uses
        // up the invocation.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
        g_object_unref(list);
    }

    mutable std::mutex mutex_;
    std::vector<Inhibit> inhibits_;
    // Declared last, so the mutex and the list exist before its thread can call the handler. It is
    // optional so that the destructor can end it early.
    std::optional<BusService> service_;
};

// org.freedesktop.FileManager1 on a private bus: records the URIs of each ShowItems call.
class FakeFileManager {
public:
    explicit FakeFileManager(std::string address)
        : service_(std::move(address), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                   "<node><interface name='org.freedesktop.FileManager1'>"
                   "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                   "</interface></node>",
                   [this](const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       if (std::strcmp(method, "ShowItems") != 0) return;
                       GVariantIter* uris = nullptr;
                       const gchar* startup = nullptr;
                       // The array comes as an iterator that must be freed, the startup string as
                       // a borrowed pointer that is not recorded. A call with two URIs adds one
                       // entry holding two strings, and an empty array adds an empty entry.
                       g_variant_get(parameters, "(as&s)", &uris, &startup);
                       std::vector<std::string> call;
                       for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);) call.push_back(uri);
                       g_variant_iter_free(uris);
                       {
                           std::lock_guard lock(mutex_);
                           calls_.push_back(std::move(call));
                       }
                       // The method has no output arguments, so a null value sends an empty reply.
                       // It goes out after the call is recorded, so calls() is up to date when the
                       // caller returns.
                       g_dbus_method_invocation_return_value(invocation, nullptr);
                   }) {}
    bool ready() const { return service_.ready(); }
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    // Declared last, so it is destroyed first: its thread has been joined before the list and
    // mutex used by the handler go away.
    BusService service_;
};

}  // namespace quorvel::testing
