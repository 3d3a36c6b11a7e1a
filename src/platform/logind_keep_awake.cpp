#include "platform/logind_keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace quorvel {
namespace {

constexpr int kCallTimeoutMs = 10'000;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The message of a failed GDBus call, without the "GDBus.Error:name: " prefix of remote errors.
std::string message_of(GError* raw) {
    ErrorPtr error(raw);
    if (!error) return "unknown D-Bus failure";
    g_dbus_error_strip_remote_error(error.get());
    return error->message ? error->message : "unknown D-Bus failure";
}

// A private connection, closed (without waiting for the peer) and released on destruction.
class Connection {
public:
    explicit Connection(GDBusConnection* connection) : connection_(connection) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (!connection_) return;
        g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        g_object_unref(connection_);
    }
    GDBusConnection* get() const { return connection_; }

private:
    GDBusConnection* connection_;
};

class InhibitorHold final : public KeepAwakeHold {
public:
    explicit InhibitorHold(int fd) : fd_(fd) {}
    ~InhibitorHold() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

Result<std::unique_ptr<KeepAwakeHold>> LogindKeepAwake::keep_awake(const KeepAwakeRequest& request) {
    try {
        GError* error = nullptr;
        std::string address = bus_address_;
        if (address.empty()) {
            gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
            if (!system) return Error(message_of(error));
            address = system;
            g_free(system);
        }

        Connection connection(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        if (!connection.get()) return Error(message_of(error));
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

        // The texts go into D-Bus strings, which must be valid UTF-8.
        auto valid = [](const std::string& text) {
            return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text : std::string("?");
        };
        GUnixFDList* raw_fds = nullptr;
        VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit",
            g_variant_new("(ssss)", "sleep:idle", valid(request.app_name).c_str(), valid(request.reason).c_str(),
                          "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_fds, nullptr, &error));
        std::unique_ptr<GUnixFDList, GObjectUnref> fds(raw_fds);
        if (!reply) return Error(message_of(error));

        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
            return Error("the login manager answered without an inhibitor");
        int fd = g_unix_fd_list_get(fds.get(), index, &error);  // a duplicate of ours, close-on-exec
        if (fd < 0) return Error(message_of(error));
        try {
            return std::unique_ptr<KeepAwakeHold>(std::make_unique<InhibitorHold>(fd));
        } catch (...) {
            ::close(fd);
            throw;
        }
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    }
}

}  // namespace quorvel
