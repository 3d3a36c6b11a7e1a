#pragma once
// Keep-awake through systemd-logind: an "idle" inhibitor taken with
// org.freedesktop.login1.Manager.Inhibit on the system bus (GDBus). It holds
// off the automatic idle actions only: a suspend the user asks for still
// happens. The inhibitor lasts while its file descriptor is open; the hold
// owns it.

#include <string>

#include "platform/keep_awake.hpp"

namespace quorvel {

class LogindKeepAwake final : public KeepAwake {
public:
    // `bus_address`: the D-Bus address to ask; empty means the system bus
    // (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
    explicit LogindKeepAwake(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}

    // Opens a private connection for the one call and closes it again; the
    // call gives up after 10 seconds.
    Result<std::unique_ptr<KeepAwakeHold>> keep_awake(const KeepAwakeRequest& request) override;

private:
    std::string bus_address_;
};

}  // namespace quorvel
