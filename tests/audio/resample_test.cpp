/*
 * Checks the conversion of audio clips to 16 kHz on two levels. Tests that call resample_to_16k
 * run the whole conversion and judge what comes out: lengths, exact copies, error texts, and the
 * frequency, level and onset of tones. Tests that call resample_clip hand it a ShiftingConverter,
 * whose output is predictable sample by sample, so chunk sizes, delay removal and the final cut
 * can be compared exactly. The two tables repeat one check over many input rates.
 */
#include "audio/resample.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <ostream>

#include "audio/memory_limit.hpp"

namespace quorvel::testing {
namespace {

constexpr double kPi = std::numbers::pi;

// The values follow a sine with peak 0.5 and a period of about 628 samples, starting at 0. Its
// callers look at lengths and error texts, so the shape does not matter to them.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) * 0.5);
    return v;
}

// ---- lengths ----

struct LengthCase {
    std::uint32_t rate;
    std::size_t in;
    // Equals in × 16,000 / rate, rounded up: 1,000 samples at 48,000 Hz give 333.33, so 334.
    std::size_t out;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.in << " samples at " << c.rate << " Hz"; }

class LengthTable : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthTable, OutputHasExactlyTheExpectedLength) {
    const LengthCase& c = GetParam();
    auto out = resample_to_16k(ramp(c.in), c.rate);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->size(), c.out);
    // Compared without tolerance, so resampled_length must already have rounded up to a whole
    // sample; the bare quotient would fail.
    EXPECT_EQ(resampled_length(c.in, c.rate), static_cast<double>(c.out));
}

// 1,024 and 1,025 samples at 48,000 Hz come to 341.33 and 341.67, so both round up to 342. The
// rates 100 and 1,000,000,000 must still convert; their neighbours 99 and 1,000,000,001 are
// refused in a test below.
INSTANTIATE_TEST_SUITE_P(Resample, LengthTable,
                         ::testing::Values(LengthCase{48'000, 48'000, 16'000}, LengthCase{48'000, 1'000, 334},
                                           LengthCase{48'000, 1, 1}, LengthCase{44'100, 44'100, 16'000},
                                           LengthCase{44'100, 1'000, 363}, LengthCase{8'000, 1, 2},
                                           LengthCase{8'000, 8'000, 16'000}, LengthCase{11'025, 1'000, 1'452},
                                           LengthCase{48'000, 1'024, 342}, LengthCase{48'000, 1'025, 342},
                                           LengthCase{44'100, 1'024, 372}, LengthCase{44'100, 1'025, 372},
                                           LengthCase{96'000, 3'000'000, 500'000}, LengthCase{22'050, 220'501, 160'001},
                                           LengthCase{32'000, 7, 4}, LengthCase{37'800, 37'799, 16'000},
                                           LengthCase{12'345, 12'345, 16'000}, LengthCase{100, 3, 480},
                                           LengthCase{1'000'000'000, 100'000, 2}));

TEST(Resample, EmptyInputIsEmptyForEveryRate) {
    // Rates 0, 1 and 4,000,000,000 are errors once there are samples, so the empty case has to be
    // settled before the rate is judged.
    for (std::uint32_t rate : {0u, 1u, 8'000u, 16'000u, 48'000u, 4'000'000'000u}) {
        auto out = resample_to_16k({}, rate);
        ASSERT_TRUE(out) << rate;
        EXPECT_TRUE(out->empty());
    }
}

TEST(Resample, SixteenKilohertzIsAnExactCopy) {
    std::vector<float> in{0.1f, -0.2f, 3.0f, std::nanf("")};
    auto out = resample_to_16k(in, 16'000);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), in.size());
    // Compares bytes because a NaN never equals itself. The 3.0 also shows that nothing is clamped
    // on this path.
    EXPECT_EQ(std::memcmp(out->data(), in.data(), in.size() * sizeof(float)), 0);
}

TEST(Resample, RateZeroFailsWithTheConvertersMessage) {
    auto out = resample_to_16k(ramp(10), 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "Input and output sample rates must both be > 0. Provided input: 0, provided output: 16000");
}

TEST(Resample, AbsurdRatesAndSizesFailInsteadOfCrashing) {
    // 99 and 1,000,000,001 lie just outside the accepted range. Rate 0 is missing here because it
    // has a message of its own.
    for (std::uint32_t rate : {1u, 99u, 1'000'000'001u, 4'000'000'000u}) {
        auto out = resample_to_16k(ramp(10), rate);
        ASSERT_FALSE(out) << rate;
        EXPECT_EQ(out.error().text(), "unsupported sample rate " + std::to_string(rate) + " Hz");
    }
}

TEST(Resample, ClipsBeyondTheMachinesMemoryAreRefusedUpFront) {
    EXPECT_TRUE(check_fits_in_memory(16'000.0 * 3'600));  // an hour
    Status petabyte = check_fits_in_memory(0.25e15);
    ASSERT_FALSE(petabyte);
    EXPECT_EQ(petabyte.error().text(), "the audio is too large to hold in memory");
    // A NaN compares false with everything, so the check must be phrased to refuse it rather than
    // let it slip past a "too large" comparison.
    EXPECT_FALSE(check_fits_in_memory(std::nan("")));
}

// ---- what comes out: a tone keeps its frequency, level and onset ----

struct ToneCase {
    std::uint32_t rate;
};
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class ToneTable : public ::testing::TestWithParam<ToneCase> {};

// Power of `x` at `frequency` (16 kHz samples), by correlation.
double power_at(std::span<const float> x, double frequency) {
    // Correlating with both cosine and sine makes the result independent of the tone's phase. Over
    // whole cycles a tone of amplitude A gives A² / 4, so 0.0625 for 0.5. `x` must not be empty,
    // or the division is 0 / 0.
    double re = 0, im = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double phase = 2 * kPi * frequency * static_cast<double>(i) / 16'000.0;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return (re * re + im * im) / (static_cast<double>(x.size()) * static_cast<double>(x.size()));
}

TEST_P(ToneTable, ToneKeepsFrequencyLevelAndOnset) {
    // Integer division may drop a fraction: 11,025 / 4 is 2,756, which lands at output sample
    // 3,999.6 instead of 4,000. The tolerance on the onset covers this.
    const std::uint32_t rate = GetParam().rate;
    // 0.25 s of silence, then 0.5 s of a 1 kHz tone at amplitude 0.5, then silence.
    const std::size_t onset = rate / 4, length = rate / 2;
    std::vector<float> in(rate, 0.0f);
    for (std::size_t i = 0; i < length; ++i)
        in[onset + i] = static_cast<float>(0.5 * std::sin(2 * kPi * 1'000.0 * static_cast<double>(i) / rate));

    auto out = resample_to_16k(in, rate);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), 16'000u);

    // The tone passes 0.05 within its first output sample or two, so `first` marks the onset. If
    // it never does, `first` ends at the output's size and the next check fails.
    std::size_t first = 0;
    while (first < out->size() && std::fabs((*out)[first]) < 0.05f) ++first;
    EXPECT_NEAR(static_cast<double>(first), 4'000.0, 3.0) << "the converter's delay is removed";
    // Stops 100 samples before the onset, which leaves room for the filter's ringing ahead of the
    // tone.
    for (std::size_t i = 0; i < 3'900; ++i) ASSERT_LT(std::fabs((*out)[i]), 0.01f) << "at " << i;

    // The tone fills about samples 4,000 to 12,000, so this window stays clear of both edges. Its
    // 3,200 samples are 0.2 s and hold whole cycles of 750, 1,000 and 1,250 Hz (150, 200 and 250),
    // so a pure 1 kHz tone barely registers at the other two.
    std::span<const float> steady = std::span<const float>(*out).subspan(4'400, 3'200);
    double rms = 0;
    for (float x : steady) rms += x * x;
    rms = std::sqrt(rms / steady.size());
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_GT(power_at(steady, 1'000), 100 * power_at(steady, 1'250));
    EXPECT_GT(power_at(steady, 1'000), 100 * power_at(steady, 750));
}

INSTANTIATE_TEST_SUITE_P(Resample, ToneTable,
                         ::testing::Values(ToneCase{8'000}, ToneCase{11'025}, ToneCase{22'050}, ToneCase{32'000},
                                           ToneCase{44'100}, ToneCase{48'000}, ToneCase{88'200}, ToneCase{96'000}));

TEST(Resample, ContentAboveEightKilohertzIsFilteredOut) {
    // Without filtering, 11 kHz would fold down to 5 kHz at the new rate and keep its RMS of about
    // 0.35, far above the limit of 0.005.
    std::vector<float> in(48'000);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 11'000.0 * static_cast<double>(i) / 48'000.0));
    auto out = resample_to_16k(in, 48'000);
    ASSERT_TRUE(out);
    double energy = 0;
    // Leaves out 1,000 samples at each end, where the abrupt start and stop of the tone disturb
    // the filter.
    for (std::size_t i = 1'000; i < 15'000; ++i) energy += (*out)[i] * (*out)[i];
    EXPECT_LT(std::sqrt(energy / 14'000), 0.005);
}

// ---- the feeding, delay removal and cut, through a scripted converter ----

// Passes samples through 1:1 behind `delay` leading zeros; every `hold`-th
// call produces nothing and releases it with the next call.
class ShiftingConverter final : public SampleRateConverter {
public:
    ShiftingConverter(std::size_t delay, int hold) : delay_(delay), hold_(hold), pending_(delay, 0.0f) {}
    std::size_t chunk_frames() const override { return 8; }
    std::size_t delay() const override { return delay_; }
    Result<std::size_t> process(std::span<const float> valid, std::vector<float>& out) override {
        fed.push_back(valid.size());
        pending_.insert(pending_.end(), valid.begin(), valid.end());
        // Fills a partial chunk with silence up to 8 frames, so 5 valid samples add 8 to the
        // backlog. `valid` must not exceed chunk_frames(), or this would cut samples off instead.
        pending_.resize(pending_.size() + chunk_frames() - valid.size(), 0.0f);
        // The call is already recorded in `fed`, so `fail_after` is the number of calls that
        // succeed before the first failure.
        if (fail_after && fed.size() > *fail_after) return Error("converter broke");
        if (hold_ && fed.size() % hold_ == 0) return std::size_t{0};
        std::size_t n = pending_.size();
        out.insert(out.end(), pending_.begin(), pending_.end());
        pending_.clear();
        return n;
    }
    std::vector<std::size_t> fed;
    std::optional<std::size_t> fail_after;

private:
    std::size_t delay_;
    std::size_t hold_;
    std::vector<float> pending_;
};

TEST(ResampleClip, FeedsFullChunksThenAPartialOneAndRemovesTheDelayOnce) {
    std::vector<float> in(21);
    // Numbering from 1 keeps every sample distinct from the zeros of the delay and the padding.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
    // The 5 delay zeros and 21 samples require 26 frames from the converter. With hold 0 or 2,
    // three calls yield 29. With hold 3 the third call yields nothing and only 21 are there, so a
    // fourth, empty call is needed.
    for (int hold : {0, 2, 3}) {
        ShiftingConverter converter(5, hold);
        auto out = resample_clip(converter, in, in.size());
        ASSERT_TRUE(out) << hold;
        EXPECT_EQ(*out, in) << "hold " << hold;
        ASSERT_GE(converter.fed.size(), 3u);
        EXPECT_EQ(converter.fed[0], 8u);
        EXPECT_EQ(converter.fed[1], 8u);
        EXPECT_EQ(converter.fed[2], 5u);
        for (std::size_t i = 3; i < converter.fed.size(); ++i) EXPECT_EQ(converter.fed[i], 0u) << "silence flushes";
    }
}

TEST(ResampleClip, ExactChunkIsOnePartialChunkAndOneMoreFrameMakesTwo) {
    ShiftingConverter exact(0, 0);
    ASSERT_TRUE(resample_clip(exact, std::vector<float>(8, 1.0f), 8));
    // With no delay, 8 frames in give the 8 wanted, so no flushing call may follow.
    EXPECT_THAT(exact.fed, ::testing::ElementsAre(8u));

    ShiftingConverter over(0, 0);
    ASSERT_TRUE(resample_clip(over, std::vector<float>(9, 1.0f), 9));
    EXPECT_THAT(over.fed, ::testing::ElementsAre(8u, 1u));
}

TEST(ResampleClip, PadsWithTheConvertersSilenceAndCutsToTheExpectedLength) {
    ShiftingConverter converter(3, 0);
    // 3 delay zeros plus 30 wanted samples need 33 frames: the first call brings 11, and three
    // silent ones raise that to 35.
    auto longer = resample_clip(converter, std::vector<float>(4, 1.0f), 30);
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->size(), 30u);
    EXPECT_EQ((*longer)[3], 1.0f);
    // The four ones must occupy indices 0 to 3. Had the delay stayed in, they would reach index 6
    // and this would be 1.
    EXPECT_EQ((*longer)[4], 0.0f);

    ShiftingConverter again(3, 0);
    auto shorter = resample_clip(again, std::vector<float>(20, 1.0f), 2);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->size(), 2u);
}

TEST(ResampleClip, ConverterFailureIsTheError) {
    ShiftingConverter converter(0, 0);
    // The first chunk succeeds and the second fails, so output already collected must not hide the
    // error.
    converter.fail_after = 1;
    auto out = resample_clip(converter, std::vector<float>(100, 1.0f), 100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "converter broke");
}

}  // namespace
}  // namespace quorvel::testing
