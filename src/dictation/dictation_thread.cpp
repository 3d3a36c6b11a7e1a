#include "dictation/dictation_thread.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "dictation/dictation_events.hpp"
#include "dictation/follow_on.hpp"
#include "speech/speech_stream.hpp"
#include "translate/translation_jobs.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kHideAfterTyped = 900ms;
constexpr auto kDictationStep = 250ms;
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
    // A message stays until it can have been read; the typed words are the user's own.
    if (phase == DictationPhase::error) hide_after = time_to_read(message, hide_after);
    context.pill->finish(phase, std::move(text), std::move(message));
    hide_widget_later(*context.app, context.generation, hide_after);
}

struct Outcome {
    enum Kind { typed, nothing_heard, failed } kind;
    std::string text;  // typed: the text; failed: the message with its causes
};

Outcome failure(const Error& error) { return {Outcome::failed, error.text()}; }

// The dictation's share of the stream: the text so far, shown as it grows,
// and its place among the pastes once the keys are up.
class DictationStream final : public StreamListener {
public:
    explicit DictationStream(DictationContext& context) : context_(context) {}

    void audio_ended() override {
        context_.pill->microphone_closed();
        // This dictation's paste comes after those of dictations whose keys went up earlier.
        if (context_.paste_turns) paste_turn = context_.paste_turns->draw();
    }
    void engine_wait(bool waiting) override { context_.pill->waiting(waiting); }
    void update(StreamUpdate update, bool final, const std::optional<std::string>& language) override {
        language_ = language;
        const std::string piece = trim_unicode_space(update.text);
        if (!piece.empty()) {
            if (!committed.empty()) committed += ' ';
            committed += piece;
        }
        if (context_.words) {
            // Its tentative words too: should the end come first, they are what there is of the rest.
            const std::string tentative = trim_unicode_space(update.pending);
            context_.words->recognised(tentative.empty() || committed.empty() ? committed + tentative
                                                                              : committed + ' ' + tentative);
        }
        context_.pill->words(committed, std::move(update.pending), final);
    }
    // The language to translate from: the one the engine reported first, else English.
    std::string language() const { return language_.value_or("en"); }

    std::string committed;  // trimmed pieces joined by one space
    TurnQueue::Ticket paste_turn;

private:
    DictationContext& context_;
    std::optional<std::string> language_;
};

// The window the text is for.
FocusAtRelease window_for_text(DictationContext& context) {
    if (auto reported = context.focus_at_release.recv()) return std::move(*reported);
    return context.app->keyboard().focused_window();
}

void forget_last_typed(DictationContext& context) {
    if (auto dictation = context.app->dictation_state()) dictation->last_typed.set(std::nullopt);
}

// In the paste's turn: types `text` into `window`, after a space where it
// follows the last dictation's sentence there, and notes what was typed
// where (or that nothing was).
Status type_text(DictationContext& context, const std::string& text, const std::optional<FocusedWindow>& window) {
    App& app = *context.app;
    std::shared_ptr<Dictation> dictation = app.dictation_state();
    std::string lead;
    if (dictation && window) lead = follow_on(dictation->last_typed.get(), *window, context.pressed_at, text);
    Status pasted = paste_text(app, text, window, context.paste_waits, lead);
    if (dictation) {
        std::optional<LastTyped> typed;
        if (pasted) typed = LastTyped{*window, app.clock().now(), ends_sentence(text)};
        dictation->last_typed.set(std::move(typed));
    }
    return pasted;
}

// The translation failed: the words as they were said wait on the clipboard
// (in their turn among the pastes), and the message says why and where.
Outcome keep_untranslated(DictationContext& context, DictationStream& state, const Error& why) {
    const std::string reason = "Couldn't translate: " + why.text();
    state.paste_turn.wait();
    auto written = context.app->clipboard().write_text(state.committed);
    forget_last_typed(context);
    state.paste_turn.finish();
    if (!written) return failure(Error(reason + ". The text couldn't be put on the clipboard either", written.error()));
    return failure(Error(reason + kKeptUntranslated));
}

Outcome dictate(DictationContext& context) {
    if (context.loading_model) {
        // The audio waits in its channel meanwhile, behind the load.
        const bool loaded = context.loading_model->wait_loaded();
        context.pill->waiting(false);
        if (!loaded) return failure(Error(kModelNotReady));
    }
    DictationStream state(context);
    // Quarter-second steps: once the keys are up, the engine has at most that
    // much audio left to hear before the text.
    Status streamed = stream_audio({context.stt_jobs, std::move(context.stream_place), std::move(context.chunks),
                                    context.sample_rate, std::nullopt, kDictationStep},
                                   state);
    if (!streamed) return failure(streamed.error());
    if (trim_unicode_space(state.committed).empty()) return {Outcome::nothing_heard, {}};
    if (context.words && context.words->cut()) return failure(Error(kCutOffByTheEnd));  // the words wait on the clipboard

    std::string text = state.committed;
    if (read_mode(context) == DictationMode::translated) {
        auto translated =
            translate_text_job(context.translate_jobs, state.committed, state.language(), context.target_language);
        if (!translated) return keep_untranslated(context, state, translated.error());
        text = std::move(*translated);
    }

    FocusAtRelease window = window_for_text(context);
    state.paste_turn.wait();
    Status pasted = window ? type_text(context, text, *window)
                           : leave_on_clipboard(*context.app, text, focus_unknown(window.error()).text());
    if (!window) forget_last_typed(context);
    state.paste_turn.finish();
    if (!pasted) return failure(pasted.error());
    return {Outcome::typed, std::move(text)};
}

}  // namespace

CutOff DictationWords::cut_off() {
    std::lock_guard lock(mutex_);
    // With nothing kept, the dictation goes on should it get to its words.
    cut_ = !words_.empty();
    return CutOff{std::string(kDictationLoss), words_};
}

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
