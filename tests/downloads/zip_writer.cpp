#include "zip_writer.hpp"

#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/hex.hpp"

namespace quorvel::testing {
namespace {

void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

std::string raw_deflate(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string zstd_frame(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(size)) throw std::runtime_error("zstd");
    out.resize(size);
    return out;
}

std::string xz_stream(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t size = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size,
                                out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
    out.resize(size);
    return out;
}

std::string compress(const ZipEntry& entry) {
    if (entry.kind != ZipEntry::file) return entry.data;
    switch (entry.method) {
        case ZipMethod::stored: return entry.data;
        case ZipMethod::deflate: return raw_deflate(entry.data);
        case ZipMethod::zstd: return zstd_frame(entry.data);
        case ZipMethod::xz: return xz_stream(entry.data);
    }
    return entry.data;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const ZipEntry& entry : entries) {
        const std::string packed = compress(entry);
        const auto method = entry.kind == ZipEntry::file ? static_cast<std::uint16_t>(entry.method) : 0;
        const std::uint32_t crc =
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()));
        const std::uint32_t size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
        const std::uint16_t needed = method == 93 || method == 95 ? 63 : 20;
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        auto common = [&](std::string& header) {
            put16(header, needed);
            put16(header, 0x0800);  // names in UTF-8
            put16(header, method);
            put16(header, 0);       // time
            put16(header, 0x5821);  // date: 2024-01-01
            put32(header, crc);
            put32(header, static_cast<std::uint32_t>(packed.size()));
            put32(header, size);
            put16(header, static_cast<std::uint32_t>(entry.name.size()));
            put16(header, 0);  // extra field
        };
        put32(out, 0x04034b50);
        common(out);
        out += entry.name;
        out += packed;

        const std::uint32_t mode = entry.kind == ZipEntry::folder    ? 040755
                                   : entry.kind == ZipEntry::symlink ? 0120777
                                                                     : 0100644;
        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 20);  // made on Unix
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, (mode << 16) | (entry.kind == ZipEntry::folder ? 0x10 : 0));
        put32(central, offset);
        central += entry.name;
    }
    const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

std::vector<ZipEntry> pack_entries(const std::string& top, ZipMethod method) {
    std::string weights;
    for (int i = 0; i < 4000; ++i) weights += "weight " + std::to_string(i * 7919 % 10007) + "\n";
    return {
        ZipEntry::folder_entry(top + "/"),
        ZipEntry::folder_entry(top + "/model/"),
        {top + "/model/model.bin", weights, ZipEntry::file, method},
        {top + "/model/config.json", "{\"add_source_bos\": false}\n", ZipEntry::file, method},
        {top + "/sentencepiece.model", "spm bytes", ZipEntry::file, method},
        {top + "/metadata.json", "{\"source_prefix\": \"\"}", ZipEntry::file, method},
    };
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_tree(const std::filesystem::path& folder, const std::vector<ZipEntry>& entries) {
    for (const ZipEntry& entry : entries) {
        if (entry.kind == ZipEntry::folder) {
            std::filesystem::create_directories(folder / entry.name);
        } else if (entry.kind == ZipEntry::file) {
            std::filesystem::create_directories((folder / entry.name).parent_path());
            write_file(folder / entry.name, entry.data);
        }
    }
}

std::string seven_zip(const std::filesystem::path& folder, const std::string& method) {
    const std::filesystem::path archive = folder.string() + ".zip";
    std::filesystem::remove(archive);
    // The paths are made by the test itself (a temporary folder), without quotes in them.
    const std::string command = "cd '" + folder.string() + "' && 7z a -tzip -mm=" + method + " -bso0 -bsp0 '" +
                                archive.string() + "' . > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("7z failed: " + command);
    return read_file(archive);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return lower_hex(digest, length);
}

}  // namespace quorvel::testing
