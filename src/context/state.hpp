#pragma once
// The two shared states created at start-up: AppState (workers, the order
// of the engine stream's holders, models folder, running session, speech
// process, downloads, deletions, the work to finish before the end) and
// Dictation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/settings.hpp"
#include "common/locked.hpp"
#include "common/turns.hpp"
#include "common/work_to_finish.hpp"
#include "platform/keyboard.hpp"
#include "platform/process.hpp"
#include "worker/worker.hpp"

namespace quorvel {

struct SpeechEngine;      // the "stt" worker's state (speech/speech_engine.hpp)
class SpeechModelState;  // whether that engine holds the speech model (speech/speech_engine.hpp)
struct PackCache;         // the "translate" worker's state (translate/pack_cache.hpp)
struct RecordingSession;  // a recording of the main window
class RecorderHandle;     // a running "recorder" thread

// Set by cancel_download, read by the installation before every network read.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A download in progress, shared by its entry in `downloads` and its installation thread.
struct RunningDownload {
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // Counted down once the installation has left `downloads` and sent its final event.
    std::shared_ptr<std::latch> ended = std::make_shared<std::latch>(1);
};

struct AppState {
    JobSender<SpeechEngine> stt_jobs;
    std::shared_ptr<SpeechModelState> speech_model;  // shared with the "stt" worker's engine
    JobSender<PackCache> translate_jobs;
    std::shared_ptr<const std::filesystem::path> models_dir;
    // The order in which recordings and dictations hold the engine's one
    // stream (speech/speech_stream.hpp).
    std::shared_ptr<TurnQueue> stream_turns = std::make_shared<TurnQueue>();

    std::mutex session_mutex;  // taken before speaker_mutex, never after
    std::shared_ptr<RecordingSession> active_session;

    std::mutex speaker_mutex;
    std::unique_ptr<ChildProcess> speaker;
    std::uint64_t speaker_stops = 0;  // stops made so far; guarded by speaker_mutex

    Locked<std::map<std::string, RunningDownload>> downloads;
    // delete_language runs one deletion at a time, in the order they came.
    std::shared_ptr<TurnQueue> deletion_turns = std::make_shared<TurnQueue>();

    // Recordings and dictations hold a token of it until their thread ends:
    // the program lets them finish before it ends.
    std::shared_ptr<WorkToFinish> work_to_finish = std::make_shared<WorkToFinish>();
    // What the end of the last run could not finish (app/end_notes.hpp):
    // set by setup, shown through get_status.
    std::vector<std::string> last_end_notes;
    // The file transcriptions' own (session/file_transcription.hpp): set by
    // stop_file_transcriptions, read by their threads before each window.
    std::shared_ptr<std::atomic<bool>> file_transcriptions_stopped = std::make_shared<std::atomic<bool>>(false);
};

// The dictation whose keys are held, as the shortcuts' handler sees it.
struct DictationRecorder {
    bool starting = false;  // a press's checks and microphone start are running on their own thread
    bool released = false;  // the keys went up before that start finished
    std::shared_ptr<RecorderHandle> handle;  // the dictation being recorded
};

// The last dictation typed: into which window, when its paste ended, and
// whether its text ended a sentence.
struct LastTyped {
    FocusedWindow window;
    std::chrono::steady_clock::time_point at;
    bool ended_sentence = false;
};

struct Dictation {
    std::filesystem::path settings_path;
    std::shared_ptr<Locked<DictationMode>> current_mode = std::make_shared<Locked<DictationMode>>(DictationMode::spoken);
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    Locked<std::optional<std::string>> shortcut_error;
    Locked<std::string> target_language{"de"};
    Locked<DictationRecorder> active_recorder;
    Locked<Settings> settings;
    // Pastes of finished dictations, one at a time in the order the dictations ended.
    std::shared_ptr<TurnQueue> paste_turns = std::make_shared<TurnQueue>();
    // Set by a paste that typed, cleared by one that did not; read and
    // written in the paste's turn.
    Locked<std::optional<LastTyped>> last_typed;
};

}  // namespace quorvel
