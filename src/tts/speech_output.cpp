#include "tts/speech_output.hpp"

namespace quorvel {

void stop_speech(AppState& state) {
    std::lock_guard lock(state.speaker_mutex);
    std::unique_ptr<ChildProcess> process = std::move(state.speaker);
    if (!process) return;
    process->terminate();
    process->close_stdin();
    process->wait();
}

Result<Json> speak(App& app, std::string, std::string) {
    stop_speech(*app.app_state());
    return Error("couldn't start the system voice");
}

}  // namespace quorvel
