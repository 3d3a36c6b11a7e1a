#pragma once
// The transcript step shared by every finished recognition (a hold-to-talk
// recording, a WAV file): the "transcript" event, the notice for a blank
// text, and the hand-off of the text to the "translate" worker; with the
// small event senders the recording sessions use.

#include <optional>
#include <string>
#include <string_view>

#include "context/app.hpp"
#include "common/json.hpp"
#include "speech/engine_binding.hpp"
#include "translate/pack_cache.hpp"
#include "worker/worker.hpp"

namespace quorvel {

inline constexpr std::string_view kNothingHeard = "Didn't catch that. Try again a little closer to the microphone.";

// The payload of "transcript", keys in this order.
struct TranscriptEvent {
    std::string text;
    bool append = false;
    std::string pending;   // the tentative tail (empty from the transcript step)
    std::string language;  // empty when none was given or detected
    bool done = false;     // the last event of a recording or file
    float ttft_ms = 0;     // written as null when not finite

    Json to_json() const;
};

// Each sends its event to every window.
void emit_transcript(App& app, const TranscriptEvent& event);
void emit_notice(App& app, std::string_view text);
void emit_level(App& app, float level);  // null when not finite
void emit_error(App& app, std::string_view text);

// Emits the transcript (language: `from` when given, else the detected one);
// a text that is blank after trimming white space gets the notice instead of
// a translation, any other is queued for translation into `to`.
void finish_transcript(App& app, const JobSender<PackCache>& translate_jobs, Transcript transcript,
                       const std::optional<std::string>& from, const std::string& to);

}  // namespace quorvel
