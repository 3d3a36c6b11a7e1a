#pragma once
// Starting child processes from an argument vector (never a shell string).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

// The message of a read or write on a child's pipe that ran out of time.
inline constexpr std::string_view kChildTimedOut = "timed out";
// The message of a read of a child's output that went past its limit.
inline constexpr std::string_view kChildPrintedTooMuch = "printed too much";

// Where one of the child's standard streams goes.
enum class ChildStream {
    inherit,  // the program's own
    null,     // the null device
    pipe,     // a pipe whose other end the program keeps (stdin: written, stdout: read)
};

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] without a slash is looked up in PATH
    // Set in the child's environment, which is otherwise the program's own; an
    // inherited variable of the same name never reaches the child.
    std::vector<std::pair<std::string, std::string>> extra_env;
    ChildStream stdin_stream = ChildStream::inherit;
    ChildStream stdout_stream = ChildStream::inherit;
    ChildStream stderr_stream = ChildStream::inherit;  // a pipe is not offered here
};

// Told the exit status of a child (or -signal; nothing when waiting failed).
using ChildEnded = std::function<void(std::optional<int> status)>;

// A started child. Every call may come from any thread; terminate() may
// overlap a wait() running on another thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;  // closes the pipes; does not end the process
    virtual long pid() const = 0;
    // Writes every byte to standard input within `timeout`; fails with the
    // system's error text, "failed to write whole buffer" when a write takes no
    // byte, or kChildTimedOut when the child has not taken them all in time.
    virtual Status write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
    virtual void close_stdin() = 0;
    // Reads standard output until the child closes it; fails with kChildTimedOut
    // when that has not happened within `timeout`, and with kChildPrintedTooMuch
    // as soon as the child has printed more than `limit` bytes (what it printed
    // is not kept: memory stays within the limit).
    virtual Result<std::string> read_stdout(std::chrono::milliseconds timeout, std::size_t limit) = 0;
    // Ends the process; a process that has already ended is no error.
    virtual void terminate() = 0;
    // Waits until the process has ended and reaps it; returns its exit status
    // (or -signal), nothing when waiting failed. Several threads may wait.
    virtual std::optional<int> wait() = 0;
    // Waits at most `timeout` for the process to end, then as wait(); nothing
    // while it still runs (or when waiting failed).
    virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
    // Reaps the process as soon as it ends, on a thread of its own, so that it
    // does not linger as a zombie while nobody waits for it; wait() still
    // answers its exit status afterwards. `ended`, when given, is then called
    // on that thread with the exit status (nothing when waiting failed).
    virtual void reap_when_ended(ChildEnded ended = {}) = 0;
};

// Kills `child` and waits at most `bound` for its end. A child that outlasts the
// bound (one stuck in the kernel) is reaped once it ends, on a thread of its own.
inline void end_child(ChildProcess& child, std::chrono::milliseconds bound) {
    child.terminate();
    child.close_stdin();
    if (!child.wait_for(bound)) child.reap_when_ended();
}

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) = 0;
    // The executable a spawn of `program` would run, found as spawn finds it.
    virtual std::optional<std::filesystem::path> find_program(const std::string& program) = 0;
};

}  // namespace quorvel
