#pragma once
// Live and Meeting recognition: the audio goes through the engine's stream
// (speech/speech_stream.hpp); every step's text is shown at once, and each
// group of completed sentences is handed on (Live: translation; Meeting: the
// transcript file) while the spoken language is known.

#include <optional>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "session/meeting_transcript.hpp"
#include "session/recording.hpp"
#include "speech/engine_binding.hpp"

namespace quorvel {

struct StreamingState {
    std::string unsent_text;         // final text not yet handed on as sentences
    std::vector<Word> unsent_words;  // the words of recent final text, oldest first
    bool heard = false;              // any step brought non-blank text

    App* app;
    JobSender<PackCache> translate_jobs;
    std::string to;
    SharedMeetingTranscript meeting;  // null in Live mode
};

// The streaming branch of a session; an error ends it at once (no final stop,
// no "meeting-saved", only the last try at a meeting's unwritten blocks).
Status run_streaming(SessionContext& context);

// Applies one engine result: sends "transcript" (with `language`, the pinned
// spoken language), cuts the sentences and hands them on.
void handle_stream_update(StreamingState& state, StreamUpdate update, bool final,
                          const std::optional<std::string>& language);

}  // namespace quorvel
