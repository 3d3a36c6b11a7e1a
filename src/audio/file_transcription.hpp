#pragma once

#include <optional>
#include <string>

#include "app/app.hpp"

namespace quorvel {

// The transcribe_file command: checks the codes and starts the transcription thread.
Status transcribe_file(App& app, std::string path, std::optional<std::string> from, std::string to);

}  // namespace quorvel
