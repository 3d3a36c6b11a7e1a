#pragma once
// The "dictation" thread of one accepted press: streaming recognition while
// the keys are held, then the final text, its translation in translated
// mode, the paste, and the window's last event and delayed hide.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app.hpp"
#include "audio/capture.hpp"
#include "common/channel.hpp"
#include "dictation/dictation_events.hpp"
#include "dictation/paste.hpp"
#include "speech/speech_engine.hpp"
#include "speech/speech_stream.hpp"

namespace quorvel {

inline constexpr const char* kModelNotReady = "The speech model isn't ready yet.";
// The words could not be translated: "Couldn't translate: <why>" and this,
// as they wait untranslated on the clipboard.
inline constexpr const char* kKeptUntranslated = ". The text is on the clipboard: paste it where it should go.";

// What the end of the program cuts off when it comes before a dictation is done.
inline constexpr std::string_view kDictationLoss = "the words of a dictation";
// What the window says of a dictation the end of the program cut off.
inline constexpr const char* kCutOffByTheEnd =
    "The program closed before the words were typed. Those recognised are on the clipboard.";

// A dictation's words as far as they are recognised, shared by its thread and
// the end of the program: should the end come first, it keeps them on the
// clipboard, and the dictation types nothing more.
class DictationWords {
public:
    // The words so far, as they grow (the tentative ones at their end).
    void recognised(std::string words) {
        std::lock_guard lock(mutex_);
        words_ = std::move(words);
    }
    // The end has come: the words so far, to keep; when there are any, cut()
    // is true from now on.
    CutOff cut_off();
    bool cut() const {
        std::lock_guard lock(mutex_);
        return cut_;
    }

private:
    mutable std::mutex mutex_;
    std::string words_;
    bool cut_ = false;
};

// The window that had the keyboard focus when a dictation's microphone closed
// (nullopt: none had it), or the failure to find out.
using FocusAtRelease = Result<std::optional<FocusedWindow>>;

struct DictationContext {
    App* app = nullptr;
    JobSender<SpeechEngine> stt_jobs;
    JobSender<PackCache> translate_jobs;
    Receiver<AudioChunk> chunks;  // closes when the recorder stops (the keys are up)
    std::string target_language;  // copied at the press
    std::shared_ptr<Locked<DictationMode>> current_mode;  // shared with Dictation: the mode button reaches it
    std::uint64_t generation = 0;                         // this press's number
    std::chrono::steady_clock::time_point pressed_at;     // when the keys went down
    std::uint32_t sample_rate = 0;                        // of the chunks
    std::shared_ptr<TurnQueue> paste_turns;               // pastes in the order dictations ended
    PasteWaits paste_waits;
    StreamPlace stream_place;                             // this dictation's place in line for the engine's stream
    std::shared_ptr<DictationPill> pill;                  // what the window shows; the recorder reports to it too
    // One report, sent on the main thread once the microphone has closed: the
    // text is typed there or nowhere. Closed without one, the window focused
    // when the text is ready stands in.
    Receiver<FocusAtRelease> focus_at_release;
    // Set when the speech model was still loading at the press: its outcome is
    // waited for first (the pill is told the audio waits).
    std::shared_ptr<const SpeechModelState> loading_model;
    WorkToFinish::Token unfinished;  // held until the thread ends: the program lets the dictation finish
    std::shared_ptr<DictationWords> words;  // the words so far, for the end of the program (null: not kept)
};

// The thread body; reports its one outcome to the window and ends.
void run_dictation(DictationContext context);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string trim_unicode_space(const std::string& text);

}  // namespace quorvel
