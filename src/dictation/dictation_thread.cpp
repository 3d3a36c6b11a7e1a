#include "dictation/dictation_thread.hpp"

#include <algorithm>

#include "audio/resample.hpp"
#include "common/utf8.hpp"
#include "dictation/dictation_events.hpp"
#include "speech/engine_binding.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kHideAfterTyped = 900ms;
constexpr auto kHideAfterNothingHeard = 1500ms;
constexpr auto kHideAfterFailure = 4000ms;

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

DictationMode read_mode(const DictationContext& context) { return context.current_mode->get(); }

void report(DictationContext& context, DictationPhase phase, std::string text, std::string message,
            std::chrono::milliseconds hide_after) {
    emit_dictation(*context.app, DictationEvent{phase, std::move(text), "", read_mode(context), context.target_language,
                                                std::move(message)});
    hide_widget_later(*context.app, context.generation, hide_after);
}

struct Outcome {
    enum Kind { typed, nothing_heard, failed } kind;
    std::string text;  // typed: the text; failed: the message with its causes
};

Outcome failure(const Error& error) { return {Outcome::failed, error.text()}; }

Outcome dictate(DictationContext& context) {
    // A fresh stream; whatever the reset answers is of no use.
    (void)stop_stream_job(context.stt_jobs);

    DictationText state;
    std::vector<float> pending;
    while (auto chunk = context.chunks.recv()) {
        pending.insert(pending.end(), chunk->begin(), chunk->end());
        if (pending.size() < context.sample_rate) continue;
        if (Status step = dictation_stream_update(context, std::exchange(pending, {}), false, state); !step) {
            context.chunks = Receiver<AudioChunk>();  // later audio goes nowhere
            return failure(step.error());
        }
    }
    context.chunks = Receiver<AudioChunk>();

    // The keys are up: this dictation's paste comes after those of dictations that ended earlier.
    TurnQueue::Ticket turn;
    if (context.paste_turns) turn = context.paste_turns->draw();

    if (pending.size() > context.sample_rate / 10) {
        if (Status step = dictation_stream_update(context, std::move(pending), false, state); !step)
            return failure(step.error());
    }
    if (Status last = dictation_stream_update(context, {}, true, state); !last) return failure(last.error());
    if (trim_unicode_space(state.committed).empty()) return {Outcome::nothing_heard, {}};

    std::string text = state.committed;
    if (read_mode(context) == DictationMode::translated) {
        auto translated = translate_text_job(context.translate_jobs, state.committed,
                                             state.detected_language.value_or("en"), context.target_language);
        if (!translated) return failure(translated.error());
        text = std::move(*translated);
    }

    turn.wait();
    Status pasted = paste_text(*context.app, text, context.paste_waits);
    turn.finish();
    if (!pasted) return failure(pasted.error());
    return {Outcome::typed, std::move(text)};
}

}  // namespace

std::string trim_unicode_space(const std::string& text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        const ScannedChar c = scan_utf8(text, i);
        length = c.length;
        if (is_unicode_space(c.code_point)) continue;
        begin = std::min(begin, i);
        end = i + length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string();
}

Status dictation_stream_update(DictationContext& context, std::vector<float> samples, bool is_final,
                               DictationText& state) {
    const std::optional<std::string> hint = state.detected_language;
    Result<StreamUpdate> update = Error("");
    if (is_final) {
        update = stop_stream_job(context.stt_jobs);
    } else {
        auto resampled = resample_to_16k(samples, context.sample_rate);
        if (!resampled) return resampled.error();
        samples = {};
        update = stream_step_job(context.stt_jobs, std::move(*resampled), hint);
    }
    if (!update) return update.error();

    if (!hint && !update->language.empty()) state.detected_language = update->language;
    const std::string piece = trim_unicode_space(update->text);
    if (!piece.empty()) {
        if (!state.committed.empty()) state.committed += ' ';
        state.committed += piece;
    }

    context.current_mode->with([&](const DictationMode& mode) {
        emit_dictation(*context.app,
                       DictationEvent{is_final ? DictationPhase::working : DictationPhase::listening, state.committed,
                                      update->pending, mode, context.target_language, ""});
    });
    return {};
}

void run_dictation(DictationContext context) {
    try {
        set_current_thread_name("dictation");
        Outcome outcome = dictate(context);
        switch (outcome.kind) {
            case Outcome::typed: report(context, DictationPhase::typed, std::move(outcome.text), "", kHideAfterTyped); break;
            case Outcome::nothing_heard:
                report(context, DictationPhase::error, "", "Didn't catch that.", kHideAfterNothingHeard);
                break;
            case Outcome::failed: report(context, DictationPhase::error, "", std::move(outcome.text), kHideAfterFailure); break;
        }
    } catch (const std::exception& e) {
        try {
            report(context, DictationPhase::error, "", std::string("internal error: ") + e.what(), kHideAfterFailure);
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace quorvel
