/*
 * Builds the events sent to the windows and closes a finished recognition. finish_transcript shows
 * the text first, then either sends the blank-text notice or queues the translation.
 */
#include "session/transcript_step.hpp"

#include "audio/json_float.hpp"
#include "translate/text.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
Json TranscriptEvent::to_json() const {
    Json json = Json::object();
    json["text"] = text;
    json["append"] = append;
    json["pending"] = pending;
    json["language"] = language;
    json["done"] = done;
    json["ttft_ms"] = json_float(ttft_ms);
    return json;
}

void emit_transcript(App& app, const TranscriptEvent& event) { app.shell().emit("transcript", event.to_json()); }

void emit_notice(App& app, std::string_view text) { app.shell().emit("notice", Json(std::string(text))); }

void emit_level(App& app, float level) { app.shell().emit("level", json_float(level)); }

void emit_error(App& app, std::string_view text) { app.shell().emit("error", Json(std::string(text))); }

void finish_transcript(App& app, const JobSender<PackCache>& translate_jobs, Transcript transcript,
                       const std::optional<std::string>& from, const std::string& to) {
    // A given `from` wins over the detected language, for both the event and the translation.
    std::string language = from ? *from : transcript.language;
    // Sent even for a blank text, so the windows still get `done`. It must come before the text is
    // moved into the translation job below.
    emit_transcript(app, {transcript.text, false, "", language, true, transcript.ttft_ms});
    if (trim_white_space(transcript.text).empty()) {
        emit_notice(app, kNothingHeard);
        return;
    }
    queue_translation(app, translate_jobs, std::move(transcript.text), std::move(language), to, false);
}

}  // namespace quorvel
