#pragma once
// Detached threads whose body can never take the process down.

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel {

// Starts `body` on a new detached thread. An exception escaping `body` is
// reported on standard error. Returns false when no thread could be started.
inline bool spawn_detached(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "thread failed: %s\n", e.what());
            } catch (...) {
                std::fputs("thread failed\n", stderr);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace quorvel
