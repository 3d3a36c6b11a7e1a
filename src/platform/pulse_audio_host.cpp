/*
 * Opens a PulseAudio connection, finds the server's default source and turns it into a capture
 * stream whose samples reach the caller through callbacks. The host makes a connection and hands
 * it to a device, and the device shares it with each stream it builds, so the loop's thread runs
 * until the last of them is gone. Requests follow one pattern: take the loop's lock, start an
 * operation, sleep until a callback signals, then read what the callback stored. Streams are built
 * corked, so samples flow only after start(). Asking the device for its default config before
 * building a stream lets the stream reuse the source's channel map.
 */
#include "platform/pulse_audio_host.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvel {
namespace {

// Holds the threaded main loop's lock for a scope.
class LoopLock {
public:
    // The scope must end before the loop is stopped: pa_threaded_mainloop_stop joins a thread that
    // needs this lock to finish.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One connection to the server: a threaded main loop (the capture thread)
// and a context. Every use of the context holds the loop's lock.
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Also cleans up after an open() that gave up halfway, hence the checks for a missing loop or
    // context. It must not run on the loop's own thread, because stopping the loop joins that
    // thread.
    ~Connection() {
        if (!loop_) return;
        if (context_) {
            LoopLock lock(loop_);
            // Cleared first, so that the disconnect below does not call on_state. The inner scope
            // then releases the lock before the loop is stopped.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_stop(loop_);  // joins the loop's thread
        pa_threaded_mainloop_free(loop_);
    }

    // Null when the server cannot be reached.
    static std::shared_ptr<Connection> open(const std::string& client_name) {
        // Each early return below drops this pointer, and the destructor frees whatever had been
        // made by then.
        std::shared_ptr<Connection> connection(new Connection());
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_) return nullptr;
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
        if (!connection->context_) return nullptr;
        pa_context_set_state_callback(connection->context_, &Connection::on_state, connection->loop_);
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
        if (pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;

        // Declared after `connection`, so on a failed return the lock is released before the
        // destructor stops and frees the loop.
        LoopLock lock(connection->loop_);
        for (;;) {
            // The state is read with the lock held, so a change cannot slip in between this check
            // and the wait, which gives up the lock only while it sleeps. A wake-up for another
            // reason just goes round the loop again.
            pa_context_state_t state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) return connection;
            if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;
            pa_threaded_mainloop_wait(connection->loop_);
        }
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The error number belongs to the context and later calls can change it, so read it under the
    // same lock as the call that failed.
    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

    // Waits, with the lock held, until `op` has finished; false when it did
    // not complete (the connection failed). Releases `op`.
    bool wait(pa_operation* op) {
        // PulseAudio returns a null operation when a request fails at once; accepting it here lets
        // callers pass a request's result straight in.
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        // Read before the reference is released, since `op` may not exist afterwards. A cancelled
        // operation ends the loop above too, but gives false.
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

private:
    Connection() = default;
    static void on_state(pa_context*, void* loop) {
        // Wakes the waiting threads, which check the state themselves; 0 means that the loop does
        // not pause until a waiter accepts the signal.
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// How a server format is reported; nullopt for one this client does not know.
std::optional<SampleFormat> format_of(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_ALAW: return SampleFormat::ALaw;
        case PA_SAMPLE_ULAW: return SampleFormat::ULaw;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
        default: return std::nullopt;
    }
}

// A capture stream whose address is registered with PulseAudio as callback data, so it must stay
// at one place while the callbacks are set. The data and error callbacks run inside PulseAudio's
// callbacks with the loop's lock held; a slow one holds up everything else on the connection.
class PulseInputStream final : public InputStream {
public:
    PulseInputStream(std::shared_ptr<Connection> connection, SampleFormat format, DataCallback data,
                     StreamErrorCallback error)
        : connection_(std::move(connection)), format_(format), data_(std::move(data)), error_(std::move(error)) {}

    ~PulseInputStream() override {
        if (stream_) {
            LoopLock lock(connection_->loop());
            // With the lock held no callback is running, and once both are cleared none can reach
            // this object again. The disconnect is therefore not reported as an error either.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        // Ends the main loop's thread (this stream holds the last share of
        // the connection); the callbacks are destroyed after that.
        connection_.reset();
    }

    // Creates the stream and connects it, corked, to `source`. The caller holds the lock.
    Status connect(const std::string& source, const pa_sample_spec& source_format, const pa_channel_map& map) {
        stream_ = pa_stream_new(connection_->context(), "Quorvel Translator capture", &source_format, &map);
        if (!stream_) return Error(connection_->last_error());
        // Set before connecting, so that the state changes the loop below waits for already signal
        // it.
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1 everywhere: the server's default
        // 20,000 µs of audio in bytes: at 48,000 Hz with two 16-bit channels that is 960 frames of
        // 4 bytes, 3,840 bytes. With PA_STREAM_ADJUST_LATENCY the server also tunes the source's
        // latency towards this size.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &source_format));
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return Error(connection_->last_error());
        for (;;) {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return Error(connection_->last_error());
            pa_threaded_mainloop_wait(connection_->loop());
        }
        // From here on a bad state goes to the error callback; before this, the failure is
        // connect()'s return value, so it is not reported twice.
        connected_ = true;
        return {};
    }

    Status start() override {
        LoopLock lock(connection_->loop());
        // It can live on the stack because wait() returns only once the operation has ended, after
        // which on_success is not called.
        Outcome outcome{connection_->loop()};
        // A finished operation only means that the server answered; `success` holds the answer and
        // stays 0 if the operation was cancelled.
        if (!connection_->wait(pa_stream_cork(stream_, 0, &PulseInputStream::on_success, &outcome)) || !outcome.success)
            return Error(connection_->last_error());
        return {};
    }

private:
    struct Outcome {
        pa_threaded_mainloop* loop;
        int success = 0;
    };

    static void on_success(pa_stream*, int success, void* userdata) {
        auto* outcome = static_cast<Outcome*>(userdata);
        outcome->success = success;
        pa_threaded_mainloop_signal(outcome->loop, 0);
    }

    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        if (self->connected_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->fail(self->connection_->last_error());
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        // Drains all that is buffered, as one call may stand for several fragments. Peeking
        // returns the same fragment until it is dropped.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                self->fail(self->connection_->last_error());
                return;
            }
            // Zero bytes means an empty buffer, which must not be dropped. A hole has a size but
            // no data: it is dropped without being delivered, so the samples on either side of it
            // follow each other directly.
            if (bytes == 0) return;
            if (data) self->deliver(data, bytes);  // a null pointer marks a hole in the stream
            pa_stream_drop(stream);
        }
    }

    void deliver(const void* data, std::size_t bytes) {
        // The default case is F32, since build_input_stream refuses the other formats. The samples
        // lie in the server's fragment or in `aligned_`, and on_read drops the fragment as soon as
        // this returns.
        switch (format_) {
            case SampleFormat::I16: data_(view<std::int16_t>(data, bytes)); break;
            case SampleFormat::I32: data_(view<std::int32_t>(data, bytes)); break;
            default: data_(view<float>(data, bytes)); break;
        }
    }

    // The fragment as samples; copied when the server's memory is not aligned for T.
    template <class T>
    SampleBuffer view(const void* data, std::size_t bytes) {
        std::size_t count = bytes / sizeof(T);
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0)
            return std::span<const T>(static_cast<const T*>(data), count);
        // Rounds up to whole floats: three 16-bit samples are 6 bytes, (6 + 3) / 4 gives 2 floats,
        // 8 bytes. A float vector's storage is aligned well enough for all three sample types.
        aligned_.resize((count * sizeof(T) + sizeof(float) - 1) / sizeof(float));
        std::memcpy(aligned_.data(), data, count * sizeof(T));
        return std::span<const T>(reinterpret_cast<const T*>(aligned_.data()), count);
    }

    void fail(const std::string& text) {
        // One breakdown can show up both as a failed peek and as a state change; only the first is
        // passed on.
        if (failed_) return;
        failed_ = true;
        if (error_) error_(text);
    }

    std::shared_ptr<Connection> connection_;
    SampleFormat format_;
    DataCallback data_;
    StreamErrorCallback error_;
    pa_stream* stream_ = nullptr;
    bool connected_ = false;
    bool failed_ = false;
    // Reused from fragment to fragment, so each unaligned one overwrites the last.
    std::vector<float> aligned_;
};

class PulseInputDevice final : public InputDevice {
public:
    PulseInputDevice(std::shared_ptr<Connection> connection, std::string source)
        : connection_(std::move(connection)), source_(std::move(source)) {}

    Result<InputConfig> default_input_config() override {
        LoopLock lock(connection_->loop());
        struct Query {
            pa_threaded_mainloop* loop;
            std::optional<pa_sample_spec> source_format;
            pa_channel_map map{};
        } query{connection_->loop(), std::nullopt};
        auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // PulseAudio calls this once with the source and again with a nonzero `eol` to close
            // the list, or only with the latter on failure. `info` is valid just for the call, so
            // its values are copied.
            if (eol == 0 && info) {
                q->source_format = info->sample_spec;
                q->map = info->channel_map;
            }
            pa_threaded_mainloop_signal(q->loop, 0);
        };
        pa_operation* op = pa_context_get_source_info_by_name(connection_->context(), source_.c_str(), on_info, &query);
        if (!connection_->wait(op) || !query.source_format) return Error(connection_->last_error());
        auto format = format_of(query.source_format->format);
        if (!format) return Error("the source reports an unknown sample format");
        // Kept for build_input_stream; until then the map has zero channels, which leads there to
        // the default map.
        map_ = query.map;
        return InputConfig{query.source_format->channels, query.source_format->rate, *format};
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                            StreamErrorCallback error) override {
        pa_sample_spec source_format{};
        switch (config.format) {
            case SampleFormat::I16: source_format.format = PA_SAMPLE_S16NE; break;
            case SampleFormat::I32: source_format.format = PA_SAMPLE_S32NE; break;
            case SampleFormat::F32: source_format.format = PA_SAMPLE_FLOAT32NE; break;
            default: return Error("cannot capture " + std::string(sample_format_name(config.format)) + " samples");
        }
        source_format.rate = config.sample_rate;
        source_format.channels = static_cast<std::uint8_t>(config.channels);
        // The full count is compared because the cast above keeps only 8 bits: 258 channels would
        // become 2 and pass the validity check.
        if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&source_format)) return Error("invalid sample format");
        // The source's own channel map keeps its channels as they are; otherwise the default one.
        pa_channel_map map = map_;
        // For example, a stereo source opened with one channel cannot use its own two-channel map
        // and gets the default mono one.
        if (map.channels != config.channels && !pa_channel_map_init_extend(&map, source_format.channels, PA_CHANNEL_MAP_DEFAULT))
            return Error("invalid channel count");

        auto stream = std::make_unique<PulseInputStream>(connection_, config.format, std::move(data), std::move(error));
        // The lambda limits the lock to connecting, so a stream that failed is destroyed after the
        // lock is released.
        Status connected = [&] {
            LoopLock lock(connection_->loop());
            return stream->connect(source_, source_format, map);
        }();
        if (!connected) return connected.error();
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::shared_ptr<Connection> connection_;
    std::string source_;
    pa_channel_map map_{};
};

}  // namespace

// Each call opens a connection, with a loop thread, of its own; on failure it is closed again
// before null is returned.
std::unique_ptr<InputDevice> PulseAudioHost::default_input_device() {
    auto connection = Connection::open(client_name_);
    if (!connection) return nullptr;
    struct Query {
        pa_threaded_mainloop* loop;
        std::string source;
    } query{connection->loop(), {}};
    {
        LoopLock lock(connection->loop());
        auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // The name belongs to the library and is valid only during this call, so it is copied;
            // it stays empty when the server names no source.
            if (info && info->default_source_name) q->source = info->default_source_name;
            pa_threaded_mainloop_signal(q->loop, 0);
        };
        if (!connection->wait(pa_context_get_server_info(connection->context(), on_info, &query))) return nullptr;
    }
    if (query.source.empty()) return nullptr;
    return std::make_unique<PulseInputDevice>(std::move(connection), std::move(query.source));
}

}  // namespace quorvel
