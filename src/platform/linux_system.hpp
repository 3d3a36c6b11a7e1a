#pragma once

#include <string>

#include "platform/system.hpp"

namespace quorvel {

// XDG folders: data in $XDG_DATA_HOME (default ~/.local/share) plus the
// identifier; Documents from the XDG user-dirs file, else ~/Documents.
class XdgFolders final : public Folders {
public:
    explicit XdgFolders(std::string identifier) : identifier_(std::move(identifier)) {}
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> documents_dir() override;

private:
    std::string identifier_;
};

class StatvfsDiskSpace final : public DiskSpace {
public:
    Result<std::uint64_t> available_bytes(const std::filesystem::path& path) override;
};

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace quorvel
