#pragma once
// Showing a file through the desktop's file manager:
// org.freedesktop.FileManager1.ShowItems on the session bus (GDBus), which
// file managers such as Nautilus, Nemo, Caja, Thunar, PCManFM-Qt and
// Dolphin serve, with the file's URI.

#include <string>

#include "platform/file_manager.hpp"

namespace quorvel {

class FreedesktopFileManager final : public FileManager {
public:
    // `bus_address`: the D-Bus address to ask; empty means the session bus
    // (DBUS_SESSION_BUS_ADDRESS, else the desktop's standard one).
    explicit FreedesktopFileManager(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}

    // Opens a private connection for the one call and closes it again; the
    // call, which may start the file manager, gives up after 10 seconds.
    Status show_file(const std::filesystem::path& file) override;

private:
    std::string bus_address_;
};

}  // namespace quorvel
