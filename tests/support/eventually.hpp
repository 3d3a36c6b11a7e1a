#pragma once
// Polls a condition until it holds; the deadline only guards against a hang.

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testing {

// The longest a test waits for what must happen: a guard against a hang,
// never a measure of speed. Two cores shared by some fifty busy processes (a
// CI machine running the suite beside other work) stretch what takes a
// second on an idle machine to a minute.
inline constexpr std::chrono::seconds kHangGuard{240};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = kHangGuard) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quorvel::testing
