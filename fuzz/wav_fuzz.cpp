// The WAV reader as file transcription uses it: header, samples, mono mix and
// resampling to 16 kHz. Every input either reads or fails with an error value.
#include <cstdint>
#include <cstdlib>

#include "audio/resample.hpp"
#include "audio/wav_reader.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    fuzz::MemoryFile file(data, size);
    auto reader = WavReader::open(file.path());
    if (!reader) return 0;
    const WavLayout layout = reader->layout();
    if (layout.channels == 0 || layout.bytes_per_sample == 0) std::abort();
    auto samples = reader->read_samples();
    if (!samples) return 0;
    if (samples->size() != reader->sample_count()) std::abort();
    const auto mono = mix_to_mono(std::move(*samples), layout.channels);
    if (mono.size() != reader->sample_count() / layout.channels) std::abort();
    // A few kilobytes at a very low rate become millions of samples: right for the
    // program, too slow for a fuzzing run, so such clips stop before the resampler.
    if (layout.sample_rate != 0 && resampled_length(mono.size(), layout.sample_rate) > 1 << 20) return 0;
    auto resampled = resample_to_16k(mono, layout.sample_rate);
    // An empty clip comes back empty at any rate, even 0, where the length formula has no value.
    const double expected = mono.empty() ? 0.0 : resampled_length(mono.size(), layout.sample_rate);
    if (resampled && static_cast<double>(resampled->size()) != expected) std::abort();
    return 0;
}
