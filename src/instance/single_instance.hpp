#pragma once
// One program per data folder.
//
// The program that runs holds an exclusive lock (flock) on `instance.lock`
// in its data folder; the kernel lets it go when the process ends, however
// it ends, so a lock is never stale. It answers later starts on a Unix
// socket in the abstract namespace: no socket file can be left behind or
// replaced, the data folder's path length does not matter, and neither a
// session bus nor a runtime folder is needed (CI, root, a fresh machine).
// The socket's name holds the data folder's key (from its real path) and a
// random token made new at each start; the program holding the lock writes
// both into the lock file (mode 0600): a later start of the same user reads
// them there, and nobody else can know the next name before it is taken, so
// nobody can take it first. A name found in use is left to its owner and
// another token tried. Both ends check that the other runs as the same user.
//
// The lock file can only be the program's own: a link (symbolic or hard), a
// pipe, a folder or another user's file in its place is refused before
// anything is locked or written. A start that takes the lock also looks for
// a program of its user listening under the folder's key (in the kernel's
// list of sockets): one whose lock file was taken away while it ran is found
// so, and the start hands over to it as to the holder of the lock. The
// program looks at its lock file whenever a later start reaches it, and puts
// a new one of its own in place when it has been taken away.
//
// The program answers each later start within a bound of its own, several at
// once: a start that connects and says nothing holds up no other, and a
// failing accept (no free descriptor) is tried again after a pause.
//
// A later start asks the running program to show its window and ends, or,
// when that program is closing, waits for its end and then runs. Every wait
// is bounded: a program that holds the lock and does not answer, or does not
// end, makes the start fail with a message.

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
#include "common/files.hpp"
#include "instance/socket_list.hpp"
#include "platform/system.hpp"

namespace quorvel {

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
    InstanceLock(std::filesystem::path folder, UniqueFd lock, UniqueFd socket, std::string name);
    void answer_starts();
    void answer(int connection, std::string_view request);
    void keep_lock_file();

    std::filesystem::path folder_;
    UniqueFd lock_;    // replaced when the lock file is made anew (answering thread only)
    UniqueFd socket_;  // none when no socket could be set up
    std::string name_;  // what the lock file holds: the socket's name past the common prefix
    bool told_keep_failure_ = false;
    UniqueFd wake_;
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
    // program that holds it, or that runs on the folder though its lock file
    // was taken away: asks it to show its window, or waits, within
    // `bounds` on `clock`, for a closing one to end. `startup_id` is this
    // start's startup-notification id ($DESKTOP_STARTUP_ID), passed on.
    // `tokens` (random ones when empty) names the socket of a program that
    // takes the lock; `socket_list` is where the kernel lists its sockets.
    static Result<InstanceClaim> claim(const std::filesystem::path& folder, const std::string& startup_id,
                                       Clock& clock, InstanceBounds bounds, const InstanceTokens& tokens = {},
                                       const std::filesystem::path& socket_list = kKernelSocketList);
};

}  // namespace quorvel
