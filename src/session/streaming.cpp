#include "session/streaming.hpp"

#include <utility>

#include "audio/resample.hpp"
#include "session/session_thread.hpp"
#include "session/transcript_step.hpp"
#include "translate/text.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
namespace {

// The number of white-space-separated words of `text`.
std::size_t count_words(std::string_view text) {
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

bool ends_sentence(std::string_view piece) {
    for (std::string_view end : {".", "!", "?", "\u2026"})
        if (piece.ends_with(end)) return true;
    return false;
}

}  // namespace

Status run_streaming(SessionContext& context) {
    App& app = *context.app;
    (void)stop_stream_job(context.stt_jobs);  // resets the engine's stream; whatever it answers is ignored

    StreamingState state{{}, {}, context.from, false, &app, context.translate_jobs, context.to, context.meeting};
    std::vector<float> buffer;
    LevelMeter meter(app);
    while (std::optional<AudioChunk> chunk = context.chunks.recv()) {
        meter.meter(*chunk);
        if (buffer.empty()) buffer = std::move(*chunk);
        else buffer.insert(buffer.end(), chunk->begin(), chunk->end());
        if (buffer.size() >= context.sample_rate) {
            Status step = stream_chunk(context.sample_rate, context.stt_jobs, std::move(buffer), state);
            buffer = std::vector<float>();
            if (!step) return step;
        }
    }
    context.chunks = Receiver<AudioChunk>();
    if (buffer.size() > context.sample_rate / 10) {
        if (Status step = stream_chunk(context.sample_rate, context.stt_jobs, std::move(buffer), state); !step)
            return step;
    }

    Result<StreamUpdate> last = stop_stream_job(context.stt_jobs);
    if (!last) return last.error();
    handle_stream_update(state, std::move(*last), true);

    if (context.meeting) queue_meeting_saved(app, context.translate_jobs, context.meeting);
    return {};
}

Status stream_chunk(std::uint32_t sample_rate, const JobSender<SpeechEngine>& stt_jobs, std::vector<float> samples,
                    StreamingState& state) {
    Result<std::vector<float>> resampled = resample_to_16k(samples, sample_rate);
    samples = std::vector<float>();
    if (!resampled) return resampled.error();
    Result<StreamUpdate> update = stream_step_job(stt_jobs, std::move(*resampled), state.language_hint);
    if (!update) return update.error();
    handle_stream_update(state, std::move(*update), false);
    return {};
}

void handle_stream_update(StreamingState& state, StreamUpdate update, bool final) {
    App& app = *state.app;
    if (!state.language_hint && !update.language.empty()) state.language_hint = update.language;

    const std::string committed(trim_white_space(update.text));
    if (!committed.empty()) {
        state.heard = true;
        if (!state.unsent_text.empty()) state.unsent_text += ' ';
        state.unsent_text += committed;
        state.unsent_words.insert(state.unsent_words.end(), std::make_move_iterator(update.words.begin()),
                                  std::make_move_iterator(update.words.end()));
    }
    emit_transcript(app, {committed, true, std::move(update.pending), state.language_hint.value_or(""), final, 0.0f});

    std::vector<std::string> sentences;
    if (final) {
        sentences.push_back(std::move(state.unsent_text));
        state.unsent_text.clear();
    } else {
        std::vector<std::string> pieces = split_sentences(state.unsent_text);
        if (pieces.empty() || ends_sentence(pieces.back())) {
            state.unsent_text.clear();
        } else {
            state.unsent_text = std::move(pieces.back());
            pieces.pop_back();
        }
        sentences = std::move(pieces);
    }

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
    if (!trim_white_space(segment).empty() && state.language_hint) {
        if (state.meeting) {
            queue_meeting_segment(state.translate_jobs, MeetingSegment{&app, *state.language_hint, state.to,
                                                                       std::move(segment), state.meeting, start});
        } else {
            queue_translation(app, state.translate_jobs, std::move(segment), *state.language_hint, state.to, true);
        }
    }

    if (final && !state.heard) emit_notice(app, kNothingHeard);
}

}  // namespace quorvel
