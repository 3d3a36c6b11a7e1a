#pragma once
// Detached threads whose body can never take the process down.
//
// The one rule for a thread that cannot be started: the work it was started
// for fails with the system's text ("<description> (os error N)"), reported
// the way that work reports any failure (a rejected command, an "error"
// event). Work with no one to tell (a delayed hide, reaping a child) says so
// on standard error. Nothing exits and nothing is silently dropped.

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace quorvel {

// Starts `body` on a new detached thread. An exception escaping `body` is
// reported on standard error. Fails with the system's text when no thread
// could be started.
template <class Body>
Status spawn_detached(Body body) {
    try {
        std::thread([body = std::move(body)]() mutable {
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "thread failed: %s\n", e.what());
            } catch (...) {
                std::fputs("thread failed\n", stderr);
            }
        }).detach();
        return {};
    } catch (const std::system_error& e) {
        return Error(os_error_text(e.code().value()));
    }
}

// spawn_detached for work that has no one to report to: a failure goes to standard error.
template <class Body>
void spawn_detached_or_say(const char* what, Body body) {
    if (Status started = spawn_detached(std::move(body)); !started)
        std::fprintf(stderr, "%s: %s\n", what, started.error().text().c_str());
}

}  // namespace quorvel
