#pragma once
// Speech output: the one speech process on record in AppState.

#include <string>

#include "context/app.hpp"
#include "common/json.hpp"

namespace quorvel {

// Ends the recorded speech process, if any, and waits until it has ended.
// Holds the speaker lock throughout, so a concurrent stop finds nothing.
void stop_speech(AppState& state);

// The speak command: null, or a notice text when the default voice was used.
Result<Json> speak(App& app, std::string text, std::string language);

}  // namespace quorvel
