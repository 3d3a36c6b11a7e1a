/*
 * Takes an idle inhibitor from the login manager and gives it to the caller as an object.
 * keep_awake makes one blocking call on a private connection, takes the descriptor that came with
 * the reply and moves it into an InhibitorHold. The connection closes on return, but the inhibitor
 * stays until the hold is destroyed.
 */
#include "platform/logind_keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <new>
#include <utility>

#include "common/files.hpp"
#include "platform/gdbus.hpp"

namespace quorvel {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The inhibitor lasts while its descriptor is open.
class InhibitorHold final : public KeepAwakeHold {
public:
    explicit InhibitorHold(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

}  // namespace

Result<std::unique_ptr<KeepAwakeHold>> LogindKeepAwake::keep_awake(const KeepAwakeRequest& request) {
    try {
        GError* error = nullptr;
        auto opened = BusConnection::open(G_BUS_TYPE_SYSTEM, bus_address_);
        if (!opened) return opened.error();
        BusConnection& connection = **opened;

        // The texts go into D-Bus strings, which must be valid UTF-8.
        auto valid = [](const std::string& text) {
            // Given a length, g_utf8_validate also rejects NUL bytes, so c_str() below passes the
            // whole text. A bad text becomes "?" and the request still goes out.
            return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text : std::string("?");
        };
        GUnixFDList* raw_fds = nullptr;
        // The arguments are a floating GVariant, which the call consumes, so they need no release
        // here.
        VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "Inhibit",
            g_variant_new("(ssss)", "idle", valid(request.app_name).c_str(), valid(request.reason).c_str(),
                          "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &raw_fds, nullptr, &error));
        // Taken over before the reply is checked, so that the returns below release the list too.
        std::unique_ptr<GUnixFDList, GObjectUnref> fds(raw_fds);
        if (!reply) return Error(gdbus_message(error));

        gint32 index = -1;
        // An "h" value is an index into the descriptor list, not a descriptor.
        g_variant_get(reply.get(), "(h)", &index);
        // The index comes from the peer, so it is checked before use: with one descriptor in the
        // list, only 0 passes.
        if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
            return Error("the login manager answered without an inhibitor");
        UniqueFd fd(g_unix_fd_list_get(fds.get(), index, &error));  // a duplicate of ours, close-on-exec
        // The list closes its own descriptor when released; the duplicate is what keeps the
        // inhibitor open.
        if (!fd.valid()) return Error(gdbus_message(error));
        return std::unique_ptr<KeepAwakeHold>(std::make_unique<InhibitorHold>(std::move(fd)));
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    }
}

}  // namespace quorvel
