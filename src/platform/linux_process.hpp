#pragma once

#include "platform/process.hpp"

namespace quorvel {

// posix_spawn with close-on-exec pipes; the child gets the parent's
// environment plus the request's extra variables.
class PosixProcessLauncher final : public ProcessLauncher {
public:
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override;
};

}  // namespace quorvel
