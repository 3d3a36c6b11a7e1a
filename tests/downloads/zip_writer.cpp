#include "zip_writer.hpp"

#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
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

// ZIP's LZMA method: the LZMA SDK version, the size of the properties, the
// properties (with the dictionary size) and the raw stream with its end marker.
std::string lzma_data(const std::string& data, std::optional<std::uint32_t> dictionary) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0)) throw std::runtime_error("lzma");
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string raw(data.size() + data.size() / 2 + 1024, '\0');
    std::size_t size = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                               reinterpret_cast<std::uint8_t*>(raw.data()), &size, raw.size()) != LZMA_OK)
        throw std::runtime_error("lzma");
    raw.resize(size);
    std::uint8_t properties[5];
    if (lzma_properties_encode(&filters[0], properties) != LZMA_OK) throw std::runtime_error("lzma");
    std::string out{9, 20, 5, 0};
    out.push_back(static_cast<char>(properties[0]));
    if (dictionary) put32(out, *dictionary);
    else out.append(reinterpret_cast<const char*>(properties + 1), 4);
    return out + raw;
}

std::string compress(const ZipEntry& entry) {
    if (entry.kind != ZipEntry::file) return entry.data;
    switch (entry.method) {
        case ZipMethod::stored: return entry.data;
        case ZipMethod::deflate: return raw_deflate(entry.data);
        case ZipMethod::lzma: return lzma_data(entry.data, entry.lzma_dictionary);
        case ZipMethod::zstd: return zstd_frame(entry.data);
        case ZipMethod::xz: return xz_stream(entry.data);
    }
    return entry.data;
}

std::uint32_t crc_of(const std::string& data) {
    return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// The fields local and central headers share, from "version needed" to the extra field's length.
struct HeaderFields {
    std::uint16_t method = 0;
    std::uint16_t flags = 0x0800;  // names in UTF-8
    std::uint32_t crc = 0;
    std::uint32_t packed_size = 0;
    std::uint32_t size = 0;
    std::size_t name_length = 0;
};

void put_fields(std::string& out, const HeaderFields& fields) {
    put16(out, fields.method == 14 || fields.method == 93 || fields.method == 95 ? 63 : 20);
    put16(out, fields.flags);
    put16(out, fields.method);
    put16(out, 0);       // time
    put16(out, 0x5821);  // date: 2024-01-01
    put32(out, fields.crc);
    put32(out, fields.packed_size);
    put32(out, fields.size);
    put16(out, static_cast<std::uint32_t>(fields.name_length));
    put16(out, 0);  // extra field
}

std::string local_header(const HeaderFields& fields, const std::string& name) {
    std::string out;
    put32(out, 0x04034b50);
    put_fields(out, fields);
    return out + name;
}

void put_central_header(std::string& central, const HeaderFields& fields, const std::string& name,
                        ZipEntry::Kind kind, std::uint32_t offset) {
    const std::uint32_t mode = kind == ZipEntry::folder ? 040755 : kind == ZipEntry::symlink ? 0120777 : 0100644;
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made on Unix
    put_fields(central, fields);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, (mode << 16) | (kind == ZipEntry::folder ? 0x10 : 0));
    put32(central, offset);
    central += name;
}

void put_end_of_central_directory(std::string& out, std::size_t entries, std::size_t central_size,
                                  std::size_t central_offset) {
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries));
    put16(out, static_cast<std::uint32_t>(entries));
    put32(out, static_cast<std::uint32_t>(central_size));
    put32(out, static_cast<std::uint32_t>(central_offset));
    put16(out, 0);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries, bool central_directory) {
    std::string out, central;
    for (const ZipEntry& entry : entries) {
        const std::string packed = compress(entry);
        HeaderFields fields;
        fields.method = entry.kind == ZipEntry::file ? static_cast<std::uint16_t>(entry.method) : 0;
        fields.crc = crc_of(entry.data);
        fields.packed_size = static_cast<std::uint32_t>(packed.size());
        fields.size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
        fields.name_length = entry.name.size();
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        if (entry.sizes_after_data) {
            HeaderFields local = fields;
            local.flags |= 0x0008;
            local.crc = local.packed_size = local.size = 0;
            out += local_header(local, entry.name) + packed;
            put32(out, 0x08074b50);
            put32(out, fields.crc);
            put32(out, fields.packed_size);
            put32(out, fields.size);
            fields.flags |= 0x0008;
        } else {
            out += local_header(fields, entry.name) + packed;
        }
        put_central_header(central, fields, entry.name, entry.kind, offset);
    }
    if (!central_directory) return out;
    const std::size_t central_offset = out.size();
    out += central;
    put_end_of_central_directory(out, entries.size(), central.size(), central_offset);
    return out;
}

OverlappingZip overlapping_zip(const std::string& top, int count, std::size_t zeros) {
    const std::string kernel = raw_deflate(std::string(zeros, '\0'));
    const std::uint32_t zeros_crc = crc_of(std::string(zeros, '\0'));
    std::vector<std::string> names, headers(count);
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "part%03d", i);
        names.push_back(top + "/model/" + name);
    }
    // From the last file back: file i's data is a stored block quoting header i+1, then file i+1's data.
    std::vector<HeaderFields> fields(count);
    std::string data = kernel, quoted;
    OverlappingZip zip;
    for (int i = count - 1; i >= 0; --i) {
        if (i < count - 1) {
            const std::string& next = headers[i + 1];
            std::string block{'\0'};  // not the last block, stored
            put16(block, static_cast<std::uint32_t>(next.size()));
            put16(block, static_cast<std::uint32_t>(~next.size() & 0xffff));
            data = block + next + data;
            quoted = next + quoted;
        }
        fields[i].method = 8;
        fields[i].crc = static_cast<std::uint32_t>(crc32_combine(crc_of(quoted), zeros_crc, static_cast<z_off_t>(zeros)));
        fields[i].packed_size = static_cast<std::uint32_t>(data.size());
        fields[i].size = static_cast<std::uint32_t>(quoted.size() + zeros);
        fields[i].name_length = names[i].size();
        headers[i] = local_header(fields[i], names[i]);
        zip.declared_total += fields[i].size;
    }
    std::string central;
    std::string& out = zip.bytes;
    for (const std::string& folder : {top + "/", top + "/model/"}) {
        HeaderFields folder_fields;
        folder_fields.name_length = folder.size();
        put_central_header(central, folder_fields, folder, ZipEntry::folder, static_cast<std::uint32_t>(out.size()));
        out += local_header(folder_fields, folder);
    }
    std::size_t offset = out.size();
    out += headers[0] + data;
    for (int i = 0; i < count; ++i) {
        put_central_header(central, fields[i], names[i], ZipEntry::file, static_cast<std::uint32_t>(offset));
        offset += headers[i].size() + 5;  // the header and the stored block's own header before the next one
    }
    const std::size_t central_offset = out.size();
    out += central;
    put_end_of_central_directory(out, count + 2, central.size(), central_offset);
    return zip;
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
