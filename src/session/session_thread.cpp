#include "session/session_thread.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "audio/resample.hpp"
#include "session/streaming.hpp"
#include "session/transcript_step.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The hold-to-talk branch: up to 30 seconds, one transcription at the end.
Status run_hold(SessionContext& context) {
    App& app = *context.app;
    const std::size_t cap = static_cast<std::size_t>(context.sample_rate) * 30;
    std::vector<float> clip;
    LevelMeter meter(app);
    while (std::optional<AudioChunk> chunk = context.chunks.recv()) {
        meter.meter(*chunk);
        if (clip.size() >= cap) continue;  // past the limit: metered and dropped
        const std::size_t take = std::min(cap - clip.size(), chunk->size());
        clip.insert(clip.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(take));
        if (take > 0 && clip.size() == cap) {
            emit_notice(app, kThirtySecondLimit);
            context.stop_signal.send(StopRecorder{});  // refused when the recorder has ended already
        }
    }
    context.chunks = Receiver<AudioChunk>();
    emit_level(app, 0.0f);

    Result<std::vector<float>> resampled = resample_to_16k(clip, context.sample_rate);
    clip = std::vector<float>();
    if (!resampled) return resampled.error();
    if (resampled->size() < kShortestClip) {
        emit_notice(app, kHoldTheButton);
        return {};
    }
    if (resampled->size() > kMaxUtteranceSamples) resampled->resize(kMaxUtteranceSamples);

    Result<Transcript> transcript = transcribe_clip(context.stt_jobs, std::move(*resampled), context.from);
    if (!transcript) return transcript.error();
    finish_transcript(app, context.translate_jobs, std::move(*transcript), context.from, context.to);
    return {};
}

Status run_branch(SessionContext& context) {
    try {
        if (!context.live && !context.meeting) return run_hold(context);
        return run_streaming(context);
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    } catch (const std::exception& e) {
        return Error(std::string("the recording failed: ") + e.what());
    }
}

}  // namespace

void LevelMeter::meter(std::span<const float> chunk) {
    const auto now = app_->clock().now();
    if (now < last_ || now - last_ < 50ms) return;  // an elapsed time that cannot be measured counts as zero
    last_ = now;
    emit_level(*app_, rms_level(chunk));
}

void run_recording_session(SessionContext context) {
    App& app = *context.app;
    Status outcome = run_branch(context);

    // The audio is not needed any more: a session that failed stops taking chunks now.
    context.chunks = Receiver<AudioChunk>();
    if (!outcome) emit_error(app, outcome.error().text());
    emit_level(app, 0.0f);
    try {
        release_ended_session(app, context.stop_signal);
    } catch (...) {
    }
    // Everything of the recording is let go before "session-ended": the job
    // senders, the stop sender and this session's share of the meeting file.
    {
        SessionContext released = std::move(context);
    }
    app.shell().emit("session-ended", Json(nullptr));
}

}  // namespace quorvel
