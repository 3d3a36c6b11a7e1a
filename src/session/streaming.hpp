#pragma once
// Live and Meeting recognition: the audio goes to the engine's stream in
// steps of at least a second; every step's text is shown at once, and each
// group of completed sentences is handed on (Live: translation; Meeting: the
// transcript file) while the spoken language is known.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/app.hpp"
#include "speech/engine_binding.hpp"
#include "session/meeting_transcript.hpp"
#include "session/recording.hpp"

namespace quorvel {

struct StreamingState {
    std::string unsent_text;                  // final text not yet handed on as sentences
    std::vector<Word> unsent_words;           // the words of recent final text, oldest first
    std::optional<std::string> language_hint; // `from`, else the first language the engine reports
    bool heard = false;                       // any step brought non-blank text

    App* app;
    JobSender<PackCache> translate_jobs;
    std::string to;
    SharedMeetingTranscript meeting;  // null in Live mode
};

// The streaming branch of a session; an error ends it at once (no final stop,
// no "meeting-saved").
Status run_streaming(SessionContext& context);

// One step: resamples `samples` (at `sample_rate`) and feeds them to the stream.
Status stream_chunk(std::uint32_t sample_rate, const JobSender<SpeechEngine>& stt_jobs, std::vector<float> samples,
                    StreamingState& state);

// Applies one engine result: pins the language, sends "transcript", cuts the
// sentences and hands them on.
void handle_stream_update(StreamingState& state, StreamUpdate update, bool final);

}  // namespace quorvel
