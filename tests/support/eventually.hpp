#pragma once
// Polls a condition until it holds; the deadline only guards against a hang.

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace quorvel::testing
