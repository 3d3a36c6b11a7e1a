/*
 * Runs microphone capture on its own thread and gives the caller a channel of mono chunks.
 * start_capture makes three channels, for chunks, the start report and the stop signal, then
 * blocks until the recorder has reported. From then on the stream's callback downmixes and sends
 * buffers, while the recorder thread just holds the stream and waits for a stop. RecorderHandle
 * sends that stop and joins the thread.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "common/os_error.hpp"
#include "worker/worker.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoMicrophone =
    "No microphone found. Connect one, or choose it as the input in your desktop's sound settings.";
constexpr const char* kCannotOpen =
    "could not open the microphone. Check that the sound server (PulseAudio or PipeWire) is running.";
constexpr auto kLevelInterval = 50ms;

// What the recorder reports once: the capture rate, or why the microphone could not be opened.
using StartReport = Result<std::uint32_t>;

// What the recorder thread needs, moved into it in one piece. `app` is a plain pointer, so the App
// must outlive the recorder and its stream.
struct CaptureRequest {
    App* app;
    CaptureReports reports;
    Sender<AudioChunk> chunks;
    Clock::time_point last_level;  // when the last level was reported
};

// The data callback: every buffer becomes one mono chunk, and its level goes
// to the owner at most once per 50 ms.
class ChunkForwarder {
public:
    ChunkForwarder(App& app, Sender<AudioChunk> chunks, std::function<void(float)> level, Clock::time_point last_level,
                   unsigned channels)
        : app_(&app), chunks_(std::move(chunks)), level_(std::move(level)), last_level_(last_level), channels_(channels) {}

    void operator()(const SampleBuffer& buffer) {
        try {
            downmix_to_mono(buffer, channels_, mono_);
            if (level_) {
                const Clock::time_point now = app_->clock().now();
                // The interval runs from the last report, not on a fixed grid, and starts when
                // capture was requested. With buffers at 20, 40, 60 ms and so on, levels go out at
                // 60, 120 and 180 ms.
                if (now >= last_level_ && now - last_level_ >= kLevelInterval) {
                    last_level_ = now;
                    level_(rms_level(mono_));
                }
            }
            // Copied rather than moved, so that `mono_` keeps its memory for the next buffer.
            chunks_.send(AudioChunk(mono_.begin(), mono_.end()));  // dropped when the reader is gone
        } catch (...) {
            // Out of memory: this buffer is lost, capture goes on.
        }
    }

private:
    App* app_;
    Sender<AudioChunk> chunks_;
    std::function<void(float)> level_;
    Clock::time_point last_level_;
    std::vector<float> mono_;
    unsigned channels_;
};

// A stream that has already been started, with the rate its samples arrive at.
struct OpenStream {
    std::unique_ptr<InputStream> stream;
    std::uint32_t sample_rate;
};

// Takes the request by value because the chunk sender and the report functions move on into the
// stream's two callbacks.
Result<OpenStream> open_microphone(CaptureRequest request) {
    App& app = *request.app;
    std::unique_ptr<InputDevice> device = app.audio().default_input_device();
    if (!device) return Error(kNoMicrophone);

    Result<InputConfig> config = device->default_input_config();
    if (!config) return Error("could not read the microphone's settings", config.error());
    unsigned channels = std::max<unsigned>(config->channels, 1);

    // Lets through only the formats sample_to_f32 has an overload for; a new one needs both.
    switch (config->format) {
        case SampleFormat::I16:
        case SampleFormat::I32:
        case SampleFormat::F32: break;
        default: return Error("unsupported microphone sample format " + std::string(sample_format_name(config->format)));
    }

    DataCallback data = ChunkForwarder(app, std::move(request.chunks), std::move(request.reports.level),
                                       request.last_level, channels);
    // Whatever the owner's function throws is swallowed here, so it cannot pass into the audio
    // library.
    StreamErrorCallback on_error = [problem = std::move(request.reports.problem)](const std::string& text) {
        if (!problem) return;
        try {
            problem(text);
        } catch (...) {
        }
    };

    auto stream = device->build_input_stream(*config, std::move(data), std::move(on_error));
    if (!stream) return Error(kCannotOpen, stream.error());
    if (Status started = (*stream)->start(); !started) {
        stream->reset();
        return Error("could not start the microphone", started.error());
    }
    // The device object is destroyed on return while the stream lives on, so a stream must work
    // without its InputDevice.
    return OpenStream{std::move(*stream), config->sample_rate};
}

// The "recorder" thread: open, report, hold the stream until told to stop.
void run_recorder(CaptureRequest request, Sender<StartReport> report, Receiver<StopRecorder> stop) {
    // An exception leaving a thread's function would end the whole program through std::terminate.
    try {
        set_current_thread_name("recorder");
        // Taken out first, since the request is moved away on the next line. It is not called when
        // opening fails.
        std::function<void()> closed = std::move(request.reports.closed);
        Result<OpenStream> opened = open_microphone(std::move(request));
        if (!opened) {
            report.send(opened.error());
            return;
        }
        std::unique_ptr<InputStream> stream = std::move(opened->stream);
        report.send(opened->sample_rate);
        report.reset();
        stop.recv();  // a stop message, or every stop sender gone
        // The stream must go before `closed` is called: the owner is promised that no chunk
        // follows.
        stream.reset();
        if (closed) closed();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recorder thread failed: %s\n", e.what());
    } catch (...) {
        std::fputs("recorder thread failed\n", stderr);
    }
}

}  // namespace

RecorderHandle::RecorderHandle(Sender<StopRecorder> stop_signal, std::thread thread)
    : stop_signal_(std::move(stop_signal)), thread_(std::move(thread)) {}

// Blocks until the recorder held so far has ended, and only then takes the other one. A moved-from
// optional still holds a value, here an empty thread, so `other.thread_` is reset explicitly.
RecorderHandle& RecorderHandle::operator=(RecorderHandle&& other) noexcept {
    if (this != &other) {
        stop();
        stop_signal_ = std::move(other.stop_signal_);
        thread_ = std::move(other.thread_);
        other.thread_.reset();
    }
    return *this;
}

RecorderHandle::~RecorderHandle() { stop(); }

void RecorderHandle::stop() noexcept {
    stop_signal_.send(StopRecorder{});  // refused when the recorder has already ended
    if (thread_) {
        try {
            // Joining from the recorder's own thread would wait for itself, so there it is
            // detached and left to run out.
            if (thread_->get_id() == std::this_thread::get_id()) thread_->detach();
            else if (thread_->joinable()) thread_->join();
        } catch (const std::system_error&) {
            // Destroying a joinable std::thread calls std::terminate, so after a failed join it
            // must be detached before the reset below.
            if (thread_->joinable()) thread_->detach();
        }
        thread_.reset();
    }
    stop_signal_.reset();
}

Result<Capture> start_capture(App& app, CaptureReports reports) {
    auto [chunk_sender, chunk_receiver] = make_channel<AudioChunk>();
    auto [report_sender, report_receiver] = make_channel<StartReport>();
    auto [stop_sender, stop_receiver] = make_channel<StopRecorder>();
    CaptureRequest request{&app, std::move(reports), std::move(chunk_sender), app.clock().now()};

    std::thread thread;
    try {
        thread = std::thread(run_recorder, std::move(request), std::move(report_sender), std::move(stop_receiver));
    } catch (const std::system_error& e) {
        return Error(os_error_text(e.code().value()));
    }

    // Nothing arrives when the recorder ends without reporting, for example after an exception,
    // because its sender is then gone.
    std::optional<StartReport> report = report_receiver.recv();
    if (!report || !report->ok()) {
        // The recorder has sent its failure (or crashed) and is ending without waiting for a stop.
        thread.join();
        return report ? report->error() : Error("the recorder thread stopped");
    }
    // Copied before the handle takes the original. While this copy exists, dropping the handle's
    // sender alone does not wake the recorder; the message sent by stop() does.
    Sender<StopRecorder> second_stop = stop_sender;
    return Capture{RecorderHandle(std::move(stop_sender), std::move(thread)), report->value(),
                   std::move(chunk_receiver), std::move(second_stop)};
}

void downmix_to_mono(const SampleBuffer& buffer, unsigned channels, std::vector<float>& mono) {
    const unsigned c = std::max(channels, 1u);
    const float divisor = static_cast<float>(c);
    mono.clear();
    std::visit(
        [&](auto samples) {
            mono.reserve(samples.size() / c);
            float sum = 0.0f;
            unsigned in_frame = 0;
            for (auto sample : samples) {
                sum += sample_to_f32(sample);
                // With two channels, 0.2, 0.4, 0.6, 0.8, 1.0 gives the means 0.3 and 0.7; the
                // fifth sample never fills a frame.
                if (++in_frame == c) {
                    mono.push_back(sum / divisor);
                    sum = 0.0f;
                    in_frame = 0;
                }
            }
        },
        buffer);
}

float rms_level(std::span<const float> samples) {
    // Without this, no samples would mean 0 / 0, which is NaN. For 0.6 and -0.8 the result is the
    // root of (0.36 + 0.64) / 2, about 0.707.
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace quorvel
