/*
 * Starts and ends a recording, with session_mutex guarding the one active session. A start checks
 * the languages and the model, takes the mutex, opens the transcript for a meeting, starts the
 * microphone, and hands the audio chunks to a detached session thread. The recorder and the
 * keep-awake guard stay in the stored session instead, so whoever takes that session out of the
 * state can stop the capture. Both ways of ending take it out under the mutex and release it after
 * unlocking.
 */
#include "session/recording.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread.hpp"
#include "context/languages.hpp"
#include "speech/engine_binding.hpp"
#include "session/session_thread.hpp"
#include "tts/speech_output.hpp"

namespace quorvel {
namespace {

// An empty result is not an error for the caller: the meeting goes on without the guard, and the
// cause appears only on standard error.
std::optional<KeepAwakeGuard> request_keep_awake(App& app) {
    // Starting as an error lets an absent service take the same path below as a refused request.
    Result<std::unique_ptr<KeepAwakeHold>> hold = Error("no keep-awake service");
    if (KeepAwake* service = app.keep_awake())
        hold = service->keep_awake({kKeepAwakeReason, kKeepAwakeAppName, kKeepAwakeAppId});
    if (!hold) {
        std::fprintf(stderr, "meeting: couldn't keep the computer awake: %s\n", hold.error().text().c_str());
        return std::nullopt;
    }
    return KeepAwakeGuard(std::move(*hold));
}

// A dictation records while its recorder is stored (the dictation's own
// is_dictating asks the same; this area does not reach into dictation).
bool dictating(Dictation& dictation) {
    return dictation.active_recorder.with([](const DictationRecorder& recorder) { return recorder.handle != nullptr; });
}

}  // namespace

// While the returned value holds the lock, begin_recording waits at session_mutex, so no session
// can start. With a session active the result is empty and the lock is released on return.
std::optional<RecordingsHeldOff> hold_off_recordings(AppState& state) {
    std::unique_lock lock(state.session_mutex);
    if (state.active_session) return std::nullopt;
    return RecordingsHeldOff(std::move(lock));
}

Status start_recording(App& app, bool live, bool meeting, std::optional<std::string> from, std::string to) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return Error("state not managed for command `start_recording`");
    return begin_recording(app, *state, live, meeting, from, to);
}

Status begin_recording(App& app, AppState& state, bool live, bool meeting, const std::optional<std::string>& from,
                       const std::string& to) {
    if (Status known = check_language(to); !known) return known;
    // An absent `from` skips this check, since the spoken language is then detected.
    if (from && !is_supported_speech_language(*from)) return Error("'" + *from + "' can't be spoken, only translated into");

    // Two failures are told apart: the question itself failing, and an answer of false.
    Result<bool> ready = is_model_ready(state.stt_jobs);  // waits behind whatever "stt" is doing; no lock held
    if (!ready) return ready.error();
    if (!*ready) return Error("The Quorvel model isn't ready yet.");

    std::shared_ptr<Dictation> dictation = app.dictation_state();
    std::lock_guard lock(state.session_mutex);
    // Tested under the session lock: a dictation press reserves the engine's
    // stream under the same lock, so the two never share it.
    if (dictation && dictating(*dictation)) return Error("Dictation is in progress.");
    // A second start while a session is active succeeds and changes nothing, even if its languages
    // or mode differ.
    if (state.active_session) return {};

    stop_speech(state);

    // The token is taken before anything starts and travels with the request, so each early return
    // below drops it.
    SessionRequest request{to, from, live, std::nullopt, {},
                           state.work_to_finish->begin("the last words of the recording")};
    // A recording that is neither live nor a meeting leaves stream_place empty.
    if (live || meeting) request.stream_place = reserve_stream(state.stream_turns);
    if (meeting) {
        auto documents = app.folders().documents_dir();
        if (!documents) return Error("unknown path");
        request.meeting_folder = *documents / "Quorvel Translator";
    }
    // session_mutex is still held here, so no other start can come between the check for an active
    // session and the storing of this one.
    Result<RecordingSession> session = start_session(app, state.stt_jobs, state.translate_jobs, std::move(request));
    if (!session) return session.error();
    state.active_session = std::make_shared<RecordingSession>(std::move(*session));
    return {};
}

Result<RecordingSession> start_session(App& app, JobSender<SpeechEngine> stt_jobs,
                                       JobSender<PackCache> translate_jobs, SessionRequest request) {
    SharedMeetingTranscript meeting;
    std::optional<KeepAwakeGuard> keep_awake;
    if (request.meeting_folder) {
        // The transcript is opened before the microphone, so a folder or disk failure ends the
        // start with nothing captured.
        auto opened = open_meeting_transcript(app.clock(), *request.meeting_folder, request.from, request.to);
        if (!opened) return Error(kMeetingNotStarted, opened.error());
        app.shell().emit("meeting-started", Json(opened->path().native()));
        // What the end of the program would cut off now names the file.
        if (auto state = app.app_state())
            request.unfinished = state->work_to_finish->begin(meeting_loss(opened->path()));
        meeting = std::make_shared<Locked<MeetingTranscript>>(std::move(*opened));
        keep_awake = request_keep_awake(app);
    }

    // A failure from here on releases the guard (the request ends) and the
    // transcript (the file closes, keeping its header).
    CaptureReports reports;
    // The pointer is copied because this callback can run after start_session has returned.
    reports.problem = [app = &app](const std::string& text) {
        app->shell().emit("error", Json("Microphone problem: " + text));
    };
    Result<Capture> capture = start_capture(app, std::move(reports));
    if (!capture) return capture.error();

    // The chunks and the stop signal move to the session thread; the recorder stays in `capture`.
    // `meeting` is null unless a meeting folder was requested.
    SessionContext context{&app,
                           std::move(stt_jobs),
                           std::move(translate_jobs),
                           std::move(capture->chunks),
                           std::move(capture->stop_signal),
                           std::move(request.to),
                           std::move(request.from),
                           request.live,
                           std::move(meeting),
                           capture->sample_rate,
                           std::move(request.stream_place),
                           std::move(request.unfinished)};
    Status started = spawn_detached([context = std::move(context)]() mutable {
        set_current_thread_name("session");
        run_recording_session(std::move(context));
    });
    // Without a thread nothing would read the chunks, and no session exists yet to stop the
    // recorder, so it is stopped here.
    if (!started) {
        capture->recorder.stop();
        return started.error();
    }
    return RecordingSession{std::move(capture->recorder), std::move(keep_awake)};
}

void stop_recording(App& app) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return;
    std::shared_ptr<RecordingSession> session;
    {
        // The lock covers only the taking of the pointer: stopping joins the recorder, which would
        // keep others waiting for the mutex. A second stop finds null and does nothing.
        std::lock_guard lock(state->session_mutex);
        session = std::move(state->active_session);
        state->active_session.reset();
    }
    if (session) release_session(std::move(*session));
}

void release_session(RecordingSession session) {
    session.capture.stop();     // the recorder stops and is joined; the chunk channel closes
    session.keep_awake.reset();  // then the keep-awake request ends
}

void release_ended_session(App& app, const Sender<StopRecorder>& stop_signal) {
    std::shared_ptr<AppState> state = app.app_state();
    if (!state) return;
    std::shared_ptr<RecordingSession> session;
    {
        std::lock_guard lock(state->session_mutex);
        // The signal ties the request to its own session. If session A was stopped and B has
        // started since, A's late call finds no match and B keeps recording.
        if (state->active_session && state->active_session->capture.stops_with(stop_signal))
            session = std::move(state->active_session);
    }
    if (session) release_session(std::move(*session));
}

}  // namespace quorvel
