#pragma once
// A reader of RIFF/WAVE files: PCM (8-bit unsigned, 16, 24 and 32-bit
// signed, 24 bits in 4-byte containers) and 32-bit IEEE float, in plain,
// WAVEFORMATEX and WAVEFORMATEXTENSIBLE headers. Samples come out as 32-bit
// floats, integers divided by 2^(bits - 1).
//
// Failures read like the messages users see: "Ill-formed WAVE file: <what>",
// "The wave format of the file is not supported.", "Failed to read enough
// bytes.", or the system's text ("No such file or directory (os error 2)").

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

enum class WavSampleFormat { integer, floating };

struct WavLayout {
    std::uint16_t channels = 0;          // at least 1
    std::uint32_t sample_rate = 0;       // Hz, as the header says (may be 0)
    std::uint16_t bits_per_sample = 0;   // the valid bits of an extensible header when given
    std::uint16_t bytes_per_sample = 0;  // block align ÷ channels
    WavSampleFormat format = WavSampleFormat::integer;
};

class WavReader {
public:
    // Opens the file and reads its header up to the start of the samples.
    static Result<WavReader> open(const std::filesystem::path& path);

    const WavLayout& layout() const { return layout_; }
    // Samples in the data chunk, all channels counted.
    std::uint64_t sample_count() const { return sample_count_; }

    // Reads every sample of the data chunk, in file order, channels interleaved.
    Result<std::vector<float>> read_samples();

private:
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    WavReader(std::unique_ptr<std::FILE, CloseFile> file, WavLayout layout, std::uint64_t sample_count)
        : file_(std::move(file)), layout_(layout), sample_count_(sample_count) {}

    std::unique_ptr<std::FILE, CloseFile> file_;
    WavLayout layout_;
    std::uint64_t sample_count_ = 0;
};

// Averages every frame of `channels` interleaved samples: the sum in channel
// order, from -0.0, divided by the channel count, in 32-bit floats. One channel
// is returned as it is.
std::vector<float> mix_to_mono(std::vector<float> samples, std::uint16_t channels);

}  // namespace quorvel
