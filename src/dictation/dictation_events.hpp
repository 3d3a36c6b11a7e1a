#pragma once
// The "dictation" event that drives the dictation window, and the window's
// showing and delayed hiding.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "context/app.hpp"
#include "common/json.hpp"
#include "common/locked.hpp"

namespace quorvel {

inline constexpr const char* kWidgetWindow = "widget";

// "recognising": the microphone has closed and the engine has not given its
// last answer yet; the mode can still change what is typed. "working": the
// words are final and are being translated or typed.
enum class DictationPhase { listening, recognising, working, typed, error };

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

// The pending text of "recognising" while a dictation whose microphone has
// closed has no words yet and its audio waits behind other work on the
// speech engine.
inline constexpr const char* kWaitingForTheEngine = "Waiting for the speech engine\u2026";

// What the dictation window shows of one dictation, from the opening of its
// microphone to its outcome. The dictation thread, the recorder (when the
// microphone closes) and the press report here from their own threads; the
// events leave in the order of the reports: "listening" while the microphone
// is open, "recognising" from its close until the engine's last answer,
// "working" from then on, and nothing after the outcome. The words stay
// until the outcome replaces them. Each event's mode is read at the moment it
// is sent.
class DictationPill {
public:
    DictationPill(App& app, std::shared_ptr<Locked<DictationMode>> mode, std::string target)
        : app_(app), mode_(std::move(mode)), target_(std::move(target)) {}

    // The engine answered: the committed text so far and its tentative tail;
    // `final` for its last answer.
    void words(std::string committed, std::string pending, bool final);
    // The audio waits behind other work on the engine (`true`), or no longer.
    void waiting(bool waiting);
    // The microphone has closed; whichever sees it first reports it.
    void microphone_closed();
    // The outcome, "typed" or "error", with the text typed or the message.
    void finish(DictationPhase phase, std::string text, std::string message);

private:
    void show();  // lock held: the event for the state now
    void send(DictationPhase phase, std::string text, std::string pending, std::string message);  // lock held

    App& app_;
    const std::shared_ptr<Locked<DictationMode>> mode_;
    const std::string target_;
    std::mutex mutex_;
    bool open_ = true;    // the microphone
    bool final_ = false;  // the engine's last answer has come
    bool waiting_ = false;
    bool finished_ = false;
    std::string committed_;
    std::string pending_;
};

// Adds the member `key` with the mode's text ("spoken" or "translated").
void write_dictation_mode(Json& object, const char* key, DictationMode mode);

// Sends one "dictation" event to the dictation window.
void emit_dictation(App& app, const DictationEvent& event);

// Shows the dictation window; a missing window or a failure is ignored.
void show_widget(App& app);

// How long the dictation window shows a message before it hides: `at_least`,
// or as long as reading it takes, whichever is longer (a moment to notice the
// window, then a reading pace of a slow reader per word), at most
// kLongestMessageTime.
inline constexpr std::chrono::milliseconds kNoticeTime{1500};
inline constexpr std::chrono::milliseconds kReadingTimePerWord{300};
inline constexpr std::chrono::milliseconds kLongestMessageTime{20000};
std::chrono::milliseconds time_to_read(std::string_view message, std::chrono::milliseconds at_least);

// After `delay`, on the main thread (where presses are handled): hides the
// dictation window unless a press was accepted after the one numbered
// `generation` or a dictation is recording. Returns at once. The end of the
// program waits for the delay: what the window shows stays for its time.
void hide_widget_later(App& app, std::uint64_t generation, std::chrono::milliseconds delay);

}  // namespace quorvel
