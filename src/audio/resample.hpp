#pragma once
// Resampling a whole mono clip to the 16 kHz the speech engine works on.
// Every call is self-contained: a new converter per call, nothing carried
// over, so consecutive chunks of a stream are converted as separate clips.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/sample_rate_converter.hpp"
#include "common/error.hpp"

namespace quorvel {

inline constexpr std::uint32_t kSpeechRate = 16'000;
inline constexpr std::size_t kResampleChunkFrames = 1'024;

// ⌈(16,000 ÷ rate) × n⌉, quotient and product in double precision.
double resampled_length(std::size_t n, std::uint32_t rate);

// `samples` at `rate` Hz as 16 kHz samples, exactly resampled_length() of
// them. An empty clip (any rate) and a 16 kHz clip come back as copies; rate
// 0 fails with the converter's creation message.
Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// Feeds `samples` through `converter` in chunks, flushes it with silence,
// removes its reported delay once and cuts the output to `expected` frames.
Result<std::vector<float>> resample_clip(SampleRateConverter& converter, std::span<const float> samples,
                                         std::size_t expected);

}  // namespace quorvel
