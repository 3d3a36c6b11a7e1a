// The sample-rate converter over libsoxr. soxr compensates its filter's
// group delay itself (its first output frame lines up with the first input
// frame), so the delay it reports to the caller is 0; what it holds back is
// pushed out by the silent chunks the caller feeds at the end.

#include <soxr.h>

#include <cmath>
#include <string>

#include "audio/sample_rate_converter.hpp"

namespace quorvel {
namespace {

// No audio is recorded outside these rates. Far above, libsoxr crashes (from
// 2 GHz); far below, its filter for a huge upsampling ratio takes seconds to
// set up and the output grows 16,000-fold.
constexpr std::uint32_t kLowestRate = 100;
constexpr std::uint32_t kHighestRate = 1'000'000'000;

class SoxrConverter final : public SampleRateConverter {
public:
    SoxrConverter(soxr_t soxr, std::size_t chunk_frames, double ratio)
        : soxr_(soxr), chunk_frames_(chunk_frames), padded_(chunk_frames, 0.0f),
          scratch_(static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_frames) * ratio)) + 1024) {}
    ~SoxrConverter() override { soxr_delete(soxr_); }
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;

    std::size_t chunk_frames() const override { return chunk_frames_; }
    std::size_t delay() const override { return 0; }

    Result<std::size_t> process(std::span<const float> valid, std::vector<float>& out) override {
        const float* input = valid.data();
        if (valid.size() < chunk_frames_) {
            std::copy(valid.begin(), valid.end(), padded_.begin());
            std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(valid.size()), padded_.end(), 0.0f);
            input = padded_.data();
        }
        std::size_t consumed = 0, written = 0, produced = 0;
        // soxr stops early when the output space is full; go on until the
        // whole chunk is in and nothing more is waiting.
        do {
            std::size_t used = 0;
            if (soxr_error_t error = soxr_process(soxr_, input + consumed, chunk_frames_ - consumed, &used,
                                                  scratch_.data(), scratch_.size(), &produced))
                return Error(error);
            if (used == 0 && produced == 0 && consumed < chunk_frames_) return Error("the resampler stopped taking input");
            consumed += used;
            out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(produced));
            written += produced;
        } while (consumed < chunk_frames_ || produced == scratch_.size());
        return written;
    }

private:
    soxr_t soxr_;
    std::size_t chunk_frames_;
    std::vector<float> padded_;
    std::vector<float> scratch_;
};

}  // namespace

Result<std::unique_ptr<SampleRateConverter>> make_soxr_converter(std::uint32_t input_rate, std::uint32_t output_rate,
                                                                 std::size_t chunk_frames) {
    if (input_rate == 0 || output_rate == 0)
        return Error("Input and output sample rates must both be > 0. Provided input: " + std::to_string(input_rate) +
                     ", provided output: " + std::to_string(output_rate));
    for (std::uint32_t rate : {input_rate, output_rate})
        if (rate < kLowestRate || rate > kHighestRate)
            return Error("unsupported sample rate " + std::to_string(rate) + " Hz");
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
    if (error) {
        if (soxr) soxr_delete(soxr);
        return Error(error);
    }
    double ratio = static_cast<double>(output_rate) / input_rate;
    return std::unique_ptr<SampleRateConverter>(std::make_unique<SoxrConverter>(soxr, chunk_frames, ratio));
}

}  // namespace quorvel
