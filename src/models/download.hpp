#pragma once
// Verified HTTPS downloads with throttled "download" progress events.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Fetches `entry.url` into a file it creates new, hashing the bytes as they
// are written, and accepts the file only when its SHA-256 equals
// `entry.sha256` (in either case) and it is no longer than `entry.size`.
// Returns the file's name: `destination`, or, while anything lies at that name,
// `destination` followed by "-" and 16 random lower-case hexadecimal digits;
// what lies at a taken name is never followed, opened or changed. An entry
// that fails check_asset is refused before anything is fetched. `cancel` is
// honoured before the start, while waiting and between reads. On failure the
// file it created is removed.
Result<std::filesystem::path> download_verified(const Asset& entry, const std::filesystem::path& destination,
                                                const ProgressCallback& progress, const CancelFlag& cancel,
                                                const DownloadOptions& options = {});

// The random suffix of a download's file name takes this many bytes.
inline constexpr std::size_t kDownloadSuffixBytes = 8;

// True when `name` is one that download_verified may write for a destination
// named `destination_name`.
bool is_download_file_name(std::string_view name, std::string_view destination_name);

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
