#pragma once
// One program per data folder.
//
// The program that runs holds an exclusive lock (flock) on `instance.lock`
// in its data folder; the kernel lets it go when the process ends, however
// it ends, so a lock is never stale. It answers later starts on a Unix
// socket in the abstract namespace: no socket file can be left behind or
// replaced, the data folder's path length does not matter, and neither a
// session bus nor a runtime folder is needed (CI, root, a fresh machine).
// The socket's name holds a random token made new at each start, which the
// program holding the lock writes into the lock file (mode 0600): a later
// start of the same user reads it there, and nobody else can know the next
// name before it is taken, so nobody can take it first. A name found in use
// is left to its owner and another token tried. Both ends check that the
// other runs as the same user.
//
// The program answers each later start within a bound of its own, several at
// once: a start that connects and says nothing holds up no other, and a
// failing accept (no free descriptor) is tried again after a pause.
//
// A later start asks the running program to show its window and ends, or,
// when that program is closing, waits for its end and then runs. Every wait
// is bounded: a program that holds the lock and does not answer, or does not
// end, makes the start fail with a message; a lock file that is a link, a
// pipe or a folder is refused without being opened or followed.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "platform/system.hpp"

namespace quorvel::shell {

// The lock file's name in the data folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

struct InstanceBounds {
    // From the start: how long the running program may take to answer.
    std::chrono::milliseconds answer;
    // From its answer: how long a closing program may take to end.
    std::chrono::milliseconds exit;
};

// The data folder's lock, held for the life of the process, and the socket
// later starts reach this program through.
class InstanceLock {
public:
    // Asked on the lock's own thread for each later start: shows the main
    // window (with the start's startup-notification id, which may be empty);
    // true once it is shown, false when the program is closing.
    using Present = std::function<bool(const std::string& startup_id)>;

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Starts answering later starts on a thread of its own.
    void serve(Present present);
    // From now on, later starts hear that this program is closing and wait
    // for its end. Any thread.
    void closing() { closing_ = true; }

private:
    friend struct InstanceClaim;
    InstanceLock(int lock_fd, int socket_fd);
    void answer_starts();
    void answer(int connection, std::string_view request);

    int lock_fd_;
    int socket_fd_;  // -1 when no socket could be set up
    int wake_fd_ = -1;
    Present present_;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// Makes the token of a socket name: 32 lower-case hexadecimal digits.
using InstanceTokens = std::function<std::string()>;

struct InstanceClaim {
    // This program's lock; null when the running program showed its window
    // and this start is to end.
    std::unique_ptr<InstanceLock> lock;

    // Takes the lock of `folder` (created when missing), or hands over to the
    // program that holds it: asks it to show its window, or waits, within
    // `bounds` on `clock`, for a closing one to end. `startup_id` is this
    // start's startup-notification id ($DESKTOP_STARTUP_ID), passed on.
    // `tokens` (random ones when empty) names the socket of a program that
    // takes the lock.
    static Result<InstanceClaim> claim(const std::filesystem::path& folder, const std::string& startup_id,
                                       Clock& clock, InstanceBounds bounds, const InstanceTokens& tokens = {});
};

}  // namespace quorvel::shell
