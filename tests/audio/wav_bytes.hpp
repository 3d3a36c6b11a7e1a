/*
 * WavHeader describes a format chunk, and wav_file turns it into bytes through fmt_chunk, then
 * adds the data through chunk. Sizes and rates follow from the other fields unless a test
 * overrides them, so a default header is consistent and a faulty one differs in just the chosen
 * field. The sample helpers produce the data bytes, and write_file puts the result on disk.
 * Nothing here validates its arguments, since contradictory headers are wanted too.
 */
#pragma once
// Builds the bytes of WAV files, well-formed or not, for the reader's tests.

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// Copied into the chunk byte for byte by fmt_chunk, so both tables are already in file order.
constexpr std::array<std::uint8_t, 16> kGuidPcm{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr std::array<std::uint8_t, 16> kGuidFloat{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

inline void put16(std::string& out, std::uint16_t v) {
    // Shifting instead of copying memory puts the low byte first on any host.
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct WavHeader {
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16'000;
    std::uint16_t bits = 16;
    // Setting this changes the block align but not `bits`, which is how a header can claim 24 bits
    // in 2 bytes.
    std::optional<std::uint16_t> container;  // bytes per sample; else bits ÷ 8
    std::optional<std::uint32_t> byte_rate;  // else block align × rate
    std::uint32_t fmt_size = 16;  // 16, 18 (cbSize), 40 (extensible) or anything
    std::uint16_t cb_size = 0;
    std::uint16_t valid_bits = 0;
    std::array<std::uint8_t, 16> subformat = kGuidPcm;

    // bits / 8 drops the remainder: 12 bits give 1 byte, so a test that wants them in 2 bytes must
    // set `container`.
    std::uint16_t block_align() const { return static_cast<std::uint16_t>(channels * container.value_or(bits / 8)); }

    static WavHeader pcm(std::uint16_t bits, std::uint16_t channels = 1, std::uint32_t rate = 16'000) {
        WavHeader h;
        h.bits = bits;
        h.channels = channels;
        h.rate = rate;
        return h;
    }
    static WavHeader ieee_float(std::uint16_t channels = 1, std::uint32_t rate = 16'000) {
        WavHeader h = pcm(32, channels, rate);
        h.tag = 3;
        return h;
    }
    static WavHeader extensible(std::uint16_t container_bits, std::uint16_t valid_bits,
                                const std::array<std::uint8_t, 16>& subformat, std::uint16_t channels = 1) {
        // The container's width goes into the ordinary bits field, and the number of bits really
        // used goes into valid_bits.
        WavHeader h = pcm(container_bits, channels);
        h.tag = 0xFFFE;
        h.fmt_size = 40;
        // The bytes that follow this field: 2 for the valid bits, 4 for the channel mask and 16
        // for the subformat. With the 18 before them they make fmt_size 40.
        h.cb_size = 22;
        h.valid_bits = valid_bits;
        h.subformat = subformat;
        return h;
    }
};

// One field changed.
inline WavHeader with_fmt_size(WavHeader h, std::uint32_t size) {
    h.fmt_size = size;
    return h;
}
inline WavHeader in_container(WavHeader h, std::uint16_t bytes) {
    h.container = bytes;
    return h;
}
inline WavHeader with_bits(WavHeader h, std::uint16_t bits) {
    h.bits = bits;
    return h;
}
inline WavHeader with_tag(WavHeader h, std::uint16_t tag) {
    h.tag = tag;
    return h;
}

inline std::string fmt_chunk(const WavHeader& h) {
    std::string body;
    put16(body, h.tag);
    put16(body, h.channels);
    put32(body, h.rate);
    put32(body, h.byte_rate ? *h.byte_rate : static_cast<std::uint32_t>(h.block_align()) * h.rate);
    put16(body, h.block_align());
    put16(body, h.bits);
    if (h.fmt_size >= 18) put16(body, h.cb_size);
    if (h.fmt_size >= 40) {
        put16(body, h.valid_bits);
        put32(body, 0x3);  // channel mask
        body.append(reinterpret_cast<const char*>(h.subformat.data()), h.subformat.size());
    }
    // Makes the body match the declared size whatever it is: 14 cuts off the bits field, while 20
    // adds two zero bytes after cb_size.
    body.resize(h.fmt_size, '\0');
    std::string chunk = "fmt ";
    put32(chunk, h.fmt_size);
    chunk += body;
    // Chunks start at even offsets; the pad byte is not counted in the size written above.
    if (h.fmt_size % 2) chunk.push_back('\0');
    return chunk;
}

inline std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> length = {}) {
    std::string out(id);
    // `length` changes only the declared size, not the bytes that follow, so a chunk can claim
    // more than it holds. No pad byte is added, so a caller that puts another chunk after an odd
    // body appends it itself.
    put32(out, length ? *length : static_cast<std::uint32_t>(body.size()));
    out += body;
    return out;
}

// A whole file: RIFF header, `before_fmt`, fmt, `before_data`, then the data chunk.
inline std::string wav_file(const WavHeader& h, std::string_view data, std::string_view before_data = {},
                            std::optional<std::uint32_t> data_length = {}, std::string_view before_fmt = {}) {
    std::string body = "WAVE";
    body += before_fmt;
    body += fmt_chunk(h);
    body += before_data;
    body += chunk("data", data, data_length);
    std::string out = "RIFF";
    // Counts the bytes really present, "WAVE" included, even if data_length misstates the data.
    // Two 16-bit samples give 4 + 24 + 12 = 40.
    put32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// Little-endian sample bytes `width` bytes wide from integer values.
inline std::string int_samples(const std::vector<std::int64_t>& values, int width) {
    // Keeps the low `width` bytes of the two's complement form, so -32768 at width 2 becomes 00
    // 80. `width` may be at most 8, as a shift by 64 is undefined.
    std::string out;
    for (std::int64_t v : values)
        for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
    return out;
}
inline std::string float_samples(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    // Copies the host's byte order, so the bytes are little-endian only on a little-endian host.
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are flushed before a
    // caller opens the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvel::testing
