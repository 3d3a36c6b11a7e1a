/*
 * Tests WavReader in its two stages, and the mono mix that follows it. Each case builds a file
 * from bytes, lets WavReader::open parse the header and, where that succeeds, calls read_samples
 * to decode the data. The tables follow this split: formats that pass both stages, headers refused
 * by open, and files that open but fail while decoding. Error texts are compared whole, so they
 * are part of the reader's contract.
 */
#include "audio/wav_reader.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "audio/wav_bytes.hpp"
#include "fakes/fake_platform.hpp"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAreArray;

class WavTest : public ::testing::Test {
protected:
    std::filesystem::path file(std::string_view bytes) {
        // The counter gives each file of a test its own name, so one test can hold several files
        // at once.
        auto path = temp / ("f" + std::to_string(counter_++) + ".wav");
        write_file(path, bytes);
        return path;
    }
    TempDir temp;

private:
    int counter_ = 0;
};

// ---- accepted formats ----

struct FormatCase {
    // Also becomes the test's name through the lambda at the end of the table, so it must be
    // unique and contain only letters, digits and underscores.
    const char* name;
    WavHeader header;
    // The bytes of the data chunk as stored, before any scaling.
    std::string data;
    // The expected result in file order, with channels still interleaved.
    std::vector<float> samples;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because WavTest already derives from Test; TestWithParam would bring in
// a second Test base.
class FormatTable : public WavTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTable, ReadsEverySampleScaledToFloat) {
    const FormatCase& c = GetParam();
    auto reader = WavReader::open(file(wav_file(c.header, c.data)));
    ASSERT_TRUE(reader) << reader.error().text();
    EXPECT_EQ(reader->layout().channels, c.header.channels);
    EXPECT_EQ(reader->layout().sample_rate, c.header.rate);
    // Counts the values of all channels, not frames: the stereo case has 2 frames and expects 4.
    // It is known before any sample is read.
    EXPECT_EQ(reader->sample_count(), c.samples.size());
    auto samples = reader->read_samples();
    ASSERT_TRUE(samples) << samples.error().text();
    // Exact comparison, so both the divisor and the rounding must match.
    EXPECT_THAT(*samples, ElementsAreArray(c.samples));
}

// Integers are divided by half their range: 32767 at 16 bits gives 32767 / 32768. 8-bit samples
// are unsigned with their middle at 128, so 255 gives 127 / 128 = 0.9921875. For 32 bits the
// conversion to float comes first: 2147483647 rounds to 2^31, so the result is exactly 1.0. Floats
// pass through unclamped. With 24 valid bits in 4 bytes the low byte is dropped: 4194304 × 256 +
// 255 still gives 0.5. A valid-bits field of 0 counts as the full container width.
INSTANTIATE_TEST_SUITE_P(
    Wav, FormatTable,
    ::testing::Values(
        FormatCase{"pcm8_unsigned", WavHeader::pcm(8), int_samples({0, 128, 255}, 1), {-1.0f, 0.0f, 0.9921875f}},
        FormatCase{"pcm16", WavHeader::pcm(16), int_samples({-32768, 32767, 0}, 2), {-1.0f, 32767.0f / 32768.0f, 0.0f}},
        FormatCase{"pcm16_waveformatex", with_fmt_size(WavHeader::pcm(16), 18), int_samples({16384}, 2), {0.5f}},
        FormatCase{"pcm16_fmt_of_40_bytes", with_fmt_size(WavHeader::pcm(16), 40), int_samples({-16384}, 2), {-0.5f}},
        FormatCase{"pcm24", WavHeader::pcm(24), int_samples({-8388608, 8388607, 1}, 3),
                   {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}},
        FormatCase{"pcm24_waveformatex", with_fmt_size(WavHeader::pcm(24), 18), int_samples({4194304}, 3), {0.5f}},
        FormatCase{"pcm32_rounds_before_scaling", WavHeader::pcm(32), int_samples({2147483647, -2147483648LL, 1 << 30}, 4),
                   {1.0f, -1.0f, 0.5f}},
        FormatCase{"pcm16_stereo_interleaved", WavHeader::pcm(16, 2), int_samples({16384, -16384, 8192, 0}, 2),
                   {0.5f, -0.5f, 0.25f, 0.0f}},
        FormatCase{"float32_unclamped", WavHeader::ieee_float(), float_samples({1.5f, -2.0f, 0.25f}), {1.5f, -2.0f, 0.25f}},
        FormatCase{"float32_waveformatex", with_fmt_size(WavHeader::ieee_float(), 18), float_samples({-0.75f}), {-0.75f}},
        FormatCase{"extensible_pcm16", WavHeader::extensible(16, 16, kGuidPcm), int_samples({-32768}, 2), {-1.0f}},
        FormatCase{"extensible_pcm24_in_3_bytes", WavHeader::extensible(24, 24, kGuidPcm), int_samples({-4194304}, 3),
                   {-0.5f}},
        // The 24 valid bits are the container's most significant bits; the low byte is padding.
        FormatCase{"extensible_24_valid_bits_in_4_bytes_scaled_as_24", WavHeader::extensible(32, 24, kGuidPcm),
                   int_samples({-8388608 * 256LL, 4194304 * 256LL, 8388607 * 256LL, 1 * 256LL}, 4),
                   {-1.0f, 0.5f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}},
        FormatCase{"extensible_24_in_4_bytes_padding_byte_ignored", WavHeader::extensible(32, 24, kGuidPcm, 2),
                   int_samples({4194304 * 256LL + 0xff, -4194304 * 256LL + 0x7f}, 4), {0.5f, -0.5f}},
        FormatCase{"extensible_pcm32_valid_bits_0", WavHeader::extensible(32, 0, kGuidPcm), int_samples({1 << 30}, 4),
                   {0.5f}},
        FormatCase{"extensible_float", WavHeader::extensible(32, 32, kGuidFloat), float_samples({3.0f}), {3.0f}},
        FormatCase{"pcm16_rate_0_is_read", WavHeader::pcm(16, 1, 0), int_samples({16384}, 2), {0.5f}},
        FormatCase{"empty_data_chunk", WavHeader::pcm(16), "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WavTest, SkipsOtherChunksIncludingOddSizedOnesWithTheirPadByte) {
    // The added zero is the pad byte, which chunk() leaves out. A reader that skipped only the 7
    // declared bytes would look for the next chunk's id one byte too early.
    std::string list = chunk("LIST", "INFOabc") + '\0';  // 7 bytes and a pad byte
    std::string fact = chunk("fact", int_samples({2}, 4));
    // The odd chunk stands both before fmt and directly before data, so the padding must be
    // handled in both searches.
    auto reader = WavReader::open(file(wav_file(WavHeader::pcm(16), int_samples({16384, -8192}, 2), fact + list, {}, list)));
    ASSERT_TRUE(reader) << reader.error().text();
    auto samples = reader->read_samples();
    ASSERT_TRUE(samples);
    EXPECT_THAT(*samples, ElementsAreArray({0.5f, -0.25f}));
}

TEST_F(WavTest, ChunksAfterTheDataAreIgnored) {
    // Appended after wav_file has fixed the RIFF size, so the extra chunk also lies beyond the
    // length the file declares.
    std::string bytes = wav_file(WavHeader::pcm(16), int_samples({16384}, 2)) + chunk("LIST", "junk");
    auto reader = WavReader::open(file(bytes));
    ASSERT_TRUE(reader);
    EXPECT_THAT(*reader->read_samples(), ElementsAreArray({0.5f}));
}

// ---- headers that are refused when the file is opened ----

struct HeaderFault {
    const char* name;
    // The whole file, which may be as short as nothing at all.
    std::string bytes;
    std::string message;
};
void PrintTo(const HeaderFault& c, std::ostream* os) { *os << c.name; }

// Changes a copy through a lambda, for fields that have no helper of their own. The header passed
// in stays as it was.
WavHeader with(WavHeader h, auto change) {
    change(h);
    return h;
}
// Wraps an arbitrary body in a correct RIFF header, for files that lack the parts wav_file would
// add.
std::string riff(std::string_view body) {
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(body.size()));
    return out + std::string(body);
}

// 48 bytes long, with the fmt body starting at offset 20. Cutting it at 30 therefore leaves 10 of
// that body's 16 bytes.
const std::string kPcm16 = wav_file(WavHeader::pcm(16), int_samples({1, 2}, 2));

class HeaderFaultTable : public WavTest, public ::testing::WithParamInterface<HeaderFault> {};

TEST_P(HeaderFaultTable, OpenFailsWithTheReadersText) {
    // The fault must surface here; read_samples is not reached.
    auto reader = WavReader::open(file(GetParam().bytes));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), GetParam().message);
}

// Each header should break one rule, so some cases set a container to stay clear of the others. 12
// bits would get 1 byte by default and fail as too wide, so they are given 2. A zero block align
// has no message of its own: 16 bits do not fit in 0 bytes. Three 16-bit stereo values are 6
// bytes, whole samples but not whole 4-byte frames, whereas "abc" is not even whole samples. A
// missing data chunk shows up as a failed read, because the search for it runs into the end of the
// file.
INSTANTIATE_TEST_SUITE_P(
    Wav, HeaderFaultTable,
    ::testing::Values(
        HeaderFault{"plain_text", "This is a text file, not audio.\n", "Ill-formed WAVE file: no RIFF tag found"},
        HeaderFault{"no_wave_tag", riff("AVI LIST"), "Ill-formed WAVE file: no WAVE tag found"},
        HeaderFault{"data_before_fmt", riff("WAVE" + chunk("data", "ab")), "Ill-formed WAVE file: missing fmt chunk"},
        HeaderFault{"fmt_too_short", wav_file(with_fmt_size(WavHeader::pcm(16), 14), ""),
                    "Ill-formed WAVE file: invalid fmt chunk size"},
        HeaderFault{"pcm_fmt_of_20_bytes", wav_file(with_fmt_size(WavHeader::pcm(16), 20), ""),
                    "Ill-formed WAVE file: unexpected fmt chunk size"},
        HeaderFault{"float_fmt_of_40_bytes", wav_file(with_fmt_size(WavHeader::ieee_float(), 40), ""),
                    "Ill-formed WAVE file: unexpected fmt chunk size"},
        HeaderFault{"extensible_fmt_of_18_bytes",
                    wav_file(with_fmt_size(WavHeader::extensible(16, 16, kGuidPcm), 18), ""),
                    "Ill-formed WAVE file: unexpected fmt chunk size"},
        HeaderFault{"float_with_extra_bytes",
                    wav_file(with(with_fmt_size(WavHeader::ieee_float(), 18), [](WavHeader& h) { h.cb_size = 2; }), ""),
                    "Ill-formed WAVE file: unexpected WAVEFORMATEX size"},
        HeaderFault{"extensible_wrong_size",
                    wav_file(with(WavHeader::extensible(16, 16, kGuidPcm), [](WavHeader& h) { h.cb_size = 20; }), ""),
                    "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
        HeaderFault{"zero_channels", wav_file(with(WavHeader::pcm(16), [](WavHeader& h) { h.channels = 0; }), ""),
                    "Ill-formed WAVE file: file contains zero channels"},
        HeaderFault{"zero_bits", wav_file(in_container(WavHeader::pcm(0), 2), ""),
                    "Ill-formed WAVE file: bits per sample is 0"},
        HeaderFault{"zero_block_align", wav_file(in_container(WavHeader::pcm(16), 0), ""),
                    "Ill-formed WAVE file: sample bits exceeds size of sample"},
        HeaderFault{"twelve_bits", wav_file(in_container(WavHeader::pcm(12), 2), ""),
                    "Ill-formed WAVE file: bits per sample is not a multiple of 8"},
        HeaderFault{"waveformatex_pcm32", wav_file(with_fmt_size(WavHeader::pcm(32), 18), ""),
                    "Ill-formed WAVE file: bits per sample is not 8 or 16"},
        HeaderFault{"float64", wav_file(with(WavHeader::ieee_float(), [](WavHeader& h) { h.bits = 64; }), ""),
                    "Ill-formed WAVE file: bits per sample is not 32"},
        HeaderFault{"bits_exceed_container", wav_file(in_container(WavHeader::pcm(24), 2), ""),
                    "Ill-formed WAVE file: sample bits exceeds size of sample"},
        HeaderFault{"wrong_byte_rate", wav_file(with(WavHeader::pcm(16), [](WavHeader& h) { h.byte_rate = 1234; }), ""),
                    "Ill-formed WAVE file: inconsistent fmt chunk"},
        HeaderFault{"half_a_stereo_frame", wav_file(WavHeader::pcm(16, 2), int_samples({1, 2, 3}, 2)),
                    "Ill-formed WAVE file: invalid data chunk length"},
        HeaderFault{"data_not_whole_samples", wav_file(WavHeader::pcm(16), "abc"),
                    "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
        HeaderFault{"adpcm", wav_file(with(WavHeader::pcm(16), [](WavHeader& h) { h.tag = 2; }), ""),
                    "The wave format of the file is not supported."},
        HeaderFault{"extensible_other_subformat",
                    wav_file(WavHeader::extensible(16, 16, {0x02, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71}), ""),
                    "The wave format of the file is not supported."},
        HeaderFault{"empty_file", "", "Failed to read enough bytes."},
        HeaderFault{"cut_inside_fmt", kPcm16.substr(0, 30), "Failed to read enough bytes."},
        HeaderFault{"no_data_chunk", riff("WAVE" + fmt_chunk(WavHeader::pcm(16))), "Failed to read enough bytes."}),
    [](const auto& info) { return std::string(info.param.name); });

// sox wrote a 1 kHz tone at half scale, 16 samples at 16 kHz, 24 bits in 32-bit containers
// (its 24-bit file converted with -b 32; the valid-bits field then set to 24).
TEST_F(WavTest, ToneWithTwentyFourValidBitsInFourByteContainers) {
    // QUORVEL_SOURCE_DIR must be defined by the build as the root of the source tree, because the
    // fixture is read from there.
    auto reader = WavReader::open(std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/audio/fixtures/tone-1khz-half-24in32.wav");
    ASSERT_TRUE(reader) << reader.error().text();
    // The layout reports the valid bits, not the container's 32; the container's width appears
    // separately as 4 bytes.
    EXPECT_EQ(reader->layout().bits_per_sample, 24);
    EXPECT_EQ(reader->layout().bytes_per_sample, 4);
    auto samples = reader->read_samples();
    ASSERT_TRUE(samples) << samples.error().text();
    // round(0.5 × sin(2π × n / 16) × 2^23), one period.
    std::vector<float> expected;
    // The first half of the period. The peak 4194304 is half of 2^23, so it scales to exactly 0.5.
    for (std::int32_t v : {0, 1605091, 2965821, 3875032, 4194304, 3875032, 2965821, 1605091})
        expected.push_back(static_cast<float>(v) / 8388608.0f);
    // The second half mirrors the first with the opposite sign. Index 8 becomes -0.0, which still
    // compares equal to 0.
    for (std::size_t i = 0; i < 8; ++i) expected.push_back(-expected[i]);
    EXPECT_THAT(*samples, ElementsAreArray(expected));
}

TEST_F(WavTest, SystemErrorsCarryTheSystemsText) {
    auto missing = WavReader::open(temp / "missing.wav");
    ASSERT_FALSE(missing);
    // The full text is compared, including the error number, so the system's message must be
    // passed on in this form.
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    auto folder = WavReader::open(temp.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "Is a directory (os error 21)");
    // A FIFO or a device is refused without waiting for a writer or reading it.
    const auto fifo = temp / "fifo.wav";
    // The FIFO has no writer, so an ordinary blocking open for reading would hang the test here
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never ends, so the reader has to refuse it by file type rather than by what it
    // reads.
    for (const std::filesystem::path& special : {fifo, std::filesystem::path("/dev/zero")}) {
        auto opened = WavReader::open(special);
        ASSERT_FALSE(opened) << special;
        EXPECT_EQ(opened.error().text(), "Invalid argument (os error 22)");
    }
}

// ---- failures while reading the samples ----

struct SampleFault {
    const char* name;
    // The header must be acceptable to open; the fault shows only when samples are decoded.
    std::string bytes;
    std::string message;
};
void PrintTo(const SampleFault& c, std::ostream* os) { *os << c.name; }

class SampleFaultTable : public WavTest, public ::testing::WithParamInterface<SampleFault> {};

TEST_P(SampleFaultTable, HeaderOpensButReadingFails) {
    auto reader = WavReader::open(file(GetParam().bytes));
    // Asserted, not just expected: if open refused the file, the case would belong to the header
    // table and there would be no reader to go on with.
    ASSERT_TRUE(reader) << reader.error().text();
    auto samples = reader->read_samples();
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().text(), GetParam().message);
}

// The first three have consistent headers but a width that is not decoded, such as 16 bits in 3
// bytes or 20 valid bits in 3. The 64-bit cases fail with a different text. The last two declare
// more data than there is: 100 bytes against 6, and 0xFFFFFFF0, nearly 4 GiB, against 4. Both
// lengths are even, so they pass the whole-sample check in open, and the shortage must come back
// as an ordinary read error.
INSTANTIATE_TEST_SUITE_P(
    Wav, SampleFaultTable,
    ::testing::Values(
        SampleFault{"16_bits_in_3_bytes", wav_file(in_container(WavHeader::pcm(16), 3), int_samples({1}, 3)),
                    "The wave format of the file is not supported."},
        SampleFault{"16_bits_in_4_bytes", wav_file(in_container(WavHeader::pcm(16), 4), int_samples({1}, 4)),
                    "The wave format of the file is not supported."},
        SampleFault{"20_valid_bits", wav_file(WavHeader::extensible(24, 20, kGuidPcm), int_samples({1}, 3)),
                    "The wave format of the file is not supported."},
        SampleFault{"pcm64", wav_file(WavHeader::pcm(64), int_samples({1}, 8)),
                    "The sample has more bits than the destination type."},
        SampleFault{"extensible_float64", wav_file(WavHeader::extensible(64, 64, kGuidFloat), int_samples({1}, 8)),
                    "The sample has more bits than the destination type."},
        SampleFault{"data_chunk_cut_short", wav_file(WavHeader::pcm(16), int_samples({1, 2, 3}, 2), {}, 100),
                    "Failed to read enough bytes."},
        SampleFault{"absurd_data_length", wav_file(WavHeader::pcm(16), int_samples({1, 2}, 2), {}, 0xFFFFFFF0u),
                    "Failed to read enough bytes."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WavTest, UnreadableCombinationWithNoSamplesReadsAsEmpty) {
    // The same format as the pcm64 fault above, but without data. The unsupported width may be
    // reported only when there is a sample to decode, so an earlier check in open or read_samples
    // would break this.
    auto reader = WavReader::open(file(wav_file(WavHeader::pcm(64), "")));
    ASSERT_TRUE(reader);
    auto samples = reader->read_samples();
    ASSERT_TRUE(samples);
    EXPECT_TRUE(samples->empty());
}

// ---- mono mix ----

TEST(MixToMono, AveragesFramesInChannelOrder) {
    EXPECT_THAT(mix_to_mono({0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f}, 2), ElementsAreArray({0.0f, 0.0f, 0.0f}))
        << "equal and opposite channels cancel";
    // The expected value is added in the same order and precision as the mix, because the
    // comparison is exact and float sums depend on the order. The second frame is (3 + 0 + 0) / 3
    // = 1.
    EXPECT_THAT(mix_to_mono({0.3f, 0.6f, 0.9f, 3.0f, 0.0f, 0.0f}, 3), ElementsAreArray({(0.3f + 0.6f + 0.9f) / 3.0f, 1.0f}));
    // One channel comes back unchanged, and 7.0 shows that the mix does not clamp.
    EXPECT_THAT(mix_to_mono({0.1f, -0.2f, 7.0f}, 1), ElementsAreArray({0.1f, -0.2f, 7.0f}));
    EXPECT_TRUE(mix_to_mono({}, 2).empty());

    // -0.0 + -0.0 stays -0.0, but a sum started from +0.0 would turn positive. An ordinary
    // comparison treats both zeros as equal, so the sign bit is tested.
    auto negative_zero = mix_to_mono({-0.0f, -0.0f}, 2);
    ASSERT_EQ(negative_zero.size(), 1u);
    EXPECT_TRUE(std::signbit(negative_zero[0])) << "the sum starts from -0.0";
}

}  // namespace
}  // namespace quorvel::testing
