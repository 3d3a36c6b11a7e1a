/*
 * Runs one user's audio through the engine's single stream on the calling thread. Chunks gather in
 * a buffer until they fill a step; the step is resampled, sent to the worker and awaited, and its
 * update reaches the listener before the next chunk is taken. The final stop's update takes the
 * same path.
 */
#include "speech/speech_stream.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "audio/resample.hpp"

namespace quorvel {
namespace {

class Stream {
public:
    Stream(StreamRequest& request, StreamListener& listener) : request_(request), listener_(listener) {}

    Status step(std::vector<float> samples) {
        Result<std::vector<float>> resampled = resample_to_16k(samples, request_.sample_rate);
        // Frees the audio at the capture rate before the wait for the engine.
        samples = std::vector<float>();
        if (!resampled) return resampled.error();
        return handle(stream_step_job(request_.stt_jobs, std::move(*resampled), request_.language, waiting_), false);
    }

    Status stop() { return handle(stop_stream_job(request_.stt_jobs, waiting_), true); }

private:
    Status handle(Result<StreamUpdate> update, bool final) {
        if (!update) return update.error();
        if (!request_.language && !update->language.empty()) request_.language = update->language;
        listener_.update(std::move(*update), final, request_.language);
        return {};
    }

    StreamRequest& request_;
    StreamListener& listener_;
    // Captures `this`, so a Stream must stay where it was built.
    const std::function<void(bool)> waiting_ = [this](bool wait) { listener_.engine_wait(wait); };
};

}  // namespace

Status stream_audio(StreamRequest request, StreamListener& listener) {
    const std::function<void(bool)> waiting = [&listener](bool wait) { listener.engine_wait(wait); };
    if (!request.place.is_turn()) {
        // Another recording or dictation holds the stream.
        listener.engine_wait(true);
        request.place.wait();
        listener.engine_wait(false);
    }
    // Ends whatever an earlier user left open (a stream that failed is not stopped); the answer is of no use.
    (void)stop_stream_job(request.stt_jobs, waiting);

    Stream stream(request, listener);
    const std::size_t rate = request.sample_rate;
    const auto step_ms = static_cast<std::size_t>(std::max<std::int64_t>(1, request.step.count()));
    // In samples at the capture rate: 48,000 Hz and 250 ms give 12,000. The minimum of 1 covers a
    // product that rounds down to 0.
    const std::size_t step = std::max<std::size_t>(1, rate * step_ms / 1000);
    std::vector<float> buffer;
    while (std::optional<AudioChunk> chunk = request.chunks.recv()) {
        listener.chunk(*chunk);
        if (buffer.empty()) buffer = std::move(*chunk);
        else buffer.insert(buffer.end(), chunk->begin(), chunk->end());
        if (buffer.size() < step) continue;
        if (Status step = stream.step(std::exchange(buffer, {})); !step) return step;
    }
    request.chunks = Receiver<AudioChunk>();
    listener.audio_ended();

    // At 48,000 Hz a remainder of 4,800 samples is dropped and one of 4,801 is sent.
    if (buffer.size() > rate / 10) {
        if (Status step = stream.step(std::move(buffer)); !step) return step;
    }
    return stream.stop();
}

}  // namespace quorvel
