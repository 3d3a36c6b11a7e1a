#pragma once
// What the platform's D-Bus clients share (GIO's GDBus): a private bus
// connection for one call, and the text of a failed call.

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/error.hpp"

namespace quorvel {

// How long a call waits for the peer's answer.
inline constexpr int kBusCallTimeoutMs = 10'000;

// The message of a failed GDBus call (taking `error`), without the
// "GDBus.Error:name: " prefix of remote errors.
std::string gdbus_message(GError* error);

// A private connection, closed (without waiting for the peer) and released on destruction.
class BusConnection {
public:
    // Connects to `address`, or when it is empty to the bus of `type`.
    static Result<std::unique_ptr<BusConnection>> open(GBusType type, const std::string& address);

    explicit BusConnection(GDBusConnection* connection) : connection_(connection) {}
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection();
    GDBusConnection* get() const { return connection_; }

private:
    GDBusConnection* connection_;
};

}  // namespace quorvel
