#pragma once
// Small operating-system services: known folders, free disk space, time.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/error.hpp"

namespace quorvel {

class Folders {
public:
    virtual ~Folders() = default;
    // The application's data folder (the per-user data folder plus the identifier).
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> documents_dir() = 0;
};

class DiskSpace {
public:
    virtual ~DiskSpace() = default;
    // Bytes available to this user on the file system holding `path`.
    virtual Result<std::uint64_t> available_bytes(const std::filesystem::path& path) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // The calendar time now in the user's time zone (all std::tm fields set).
    // By default the system's clock and time zone; test clocks fix it.
    virtual std::tm local_time();
    // Blocks the calling thread until now() has reached `deadline`.
    virtual void sleep_until(std::chrono::steady_clock::time_point deadline) {
        const auto left = deadline - now();
        if (left > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(left);
    }
};

}  // namespace quorvel
