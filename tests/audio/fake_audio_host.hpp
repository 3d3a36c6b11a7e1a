#pragma once
// A scriptable audio host: the test chooses what the device reports and which
// step fails, and plays the capture thread by delivering buffers itself.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/audio_host.hpp"

namespace quorvel::testing {

class FakeAudioHost final : public AudioHost {
public:
    // What the device does; set before start_capture.
    bool has_device = true;
    bool throw_on_open = false;  // the host crashes the recorder thread
    InputConfig config{2, 48'000, SampleFormat::F32};
    std::optional<std::string> config_error, build_error, start_error;

    std::unique_ptr<InputDevice> default_input_device() override {
        {
            std::unique_lock lock(mutex_);
            ++openings_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        if (throw_on_open) throw std::runtime_error("host exploded");
        if (!has_device) return nullptr;
        return std::make_unique<Device>(*this);
    }

    // Plays the capture thread: hands `buffer` to the running stream's data
    // callback. False when no started stream exists.
    bool deliver(const SampleBuffer& buffer) {
        std::lock_guard lock(mutex_);
        if (!stream_ || !stream_->started) return false;
        stream_->data(buffer);
        return true;
    }
    bool fail_stream(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!stream_) return false;
        stream_->error(text);
        return true;
    }

    // Holds every opening of the microphone until let_open, as a slow audio server would.
    void hold_open() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void let_open() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until `count` openings have begun (a hang guard bounds it).
    bool wait_openings(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return openings_ >= count; });
    }

    int streams_alive() const {
        std::lock_guard lock(mutex_);
        return alive_;
    }
    int streams_built() const {
        std::lock_guard lock(mutex_);
        return built_;
    }
    std::optional<InputConfig> built_with() const {
        std::lock_guard lock(mutex_);
        return built_with_;
    }

private:
    struct Stream final : InputStream {
        Stream(FakeAudioHost& host, DataCallback d, StreamErrorCallback e)
            : host(host), data(std::move(d)), error(std::move(e)) {}
        ~Stream() override {
            std::lock_guard lock(host.mutex_);
            --host.alive_;
            if (host.stream_ == this) host.stream_ = nullptr;
        }
        Status start() override {
            std::lock_guard lock(host.mutex_);
            if (host.start_error) return Error(*host.start_error);
            started = true;
            return {};
        }
        FakeAudioHost& host;
        DataCallback data;
        StreamErrorCallback error;
        bool started = false;
    };

    struct Device final : InputDevice {
        explicit Device(FakeAudioHost& host) : host(host) {}
        Result<InputConfig> default_input_config() override {
            if (host.config_error) return Error(*host.config_error);
            return host.config;
        }
        Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                                StreamErrorCallback error) override {
            std::lock_guard lock(host.mutex_);
            host.built_with_ = config;
            if (host.build_error) return Error(*host.build_error);
            auto stream = std::make_unique<Stream>(host, std::move(data), std::move(error));
            host.stream_ = stream.get();
            ++host.alive_;
            ++host.built_;
            return std::unique_ptr<InputStream>(std::move(stream));
        }
        FakeAudioHost& host;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int openings_ = 0;
    Stream* stream_ = nullptr;
    int alive_ = 0;
    int built_ = 0;
    std::optional<InputConfig> built_with_;
};

}  // namespace quorvel::testing
