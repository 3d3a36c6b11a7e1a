#pragma once
// Recordings of the main window.

#include <optional>
#include <string>

#include "context/app.hpp"

namespace quorvel {

Status start_recording(App& app, bool live, bool meeting, std::optional<std::string> from, std::string to);
void stop_recording(App& app);

}  // namespace quorvel
