#pragma once
// Microphone capture: a "recorder" thread opens the default input device,
// reports its rate (or the failure), and holds the stream until it is told
// to stop. The stream's callback turns every buffer into a mono chunk of
// 32-bit floats at the device's rate and sends it on the chunk channel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "context/app.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "platform/audio_host.hpp"

namespace quorvel {

// Mono samples at the capture rate, nominally in -1.0 … 1.0; may be empty.
using AudioChunk = std::vector<float>;

// A message on a recorder's stop channel.
struct StopRecorder {};

// The stop signal and join handle of a "recorder" thread. Destroying it (or
// assigning over it) stops the recorder and waits until its thread, and with
// it the stream, is gone. Move-only.
class RecorderHandle {
public:
    RecorderHandle(Sender<StopRecorder> stop_signal, std::thread thread);
    RecorderHandle(RecorderHandle&& other) noexcept = default;
    RecorderHandle& operator=(RecorderHandle&& other) noexcept;
    ~RecorderHandle();

    // Stops and joins now; later calls and the destructor do nothing more.
    void stop() noexcept;

    // True while this handle can still stop its recorder through `signal`'s channel.
    bool stops_with(const Sender<StopRecorder>& signal) const { return stop_signal_.same_channel(signal); }

private:
    Sender<StopRecorder> stop_signal_;
    std::optional<std::thread> thread_;
};

// What a recorder tells its owner, from the audio library's thread (`closed`
// from the "recorder" thread). Any may be null.
struct CaptureReports {
    std::function<void(float level)> level;  // the RMS of a buffer, at most once per 50 ms
    std::function<void(const std::string& text)> problem;  // the stream failed while capturing
    std::function<void()> closed;  // stopped: the microphone is closed and no chunk follows
};

struct Capture {
    RecorderHandle recorder;
    std::uint32_t sample_rate = 0;  // Hz
    Receiver<AudioChunk> chunks;
    Sender<StopRecorder> stop_signal;  // a second stop sender, for an owner that stops the recorder from its reader
};

// Starts a "recorder" thread on the default input device and waits for its
// report. On failure nothing of the capture is left: no stream, no thread.
// The recorder sends no events: what it notices goes to `reports`.
Result<Capture> start_capture(App& app, CaptureReports reports = {});

// One device sample as a 32-bit float.
inline float sample_to_f32(float sample) { return sample; }
inline float sample_to_f32(std::int32_t sample) { return static_cast<float>(sample) * 0x1p-31f; }
inline float sample_to_f32(std::int16_t sample) { return static_cast<float>(sample) * 0x1p-15f; }

// Converts a buffer of interleaved samples and averages every complete frame
// of `channels` (at least 1) samples into `mono` (replaced); samples after
// the last complete frame are dropped.
void downmix_to_mono(const SampleBuffer& buffer, unsigned channels, std::vector<float>& mono);

// Root mean square in 32-bit float arithmetic, squares added in order; 0 for no samples.
float rms_level(std::span<const float> samples);

}  // namespace quorvel
