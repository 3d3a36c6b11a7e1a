#pragma once
// Verified HTTPS downloads with throttled "download" progress events.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "context/app.hpp"
#include "models/manifest.hpp"

namespace quorvel {

struct DownloadOptions {
    // Certificates the server's chain must lead to; empty: the system's store.
    std::string ca_file;
    // A transfer that receives nothing for this long fails.
    std::chrono::seconds stall_timeout{60};
};

using ProgressCallback = std::function<void(std::uint64_t written)>;

// Fetches `entry.url` into `destination`, hashing the bytes as they are
// written, and accepts the file only when its SHA-256 equals `entry.sha256`
// and it is no longer than `entry.size`. `cancel` is honoured while waiting
// and between reads. On failure the destination does not exist afterwards.
Status download_verified(const Asset& entry, const std::filesystem::path& destination,
                         const ProgressCallback& progress, const CancelFlag& cancel,
                         const DownloadOptions& options = {});

// A pack archive as a downloadable file.
inline Asset pack_asset(const Pack& pack) { return Asset{pack.url, pack.size, pack.sha256}; }

// The payload of the "download" event.
struct DownloadEvent {
    std::string id;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool finished = false;
    std::optional<std::string> error;
};

Json to_json(const DownloadEvent& event);

// Sends "download" to every window.
void emit_download_progress(App& app, const DownloadEvent& event);

// The progress reporting of one installation: at most one event per 150 ms,
// measured from the installation's start on the application clock.
class ProgressThrottle {
public:
    ProgressThrottle(App& app, std::string id);
    void operator()(std::uint64_t done, std::uint64_t total);

private:
    App& app_;
    std::string id_;
    std::chrono::steady_clock::time_point last_sent_;
};

}  // namespace quorvel
