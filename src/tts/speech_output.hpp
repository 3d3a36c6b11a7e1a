#pragma once
// Speech output: the one speech process on record in AppState, started by
// speak and ended by stop_speech.
//
// The speech process is espeak-ng run by a fixed shell script: the text
// travels through its standard input and the voice through the environment
// variable QUORVEL_VOICE, so neither is ever part of a command line.
//
// At most one speech process is left running, and it is the one on record:
// every stop is counted under the speaker lock, and speak stores its process
// only if no stop came after its own; otherwise it ends the process itself.

#include <functional>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "common/json.hpp"
#include "tts/voices.hpp"

namespace quorvel {

// The answer of speak when no installed voice speaks the language.
inline constexpr std::string_view kNoVoiceNote =
    "No voice for this language is installed, so the default voice was used. "
    "Add one in Settings \u2192 Time & language \u2192 Speech \u2192 Manage voices.";

// The fixed script the speech process runs (with /bin/sh).
inline constexpr std::string_view kSpeechScript = "exec espeak-ng -v \"$QUORVEL_VOICE\" -b 1 --stdin";

// Ends the recorded speech process, if any, and waits until it has ended.
// Holds the speaker lock throughout, so a concurrent stop finds nothing.
void stop_speech(AppState& state);

// Gives the voice list speak chooses from.
using VoiceSource = std::function<const std::vector<VoiceEntry>&()>;

// The speak command: stops the running speech, starts a new one speaking
// `text` in a voice of `language`, and answers once the text is handed over:
// null, or the no-voice note when the default voice speaks.
Result<Json> speak(App& app, std::string text, std::string language);
// The same with the voices of `voices` in place of the installed ones.
Result<Json> speak(App& app, const VoiceSource& voices, std::string text, std::string language);

}  // namespace quorvel
