#include "session/recording.hpp"

namespace quorvel {

Status start_recording(App&, bool, bool, std::optional<std::string>, std::string) {
    return Error("recording is not available in this build");
}

void stop_recording(App&) {}

}  // namespace quorvel
