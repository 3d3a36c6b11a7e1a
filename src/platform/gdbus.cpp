/*
 * Opens private bus connections and turns a GError into plain text. open settles on an address,
 * connects, and hands back a BusConnection that owns the GDBusConnection; its failures pass
 * through gdbus_message, which also frees the error, so callers must not touch that error
 * afterwards.
 */
#include "platform/gdbus.hpp"

namespace quorvel {

std::string gdbus_message(GError* error) {
    if (!error) return "unknown D-Bus failure";
    // This edits the message in place, so it has to come before the copy.
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message ? error->message : "unknown D-Bus failure";
    g_error_free(error);
    return text;
}

Result<std::unique_ptr<BusConnection>> BusConnection::open(GBusType type, const std::string& address) {
    GError* error = nullptr;
    std::string chosen = address;
    if (chosen.empty()) {
        gchar* standard = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
        if (!standard) return Error(gdbus_message(error));
        chosen = standard;
        g_free(standard);
    }
    auto connection = std::make_unique<BusConnection>(g_dbus_connection_new_for_address_sync(
        chosen.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    // A failed connect leaves a wrapper around null, which the destructor accepts.
    if (!connection->get()) return Error(gdbus_message(error));
    // With exit-on-close set, GDBus would end the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection->get(), FALSE);
    return connection;
}

BusConnection::~BusConnection() {
    if (!connection_) return;
    // Without a callback the close runs on by itself; the pending operation keeps its own
    // reference, so ours can go at once.
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
}

}  // namespace quorvel
