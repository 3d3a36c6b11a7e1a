#include "speech/speech_stream.hpp"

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
        samples = std::vector<float>();
        if (!resampled) return resampled.error();
        listener_.engine_wait(true);
        return handle(stream_step_job(request_.stt_jobs, std::move(*resampled), request_.language), false);
    }

    Status stop() {
        listener_.engine_wait(true);
        return handle(stop_stream_job(request_.stt_jobs), true);
    }

private:
    Status handle(Result<StreamUpdate> update, bool final) {
        listener_.engine_wait(false);
        if (!update) return update.error();
        if (!request_.language && !update->language.empty()) request_.language = update->language;
        listener_.update(std::move(*update), final, request_.language);
        return {};
    }

    StreamRequest& request_;
    StreamListener& listener_;
};

}  // namespace

Status stream_audio(StreamRequest request, StreamListener& listener) {
    listener.engine_wait(true);
    request.place.wait();
    // Ends whatever an earlier user left open (a stream that failed is not stopped); the answer is of no use.
    (void)stop_stream_job(request.stt_jobs);
    listener.engine_wait(false);

    Stream stream(request, listener);
    const std::size_t rate = request.sample_rate;
    std::vector<float> buffer;
    while (std::optional<AudioChunk> chunk = request.chunks.recv()) {
        listener.chunk(*chunk);
        if (buffer.empty()) buffer = std::move(*chunk);
        else buffer.insert(buffer.end(), chunk->begin(), chunk->end());
        if (buffer.size() < rate) continue;
        if (Status step = stream.step(std::exchange(buffer, {})); !step) return step;
    }
    request.chunks = Receiver<AudioChunk>();
    listener.audio_ended();

    if (buffer.size() > rate / 10) {
        if (Status step = stream.step(std::move(buffer)); !step) return step;
    }
    return stream.stop();
}

}  // namespace quorvel
