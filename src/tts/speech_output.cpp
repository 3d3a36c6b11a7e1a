#include "tts/speech_output.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvel {
namespace {

// Ends a process taken out of the slot (or never stored) and reaps it.
void end_process(ChildProcess& process) { end_child(process, kSpeechProgramBound); }

// stop_speech, answering how many stops have been made, this one included.
std::uint64_t stop_and_count(AppState& state) {
    std::lock_guard lock(state.speaker_mutex);
    const std::uint64_t stops = ++state.speaker_stops;
    if (std::unique_ptr<ChildProcess> process = std::move(state.speaker)) end_process(*process);
    return stops;
}

// Whether speak has answered, and a failure of its synthesizer that came before.
struct SpeechOutcome {
    std::mutex mutex;
    bool answered = false;
    std::optional<std::string> failure;
};

}  // namespace

std::string voices_not_listed_note(const std::string& failure) {
    return "The installed voices could not be listed (" + failure + "), so the default voice was used.";
}

std::string synthesizer_failure(int status) { return "the system voice failed: espeak-ng " + describe_exit(status); }

void stop_speech(AppState& state) { (void)stop_and_count(state); }

void stop_speaking(AppState& state) { stop_speaking(state, installed_voices()); }

void stop_speaking(AppState& state, VoiceList& voices) {
    // The listing first: a speak that starts after this stop lists anew
    // instead of joining the listing that is ending.
    voices.end_listing();
    stop_speech(state);
}

Result<Json> speak(App& app, std::string text, std::string language) {
    ProcessLauncher& launcher = app.processes();
    return speak(app, [&launcher] { return installed_voices().get(launcher); }, std::move(text), std::move(language));
}

Result<Json> speak(App& app, const VoiceSource& voices, std::string text, std::string language,
                   std::chrono::milliseconds bound) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return Error("state not managed for command `speak`");

    const std::uint64_t ticket = stop_and_count(*state);
    const std::optional<ListedVoices> listed = voices();
    // stop_speaking ended the listing: this speech was stopped before it began.
    if (!listed) return Json(nullptr);
    const std::optional<std::string> voice = listed->voices ? choose_voice(*listed->voices, language) : std::nullopt;

    // The script's exec cannot report a missing synthesizer, so look first.
    if (!app.processes().find_program("espeak-ng")) return Error("couldn't start the system voice");
    SpawnRequest request{{"/bin/sh", "-c", std::string(kSpeechScript), "quorvel-speech"},
                         {{"QUORVEL_VOICE", voice.value_or("")}},
                         ChildStream::pipe,
                         ChildStream::null,
                         ChildStream::inherit};
    auto started = app.processes().spawn(request);
    if (!started) return Error("couldn't start the system voice");
    std::unique_ptr<ChildProcess> process = std::move(*started);

    // Closing the input is what lets the synthesizer begin.
    const Status written = process->write_stdin(text, bound);
    process->close_stdin();
    if (!written) {
        end_process(*process);
        if (written.error().message() == kChildTimedOut) return Error(std::string(kTextNotTakenError));
        return written.error();
    }

    // A speech that ends by itself is reaped then, not at the next stop. An
    // end in failure that no stop since this speak's own explains is said.
    const auto outcome = std::make_shared<SpeechOutcome>();
    process->reap_when_ended([&app, outcome, ticket, weak_state = std::weak_ptr<AppState>(state)](std::optional<int> status) {
        if (!status || *status == 0) return;
        const std::shared_ptr<AppState> state = weak_state.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->speaker_mutex);
            if (state->speaker_stops != ticket) return;
        }
        {
            std::lock_guard lock(outcome->mutex);
            if (!outcome->answered) {
                outcome->failure = synthesizer_failure(*status);
                return;
            }
        }
        app.shell().emit("error", Json(synthesizer_failure(*status)));
    });

    {
        std::lock_guard lock(state->speaker_mutex);
        // A stop made since our own (a stop_speaking, a recording or dictation
        // start, another speak) did not see this process: it is stopped now.
        if (state->speaker_stops == ticket) state->speaker = std::move(process);
        else end_process(*process);
    }
    {
        std::lock_guard lock(outcome->mutex);
        outcome->answered = true;
        if (outcome->failure) return Error(*outcome->failure);
    }
    if (voice) return Json(nullptr);
    if (!listed->failure.empty()) return Json(voices_not_listed_note(listed->failure));
    return Json(std::string(kNoVoiceNote));
}

}  // namespace quorvel
