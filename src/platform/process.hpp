#pragma once
// Starting child processes from an argument vector (never a shell string).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    std::vector<std::pair<std::string, std::string>> extra_env;
    bool pipe_stdin = false;
    bool capture_stdout = false;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;  // closes the pipes; does not end the process
    virtual Status write_stdin(std::string_view bytes) = 0;
    virtual void close_stdin() = 0;
    // Reads standard output until the child closes it.
    virtual Result<std::string> read_stdout() = 0;
    // Ends the process; a process that has already ended is no error.
    virtual void terminate() = 0;
    // Waits until the process has ended; returns its exit status (or -signal).
    virtual int wait() = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) = 0;
};

}  // namespace quorvel
