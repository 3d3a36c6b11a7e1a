#pragma once
// The "dictation" event that drives the dictation window, and the window's
// showing and delayed hiding.

#include <chrono>
#include <cstdint>
#include <string>

#include "context/app.hpp"
#include "common/json.hpp"

namespace quorvel {

inline constexpr const char* kWidgetWindow = "widget";

enum class DictationPhase { listening, working, typed, error };

std::string_view phase_text(DictationPhase phase);

// The payload of "dictation": six texts, always in this order.
struct DictationEvent {
    DictationPhase phase = DictationPhase::listening;
    std::string text;
    std::string pending;
    DictationMode mode = DictationMode::spoken;
    std::string target;
    std::string message;

    Json to_json() const;
};

// Adds the member `key` with the mode's text ("spoken" or "translated").
void write_dictation_mode(Json& object, const char* key, DictationMode mode);

// Sends one "dictation" event to the dictation window.
void emit_dictation(App& app, const DictationEvent& event);

// Shows the dictation window; a missing window or a failure is ignored.
void show_widget(App& app);

// After `delay`, on the main thread (where presses are handled): hides the
// dictation window unless a press was accepted after the one numbered
// `generation` or a dictation is recording. Returns at once.
void hide_widget_later(App& app, std::uint64_t generation, std::chrono::milliseconds delay);

}  // namespace quorvel
