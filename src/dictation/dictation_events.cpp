/*
 * Turns the progress of one dictation into "dictation" events for its window, and shows and hides
 * that window. Reports change the pill's state under its mutex; show derives the phase from the
 * flags, and send adds the mode and target before the event goes out as JSON. The outcome goes
 * straight to send and closes the pill to later events. Hiding runs apart from the pill: a
 * detached thread sleeps, then the main thread checks that no newer dictation needs the window.
 */
#include "dictation/dictation_events.hpp"

#include <algorithm>
#include <thread>

#include "common/thread.hpp"
#include "dictation/dictation_settings.hpp"

namespace quorvel {

std::string_view phase_text(DictationPhase phase) {
    switch (phase) {
        case DictationPhase::listening: return "listening";
        case DictationPhase::recognising: return "recognising";
        case DictationPhase::working: return "working";
        case DictationPhase::typed: return "typed";
        case DictationPhase::error: return "error";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new phase lacks its text.
    return "error";
}

void write_dictation_mode(Json& object, const char* key, DictationMode mode) { object[key] = mode_text(mode); }

Json DictationEvent::to_json() const {
    Json payload = Json::object();
    payload["phase"] = phase_text(phase);
    payload["text"] = text;
    payload["pending"] = pending;
    write_dictation_mode(payload, "mode", mode);
    payload["target"] = target;
    payload["message"] = message;
    return payload;
}

void DictationPill::words(std::string committed, std::string pending, bool final) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    committed_ = std::move(committed);
    pending_ = std::move(pending);
    // Once set, final_ stays set: a later report with `final` false still updates the words but
    // cannot take the phase back from "working".
    final_ = final_ || final;
    show();
}

void DictationPill::waiting(bool waiting) {
    std::lock_guard lock(mutex_);
    if (waiting_ == waiting) return;
    waiting_ = waiting;
    // Shown only in place of words, once the microphone has closed.
    if (!open_ && !final_ && !finished_ && committed_.empty() && pending_.empty()) show();
}

void DictationPill::microphone_closed() {
    std::lock_guard lock(mutex_);
    // A second report of the close finds open_ already false and sends nothing.
    if (!open_ || finished_) return;
    open_ = false;
    show();
}

void DictationPill::show() {
    // The open microphone outranks final_: a last answer that comes early shows as "listening"
    // until the close, then goes straight to "working".
    const DictationPhase phase =
        open_ ? DictationPhase::listening : final_ ? DictationPhase::working : DictationPhase::recognising;
    const bool waits = phase == DictationPhase::recognising && waiting_ && committed_.empty() && pending_.empty();
    send(phase, committed_, waits ? kWaitingForTheEngine : pending_, "");
}

void DictationPill::finish(DictationPhase phase, std::string text, std::string message) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // Set under the same lock as the send, so no report from another thread can slip in after the
    // outcome.
    finished_ = true;
    send(phase, std::move(text), "", std::move(message));
}

void DictationPill::send(DictationPhase phase, std::string text, std::string pending, std::string message) {
    // The mode is held until the event is handed over: a switch in the window comes before it or after it.
    mode_->with([&](const DictationMode& mode) {
        emit_dictation(app_, DictationEvent{phase, std::move(text), std::move(pending), mode, target_, std::move(message)});
    });
}

std::chrono::milliseconds time_to_read(std::string_view message, std::chrono::milliseconds at_least) {
    // Words: runs of characters between ASCII white space.
    std::size_t words = 0;
    bool in_word = false;
    for (char c : message) {
        // The range from tab to carriage return takes in line feed, vertical tab and form feed;
        // bytes of multi-byte UTF-8 characters count as parts of words.
        const bool space = c == ' ' || (c >= '\t' && c <= '\r');
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    // Ten words give 1500 + 10 * 300 = 4500 ms; 62 words would give 20100 ms and are cut to 20000.
    const auto reading = std::min(kNoticeTime + kReadingTimePerWord * static_cast<long>(std::min<std::size_t>(words, 1000)),
                                  kLongestMessageTime);
    return std::max(at_least, reading);
}

void emit_dictation(App& app, const DictationEvent& event) {
    app.shell().emit_to(kWidgetWindow, "dictation", event.to_json());
}

void show_widget(App& app) {
    try {
        (void)app.shell().show_window(kWidgetWindow);
    } catch (...) {
    }
}

void hide_widget_later(App& app, std::uint64_t generation, std::chrono::milliseconds delay) {
    App* handle = &app;
    // Taken before the thread starts, so a slow start does not lengthen the delay.
    const auto deadline = app.clock().now() + delay;
    // The end of the program waits for the hide: an outcome shown as the program closes stays for its time.
    std::shared_ptr<AppState> state = app.app_state();
    // Token is move-only; holding it through a shared_ptr keeps the lambda copyable. Without an
    // AppState the token is empty and holds nothing up.
    auto shown = std::make_shared<WorkToFinish::Token>(state ? state->work_to_finish->begin() : WorkToFinish::Token());
    spawn_detached_or_say("dictation: the window's delayed hide", [handle, generation, deadline, shown] {
        handle->clock().sleep_until(deadline);
        handle->shell().run_on_main([handle, generation] {
            auto dictation = handle->dictation_state();
            if (!dictation) return;
            if (dictation->generation->load() != generation) return;  // a newer press was accepted
            if (is_dictating(*dictation)) return;                        // a dictation is recording
            (void)handle->shell().hide_window(kWidgetWindow);
        });
    });
}

}  // namespace quorvel
