/*
 * Asks the desktop's file manager over D-Bus to show a file. The path becomes a URI, the URI a
 * one-element array in the call's arguments, and a single blocking call goes out on a connection
 * opened for it. GLib failures and a failed C++ allocation both come back as an Error.
 */
#include "platform/freedesktop_file_manager.hpp"

#include <new>

#include "platform/gdbus.hpp"

namespace quorvel {

Status FreedesktopFileManager::show_file(const std::filesystem::path& file) {
    try {
        GError* error = nullptr;
        // g_filename_to_uri accepts absolute paths only, so a relative one ends here with its
        // error.
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
        if (!uri) return Error(gdbus_message(error));
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", uri);
        // The builder has copied the string by now.
        g_free(uri);
        // Built before any return below, so the builder's contents are never leaked.
        GVariant* arguments = g_variant_ref_sink(g_variant_new("(ass)", &uris, ""));

        auto opened = BusConnection::open(G_BUS_TYPE_SESSION, bus_address_);
        if (!opened) {
            g_variant_unref(arguments);
            return opened.error();
        }
        GVariant* reply = g_dbus_connection_call_sync(
            (*opened)->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", arguments, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
            kBusCallTimeoutMs, nullptr, &error);
        // g_variant_ref_sink made this reference ours, so the call did not consume it: it is
        // released whether or not a reply came.
        g_variant_unref(arguments);
        if (!reply) return Error(gdbus_message(error));
        g_variant_unref(reply);
        return {};
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    }
}

}  // namespace quorvel
