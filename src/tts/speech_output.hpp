#pragma once
// Speech output: the one speech process on record in AppState, started by
// speak and ended by stop_speech. No wait on the speech program lasts longer
// than kSpeechProgramBound.
//
// The speech process is espeak-ng run by a fixed shell script: the text
// travels through its standard input and the voice through the environment
// variable QUORVEL_VOICE, so neither is ever part of a command line.
//
// At most one speech process is left running, and it is the one on record:
// every stop is counted under the speaker lock, and speak stores its process
// only if no stop came after its own; otherwise it ends the process itself.
//
// speak answers once the text is handed over, before it has been spoken. A
// synthesizer that then ends in failure (an exit status other than 0, or a
// signal) without a stop having come since its speak is reported once: as
// speak's rejection when it ended before speak answered, else as an "error"
// event.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "common/json.hpp"
#include "tts/voices.hpp"

namespace quorvel {

// The answer of speak when no installed voice speaks the language. Debian's
// espeak-ng-data holds a voice for every language the program speaks.
inline constexpr std::string_view kNoVoiceNote =
    "No voice for this language is installed, so the default voice was used. "
    "Voices for espeak-ng come with the espeak-ng-data package: reinstall it, then check that "
    "\u201Cespeak-ng --voices\u201D lists the language.";

// The fixed script the speech process runs (with /bin/sh).
inline constexpr std::string_view kSpeechScript = "exec espeak-ng -v \"$QUORVEL_VOICE\" -b 1 --stdin";

// The answer of speak when the voices could not be listed, and no voice of
// what was listed speaks the language: "The installed voices could not be
// listed (<failure>), so the default voice was used."
std::string voices_not_listed_note(const std::string& failure);

// What says that the synthesizer ended in failure, from its exit status (or
// -signal): "the system voice failed: espeak-ng ended with status 1".
std::string synthesizer_failure(int status);

// The answer of speak when the synthesizer has not taken the text in time.
inline constexpr std::string_view kTextNotTakenError = "the system voice did not take the text in time";

// Ends the recorded speech process, if any, and waits until it has ended (at
// most kSpeechProgramBound; one that outlasts it is reaped once it ends).
// Holds the speaker lock throughout, so a concurrent stop finds nothing.
void stop_speech(AppState& state);

// The stop_speaking command: ends a voice listing that runs, then the speech.
void stop_speaking(AppState& state);
// The same with `voices` in place of the program's voice list.
void stop_speaking(AppState& state, VoiceList& voices);

// Gives the voice list speak chooses from; nothing when its listing was ended.
using VoiceSource = std::function<std::optional<ListedVoices>()>;

// The speak command: stops the running speech, starts a new one speaking
// `text` in a voice of `language`, and answers once the text is handed over:
// null, or, when the default voice speaks, the no-voice note (the voices were
// listed, and none speaks the language) or voices_not_listed_note (they could
// not be). A speak whose voice listing stop_speaking ended starts nothing and
// answers null.
Result<Json> speak(App& app, std::string text, std::string language);
// The same with the voices of `voices` in place of the installed ones, and
// `bound` in place of kSpeechProgramBound for the synthesizer to take the text.
Result<Json> speak(App& app, const VoiceSource& voices, std::string text, std::string language,
                   std::chrono::milliseconds bound = kSpeechProgramBound);

}  // namespace quorvel
