#pragma once
// The audio host over PulseAudio: the server's default source, read in its
// own sample format, rate and channel map, with a threaded main loop that
// delivers ~20 ms fragments on a thread of its own.

#include <string>

#include "platform/audio_host.hpp"

namespace quorvel {

class PulseAudioHost final : public AudioHost {
public:
    explicit PulseAudioHost(std::string client_name = "Quorvel Translator") : client_name_(std::move(client_name)) {}

    // Connects to the server (never starting one); null when no server can be
    // reached or it has no default source.
    std::unique_ptr<InputDevice> default_input_device() override;

private:
    std::string client_name_;
};

}  // namespace quorvel
