/*
 * Turns a WAVE file into 32-bit float samples in two stages. Opening parses the RIFF header chunk
 * by chunk until the data chunk, checks that its sizes agree, and leaves the stream on the first
 * sample. Reading then picks one decode function from the layout and runs it over the data block
 * by block from that same stream position, so nothing may move the stream in between. Whether the
 * sample format can be decoded is settled partly in the header and finally at reading time, so a
 * file may open and still be refused later. Mixing to mono is a separate pass over the interleaved
 * result.
 */
#include "audio/wav_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/memory_limit.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"

namespace quorvel {
namespace {

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatIeeeFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The sub-format GUIDs of WAVEFORMATEXTENSIBLE, as stored in the file.
constexpr std::array<std::uint8_t, 16> kSubtypePcm{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr std::array<std::uint8_t, 16> kSubtypeIeeeFloat{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                         0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

Error ill_formed(const char* what) { return Error(std::string("Ill-formed WAVE file: ") + what); }
Error unsupported() { return Error("The wave format of the file is not supported."); }
Error too_wide() { return Error("The sample has more bits than the destination type."); }
Error short_read() { return Error("Failed to read enough bytes."); }

// Little-endian reads from a stdio stream, failing on a short read.
class ByteReader {
public:
    // The stream is borrowed: the caller keeps it open while the reader is in use and closes it.
    explicit ByteReader(std::FILE* file) : file_(file) {}

    Status read(void* buffer, std::size_t size) {
        std::size_t got = std::fread(buffer, 1, size, file_);
        consumed_ += got;
        if (got == size) return {};
        // fread returns a short count both at the end of the file and on a device error; ferror
        // tells them apart, so the system's text is shown just for a real error.
        if (std::ferror(file_)) return Error(os_error_text(errno));
        return short_read();
    }
    Result<std::uint16_t> u16() {
        std::uint8_t b[2];
        if (Status s = read(b, 2); !s) return s.error();
        return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    }
    Result<std::uint32_t> u32() {
        std::uint8_t b[4];
        if (Status s = read(b, 4); !s) return s.error();
        // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
        // by 24 would not fit a signed int.
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    // Skips forward; a skip past the end shows as a short read later.
    Status skip(std::uint64_t count) {
        if (count == 0) return {};
        // Seeking past the end succeeds on a regular file, so this step does not notice a
        // truncated chunk. The bound on count keeps the cast to a signed offset from turning
        // negative.
        if (count <= static_cast<std::uint64_t>(INT64_MAX) && ::fseeko(file_, static_cast<off_t>(count), SEEK_CUR) == 0) {
            consumed_ += count;
            return {};
        }
        // Where seeking fails, the bytes are read and dropped instead; read() keeps consumed_ up
        // to date here.
        char sink[4096];
        while (count > 0) {
            std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof sink));
            if (Status s = read(sink, step); !s) return s;
            count -= step;
        }
        return {};
    }
    // Counts from where this reader was made, not from the start of the file; read_fmt takes the
    // difference of two values.
    std::uint64_t consumed() const { return consumed_; }

private:
    std::FILE* file_;
    std::uint64_t consumed_ = 0;
};

// Declares `var` as the whole Result, so the value is used as *var. It expands to two statements
// and needs a braced scope of its own, not the body of a bare if.
#define TRY_READ(var, expr)                  \
    auto var = (expr);                       \
    if (!var) return var.error();

struct Header {
    WavLayout layout;
    std::uint32_t data_length = 0;
};

// Reads the fmt chunk of `length` bytes (the reader stands at its start).
Result<WavLayout> read_fmt(ByteReader& in, std::uint32_t length) {
    if (length < 16) return ill_formed("invalid fmt chunk size");
    std::uint64_t start = in.consumed();
    TRY_READ(tag, in.u16());
    TRY_READ(channels, in.u16());
    TRY_READ(rate, in.u32());
    TRY_READ(byte_rate, in.u32());
    TRY_READ(block_align, in.u16());
    TRY_READ(bits, in.u16());

    // Must come before the division by the channel count below.
    if (*channels == 0) return ill_formed("file contains zero channels");
    WavLayout layout;
    layout.channels = *channels;
    layout.sample_rate = *rate;
    layout.bits_per_sample = *bits;
    // Block align covers one sample of every channel: 4 bytes for 2 channels gives 2 bytes per
    // sample.
    layout.bytes_per_sample = static_cast<std::uint16_t>(*block_align / *channels);
    // Fewer bits than the container holds are allowed (24 bits in 4 bytes).
    if (*bits > layout.bytes_per_sample * 8u) return ill_formed("sample bits exceeds size of sample");
    // Multiplied in 64 bits, because a 16-bit by 32-bit product can exceed 32 bits. For example, 4
    // bytes at 44100 Hz must state 176400 bytes per second.
    if (static_cast<std::uint64_t>(*block_align) * *rate != *byte_rate) return ill_formed("inconsistent fmt chunk");
    if (*bits % 8 != 0) return ill_formed("bits per sample is not a multiple of 8");
    // Together with the container check above, this guarantees at least one byte per sample, which
    // read_header and open rely on when they divide by it.
    if (*bits == 0) return ill_formed("bits per sample is 0");

    switch (*tag) {
        case kFormatPcm: {
            if (length != 16 && length != 18 && length != 40) return ill_formed("unexpected fmt chunk size");
            if (length > 16) {
                TRY_READ(extra_size, in.u16());  // ignored for PCM, as the format's definition says
                (void)extra_size;
                // Applies to the longer headers alone; a 16-byte chunk may also declare 32 bits,
                // which decoder_for accepts.
                if (*bits != 8 && *bits != 16 && *bits != 24) return ill_formed("bits per sample is not 8 or 16");
            }
            break;
        }
        case kFormatIeeeFloat: {
            if (length != 16 && length != 18) return ill_formed("unexpected fmt chunk size");
            if (length == 18) {
                TRY_READ(extra_size, in.u16());
                if (*extra_size != 0) return ill_formed("unexpected WAVEFORMATEX size");
            }
            if (*bits != 32) return ill_formed("bits per sample is not 32");
            layout.format = WavSampleFormat::floating;
            break;
        }
        case kFormatExtensible: {
            if (length < 40) return ill_formed("unexpected fmt chunk size");
            TRY_READ(extra_size, in.u16());
            // The 22 bytes are the valid bits (2), the channel mask (4) and the sub-format (16)
            // read next.
            if (*extra_size != 22) return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
            TRY_READ(valid_bits, in.u16());
            TRY_READ(channel_mask, in.u32());
            (void)channel_mask;
            std::array<std::uint8_t, 16> subtype{};
            if (Status s = in.read(subtype.data(), subtype.size()); !s) return s.error();
            if (subtype == kSubtypePcm) layout.format = WavSampleFormat::integer;
            else if (subtype == kSubtypeIeeeFloat) layout.format = WavSampleFormat::floating;
            else return unsupported();
            // Replaces the container's width after the checks above, so odd values get through
            // here and are refused by decoder_for. 24 valid bits in 4 bytes select
            // decode_i24_in_32; 20 in 3 bytes match no decoder. Zero keeps the container's width.
            if (*valid_bits != 0) layout.bits_per_sample = *valid_bits;
            break;
        }
        default: return unsupported();
    }
    // Whatever the header holds beyond the fields read, and the pad byte of an odd size.
    std::uint64_t rest = length - (in.consumed() - start) + (length & 1u);
    // A PCM chunk of 40 bytes has had 18 read, leaving 22 to skip; an extensible one of 41 leaves
    // 1 plus the pad byte. Without this the next chunk id would be read from the wrong place.
    if (Status s = in.skip(rest); !s) return s.error();
    return layout;
}

Result<Header> read_header(ByteReader& in) {
    char tag[4];
    if (Status s = in.read(tag, 4); !s) return s.error();
    if (std::memcmp(tag, "RIFF", 4) != 0) return ill_formed("no RIFF tag found");
    // The stated RIFF length is read to move past it and is not compared with anything.
    TRY_READ(riff_length, in.u32());
    (void)riff_length;
    if (Status s = in.read(tag, 4); !s) return s.error();
    if (std::memcmp(tag, "WAVE", 4) != 0) return ill_formed("no WAVE tag found");

    std::optional<WavLayout> layout;
    // Each pass reads at least 8 bytes, so a file without a data chunk ends in a short read rather
    // than looping on. If fmt appears twice before data, the later one counts.
    for (;;) {
        char id[4];
        if (Status s = in.read(id, 4); !s) return s.error();
        TRY_READ(length, in.u32());
        if (std::memcmp(id, "fmt ", 4) == 0) {
            TRY_READ(fmt, read_fmt(in, *length));
            layout = *fmt;
        } else if (std::memcmp(id, "data", 4) == 0) {
            // Chunks after the data chunk are never read.
            if (!layout) return ill_formed("missing fmt chunk");
            std::uint32_t samples = *length / layout->bytes_per_sample;
            // Multiplying back exposes a remainder: 10 bytes at 4 per sample gives 2 samples, and
            // 8 is not 10.
            if (static_cast<std::uint64_t>(samples) * layout->bytes_per_sample != *length)
                return ill_formed("data chunk length is not a multiple of sample size");
            if (samples % layout->channels != 0) return ill_formed("invalid data chunk length");
            // Returns without touching the data, leaving the stream at the first sample for
            // read_samples.
            return Header{*layout, *length};
        } else {
            // Chunks start on even offsets, so a 5-byte chunk skips 6. The sum is 64-bit because
            // the largest length plus its pad would wrap to 0.
            if (Status s = in.skip(static_cast<std::uint64_t>(*length) + (*length & 1u)); !s) return s.error();
        }
    }
}

// How one stored sample becomes a float; null for a combination that is not read.
using Decode = float (*)(const std::uint8_t*);

// The three bytes go into the top of the word, and the signed shift down copies the sign bit: FF
// FF FF becomes 0xFFFFFF00, then -1.
inline std::int32_t le24(const std::uint8_t* p) {
    // Sign-extends the low 24 bits.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                                     static_cast<std::uint32_t>(p[2]) << 24) >> 8;
}
// 24 valid bits in a 4-byte container fill its most significant bytes; the low byte is padding.
inline std::int32_t le24_in_32(const std::uint8_t* p) { return le24(p + 1); }
inline std::int32_t le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                     static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// Integers are rounded to the nearest float, then divided by 2^(bits - 1) in float.
float decode_u8(const std::uint8_t* p) { return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f; }
// The cast to 16 bits restores the sign: bytes 00 80 give -32768 and so -1.0, while FF 7F gives
// 32767 / 32768, just under 1.
float decode_i16(const std::uint8_t* p) {
    return static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) / 32768.0f;
}
float decode_i24(const std::uint8_t* p) { return static_cast<float>(le24(p)) / 8388608.0f; }
float decode_i24_in_32(const std::uint8_t* p) { return static_cast<float>(le24_in_32(p)) / 8388608.0f; }
// A float cannot hold every 32-bit integer, so 2147483647 rounds up to 2147483648 and decodes to
// exactly 1.0.
float decode_i32(const std::uint8_t* p) { return static_cast<float>(le32(p)) / 2147483648.0f; }
// The bit pattern is kept as stored, so values beyond ±1, infinities and NaNs pass through
// unchanged.
float decode_f32(const std::uint8_t* p) {
    std::uint32_t bits = static_cast<std::uint32_t>(le32(p));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

Result<Decode> decoder_for(const WavLayout& layout) {
    const unsigned bytes = layout.bytes_per_sample, bits = layout.bits_per_sample;
    // Tested before the format, so an 8-byte float sample gets this message and not the
    // unsupported one.
    if (bytes > 4) return too_wide();
    if (layout.format == WavSampleFormat::floating) {
        if (bytes == 4 && bits == 32) return Decode(decode_f32);
        return unsupported();
    }
    if (bytes == 1 && bits == 8) return Decode(decode_u8);
    if (bytes == 2 && bits == 16) return Decode(decode_i16);
    if (bytes == 3 && bits == 24) return Decode(decode_i24);
    if (bytes == 4 && bits == 24) return Decode(decode_i24_in_32);
    if (bytes == 4 && bits == 32) return Decode(decode_i32);
    return unsupported();
}

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
    // Opened so that a FIFO or a device in the file's place is refused at once.
    auto opened = open_regular_file(path);
    if (!opened) return opened.error();
    std::unique_ptr<std::FILE, CloseFile> file(::fdopen(opened->fd.get(), "rb"));
    if (!file) return Error(os_error_text(errno));
    // The stream owns the descriptor from here. Released after fdopen succeeds, so a failed fdopen
    // still leaves it to be closed by `opened`, and success does not close it twice.
    opened->fd.release();
    ByteReader in(file.get());
    TRY_READ(header, read_header(in));
    return WavReader(std::move(file), header->layout, header->data_length / header->layout.bytes_per_sample);
}

Result<std::vector<float>> WavReader::read_samples() {
    std::vector<float> samples;
    // Comes before the decoder is chosen, so an empty data chunk succeeds even in a format that
    // has no decoder.
    if (sample_count_ == 0) return samples;
    TRY_READ(decoder, decoder_for(layout_));
    const Decode decode = *decoder;
    const std::size_t width = layout_.bytes_per_sample;

    // Hold no more than the file can deliver, whatever the header claims.
    std::uint64_t expected = sample_count_;
    struct stat info {};
    // With 1044 bytes in the file, the stream at 44 and 2-byte samples, at most 500 samples are
    // reserved, even if the header claims millions.
    if (::fstat(::fileno(file_.get()), &info) == 0 && S_ISREG(info.st_mode)) {
        off_t position = ::ftello(file_.get());
        if (position >= 0 && info.st_size >= position)
            expected = std::min<std::uint64_t>(expected, static_cast<std::uint64_t>(info.st_size - position) / width);
    }
    if (Status fits = check_fits_in_memory(static_cast<double>(expected)); !fits) return fits.error();
    try {
        samples.reserve(static_cast<std::size_t>(expected));
        ByteReader in(file_.get());
        std::vector<std::uint8_t> block(width * 16'384);
        // Counts down from the header's claim, not from `expected`, so a truncated file fails with
        // a short read instead of returning part of the audio.
        std::uint64_t left = sample_count_;
        while (left > 0) {
            std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() / width));
            if (Status s = in.read(block.data(), count * width); !s) return s.error();
            for (std::size_t i = 0; i < count; ++i) samples.push_back(decode(block.data() + i * width));
            left -= count;
        }
    } catch (const std::bad_alloc&) {
        return too_large_for_memory();
    } catch (const std::length_error&) {
        return too_large_for_memory();
    }
    return samples;
}

std::vector<float> mix_to_mono(std::vector<float> samples, std::uint16_t channels) {
    // Also covers 0 channels, which would otherwise divide by zero below.
    if (channels <= 1) return samples;
    const float divisor = static_cast<float>(channels);
    // Rounds down, so samples of an incomplete last frame are dropped: 5 samples in 2 channels
    // make 2 frames.
    const std::size_t frames = samples.size() / channels;
    // In place: frame i is written at i, never ahead of what is still to be read.
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Adding to -0.0 leaves every value as it is, including -0.0; starting from +0.0 would
        // turn a frame of negative zeros positive.
        float sum = -0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
        samples[frame] = sum / divisor;
    }
    samples.resize(frames);
    return samples;
}

}  // namespace quorvel
