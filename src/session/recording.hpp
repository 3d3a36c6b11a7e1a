#pragma once
// Recordings of the main window: the start_recording and stop_recording
// command bodies, the session slot of AppState, and what a recording is made
// of: a "recorder" thread (the microphone), a "session" thread (recognition)
// and, for a meeting, the transcript file and a keep-awake request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/app.hpp"
#include "audio/capture.hpp"
#include "common/channel.hpp"
#include "platform/keep_awake.hpp"
#include "session/meeting_transcript.hpp"
#include "speech/speech_stream.hpp"

namespace quorvel {

inline constexpr const char* kKeepAwakeReason = "Recording a meeting";
// A meeting whose transcript cannot be made: followed by why, naming the folder.
inline constexpr const char* kMeetingNotStarted = "The meeting didn't start";
inline constexpr const char* kKeepAwakeAppName = "Quorvel Translator";
inline constexpr const char* kKeepAwakeAppId = "com.zelvar.quorveltranslator";

// While it exists the computer does not go to sleep because of idleness;
// destroying it gives the system back its previous state. Move-only.
class KeepAwakeGuard {
public:
    explicit KeepAwakeGuard(std::unique_ptr<KeepAwakeHold> previous_state)
        : previous_state_(std::move(previous_state)) {}

private:
    std::unique_ptr<KeepAwakeHold> previous_state_;
};

// The content of the session slot.
struct RecordingSession {
    RecorderHandle capture;
    std::optional<KeepAwakeGuard> keep_awake;  // a meeting whose keep-awake request succeeded
};

// Everything the "session" thread gets, moved into it.
struct SessionContext {
    App* app;  // outlives every recording
    JobSender<SpeechEngine> stt_jobs;
    JobSender<PackCache> translate_jobs;
    Receiver<AudioChunk> chunks;
    Sender<StopRecorder> stop_signal;  // stops the recorder from the session (the 30-second limit)
    std::string to;
    std::optional<std::string> from;
    bool live = false;
    SharedMeetingTranscript meeting;  // null unless the recording is a meeting
    std::uint32_t sample_rate = 0;
    StreamPlace stream_place;  // Live and Meeting: the session's place in line for the engine's stream
    WorkToFinish::Token unfinished;  // held until the thread ends
};

struct SessionRequest {
    std::string to;
    std::optional<std::string> from;
    bool live = false;
    std::optional<std::filesystem::path> meeting_folder;  // present for a meeting
    StreamPlace stream_place;                             // Live and Meeting
    WorkToFinish::Token unfinished;                       // handed to the session thread
};

// While it lives, no recording of the main window starts: begin_recording
// waits for it to go. Move-only.
class RecordingsHeldOff {
public:
    explicit RecordingsHeldOff(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

private:
    std::unique_lock<std::mutex> lock_;
};

// For work that cannot share the microphone and the engine's stream with a
// recording (a dictation): holds the main window's recordings off, or
// nullopt when one runs.
std::optional<RecordingsHeldOff> hold_off_recordings(AppState& state);

// The start_recording command: the checks, in their order, then a new
// session in the slot; success without starting anything while one is stored.
Status start_recording(App& app, bool live, bool meeting, std::optional<std::string> from, std::string to);
Status begin_recording(App& app, AppState& state, bool live, bool meeting, const std::optional<std::string>& from,
                       const std::string& to);

// Brings up one recording: for a meeting the transcript, "meeting-started"
// and the keep-awake request; then the recorder and the session thread.
// On failure everything started here is stopped again.
Result<RecordingSession> start_session(App& app, JobSender<SpeechEngine> stt_jobs,
                                       JobSender<PackCache> translate_jobs, SessionRequest request);

// The stop_recording command: empties the slot and releases what it held.
// Does not wait for the session thread.
void stop_recording(App& app);

// Stops and joins the recorder, then ends the keep-awake request.
void release_session(RecordingSession session);

// The session thread's last step before "session-ended": releases the
// session in the slot if it is the one `stop_signal` belongs to.
void release_ended_session(App& app, const Sender<StopRecorder>& stop_signal);

}  // namespace quorvel
