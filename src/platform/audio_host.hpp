#pragma once
// What the core needs of the sound system: the default input device, its
// native configuration, and an input stream that delivers buffers of
// interleaved samples on a capture thread of the host's own.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/unique_function.hpp"

namespace quorvel {

// Sample formats a device can report. Only I16, I32 and F32 can be captured.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, ALaw, ULaw };

constexpr std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::ALaw: return "ALaw";
        case SampleFormat::ULaw: return "ULaw";
    }
    return "unknown";
}

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;  // Hz
    SampleFormat format = SampleFormat::F32;
};

// One buffer of interleaved samples, of the type the stream was built for.
using SampleBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>, std::span<const float>>;

// Both run on the host's capture thread and must not block. The stream owns
// them and whatever they capture.
using DataCallback = UniqueFunction<void(const SampleBuffer&)>;
using StreamErrorCallback = UniqueFunction<void(const std::string&)>;

// A built input stream. Destroying it stops capture, ends the host's capture
// thread and destroys both callbacks before it returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status start() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual Result<InputConfig> default_input_config() = 0;
    // Builds a stream of `config` (its format must be I16, I32 or F32); it
    // delivers nothing until started.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                                    StreamErrorCallback error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The default input device; null when the system has none.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace quorvel
