#pragma once

#include "platform/process.hpp"

namespace quorvel {

// posix_spawn with close-on-exec pipes; the child gets the parent's
// environment with the request's variables set, default signal handling and
// an empty signal mask.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override;
    std::optional<std::filesystem::path> find_program(const std::string& program) override;
};

// The path of `name` in the folder of this program's own executable, where
// the programs built and installed with it are.
Result<std::filesystem::path> beside_this_program(std::string_view name);

// Makes a write to a pipe whose reader has gone fail with EPIPE, and a write
// past the file-size limit fail with EFBIG, instead of ending the program.
// Called once at start-up, before any thread starts.
void ignore_write_failure_signals();

}  // namespace quorvel
