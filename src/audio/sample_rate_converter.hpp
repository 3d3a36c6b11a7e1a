#pragma once
// A synchronous (fixed-ratio) sample-rate converter for one mono clip, fed in
// chunks of a fixed number of input frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

class SampleRateConverter {
public:
    virtual ~SampleRateConverter() = default;

    // Input frames per processing call.
    virtual std::size_t chunk_frames() const = 0;
    // How many output frames the output lags its input.
    virtual std::size_t delay() const = 0;
    // Processes one chunk: `valid` (at most chunk_frames() frames) followed by
    // zeros up to chunk_frames(); appends the frames produced to `out` and
    // returns their count.
    virtual Result<std::size_t> process(std::span<const float> valid, std::vector<float>& out) = 0;
};

// The FFT-based converter of libsoxr, linear phase. An input rate of 0 fails
// with "Input and output sample rates must both be > 0. Provided input: 0,
// provided output: 16000"; rates below 100 Hz or above 1 GHz with
// "unsupported sample rate <rate> Hz".
Result<std::unique_ptr<SampleRateConverter>> make_soxr_converter(std::uint32_t input_rate, std::uint32_t output_rate,
                                                                 std::size_t chunk_frames);

}  // namespace quorvel
