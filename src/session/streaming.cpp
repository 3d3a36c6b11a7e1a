/*
 * Runs a session's audio through the engine's stream and turns each result into events and queued
 * work. run_streaming builds one StreamingState and a listener that refers to it, and stream_audio
 * reports back through that listener. Each update adds to the unsent text and its words, cuts off
 * what is complete and queues it as one segment. Text and words must shrink together, because a
 * meeting segment takes its start time from the oldest word left.
 */
#include "session/streaming.hpp"

#include <utility>

#include "session/session_thread.hpp"
#include "session/transcript_step.hpp"
#include "speech/speech_stream.hpp"
#include "translate/text.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
namespace {

// The number of white-space-separated words of `text`.
std::size_t count_words(std::string_view text) {
    // A word is counted at its first character, so runs of white space add nothing: "Good  day"
    // gives 2.
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const ScannedChar c = scan_utf8(text, at);
        at += c.length;
        const bool space = is_white_space(c.code_point);
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// Compares whole suffixes because the ellipsis takes several bytes in UTF-8. An empty piece, or
// one with a closing quote after its full stop, does not count as ended.
bool ends_sentence(std::string_view piece) {
    for (std::string_view end : {".", "!", "?", "\u2026"})
        if (piece.ends_with(end)) return true;
    return false;
}

// A session's share of the stream: the level meter and the results.
class SessionStream final : public StreamListener {
public:
    explicit SessionStream(StreamingState& state) : state_(state), meter_(*state.app) {}

    void chunk(std::span<const float> samples) override { meter_.meter(samples); }
    void update(StreamUpdate update, bool final, const std::optional<std::string>& language) override {
        handle_stream_update(state_, std::move(update), final, language);
    }

private:
    StreamingState& state_;
    LevelMeter meter_;
};

}  // namespace

Status run_streaming(SessionContext& context) {
    App& app = *context.app;
    StreamingState state{{}, {}, false, &app, context.translate_jobs, context.to, context.meeting};
    SessionStream listener(state);
    Status streamed = stream_audio({context.stt_jobs, std::move(context.stream_place), std::move(context.chunks),
                                    context.sample_rate, context.from},
                                   listener);
    // The blocks that could not be written get their last try either way.
    if (context.meeting) queue_meeting_finish(app, context.translate_jobs, context.meeting, bool(streamed));
    return streamed;
}

void handle_stream_update(StreamingState& state, StreamUpdate update, bool final,
                          const std::optional<std::string>& language) {
    App& app = *state.app;

    const std::string committed(trim_white_space(update.text));
    if (!committed.empty()) {
        state.heard = true;
        if (!state.unsent_text.empty()) state.unsent_text += ' ';
        state.unsent_text += committed;
        state.unsent_words.insert(state.unsent_words.end(), std::make_move_iterator(update.words.begin()),
                                  std::make_move_iterator(update.words.end()));
    }
    emit_transcript(app, {committed, true, std::move(update.pending), language.value_or(""), final, 0.0f});

    std::vector<std::string> sentences;
    if (final) {
        sentences.push_back(std::move(state.unsent_text));
        state.unsent_text.clear();
    } else {
        std::vector<std::string> pieces = split_sentences(state.unsent_text);
        // An unfinished last piece stays for the next update: "Hello there. How are" hands on
        // "Hello there." and keeps "How are".
        if (pieces.empty() || ends_sentence(pieces.back())) {
            state.unsent_text.clear();
        } else {
            state.unsent_text = std::move(pieces.back());
            pieces.pop_back();
        }
        sentences = std::move(pieces);
    }

    // Read before the erase below, while the front word is still the segment's first. With four
    // words stored and "How are" kept, keep is 2: the first two words go, and the next segment
    // starts at "How".
    const float start = state.unsent_words.empty() ? 0.0f : state.unsent_words.front().start;
    const std::size_t keep = count_words(state.unsent_text);
    if (keep < state.unsent_words.size())
        state.unsent_words.erase(state.unsent_words.begin(),
                                 state.unsent_words.end() - static_cast<std::ptrdiff_t>(keep));

    std::string segment;
    for (const std::string& sentence : sentences) {
        if (!segment.empty()) segment += ' ';
        segment += sentence;
    }
    // The segment is empty while no sentence is complete, so such a step queues nothing.
    if (!trim_white_space(segment).empty() && language) {
        if (state.meeting) {
            queue_meeting_segment(state.translate_jobs, MeetingSegment{&app, *language, state.to,
                                                                       std::move(segment), state.meeting, start});
        } else {
            queue_translation(app, state.translate_jobs, std::move(segment), *language, state.to, true);
        }
    }

    // Waits for the final update, since earlier blank steps may still be followed by speech.
    if (final && !state.heard) emit_notice(app, kNothingHeard);
}

}  // namespace quorvel
