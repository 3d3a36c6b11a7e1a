/*
 * Converts a whole clip to the speech rate with an output length fixed beforehand. resample_to_16k
 * works out that length, checks it against memory and makes the converter; resample_clip then
 * feeds the chunks, flushes and trims. Running out of memory on the way comes back as an ordinary
 * error.
 */
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "audio/memory_limit.hpp"

namespace quorvel {

double resampled_length(std::size_t n, std::uint32_t rate) {
    // 1,000 samples at 44,100 Hz give 362.81, so 363. It stays a double until the memory check has
    // passed.
    return std::ceil((static_cast<double>(kSpeechRate) / static_cast<double>(rate)) * static_cast<double>(n));
}

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
    try {
        if (samples.empty() || rate == kSpeechRate) return std::vector<float>(samples.begin(), samples.end());
        // Made before the length is worked out, so a rate of 0 fails here and never reaches the
        // division.
        auto converter = make_soxr_converter(rate, kSpeechRate, kResampleChunkFrames);
        if (!converter) return converter.error();
        double expected = resampled_length(samples.size(), rate);
        if (Status fits = check_fits_in_memory(expected); !fits) return fits.error();
        return resample_clip(**converter, samples, static_cast<std::size_t>(expected));
    } catch (const std::bad_alloc&) {
        return too_large_for_memory();
    } catch (const std::length_error&) {
        return too_large_for_memory();
    }
}

Result<std::vector<float>> resample_clip(SampleRateConverter& converter, std::span<const float> samples,
                                         std::size_t expected) {
    // A converter that keeps swallowing silence without a frame coming out is broken.
    constexpr int kMostSilentFlushes = 1 << 16;
    const std::size_t chunk = converter.chunk_frames();
    std::size_t to_trim = converter.delay();

    std::vector<float> out;
    const double ratio = static_cast<double>(expected) / static_cast<double>(std::max<std::size_t>(samples.size(), 1));
    // Room for the delay and one chunk's overshoot too.
    out.reserve(expected + to_trim + static_cast<std::size_t>(std::ceil(static_cast<double>(chunk) * ratio)) + 1);

    auto process = [&](std::span<const float> valid) -> Result<std::size_t> {
        auto written = converter.process(valid, out);
        // With a delay of 100 and 80 frames a call, the first call trims nothing and the second
        // cuts 160 to 60. Zeroing `to_trim` also lowers the flush loop's bound to `expected`.
        if (written && to_trim > 0 && out.size() > to_trim) {
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(to_trim));
            to_trim = 0;
        }
        return written;
    };

    std::size_t remaining = samples.size();
    std::size_t position = 0;
    // A last full chunk is left to the branch below.
    while (remaining > chunk) {
        if (auto done = process(samples.subspan(position, chunk)); !done) return done.error();
        position += chunk;
        remaining -= chunk;
    }
    if (remaining > 0) {
        if (auto done = process(samples.subspan(position, remaining)); !done) return done.error();
    }
    int silent = 0;
    while (out.size() < expected + to_trim) {
        auto done = process({});
        if (!done) return done.error();
        silent = *done == 0 ? silent + 1 : 0;
        if (silent > kMostSilentFlushes) return Error("the resampler produced no output");
    }
    // At least `expected` frames are there by now, so this only cuts.
    out.resize(expected);
    return out;
}

}  // namespace quorvel
