#pragma once
// ZIP archives for tests, written byte by byte so that names, entry kinds,
// methods and declared sizes are exactly what a test asks for; and archives
// made by the 7z tool for the methods only it writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, lzma = 14, zstd = 93, xz = 95 };

struct ZipEntry {
    enum Kind { file, folder, symlink };
    std::string name;  // exactly as stored; folders end with '/'
    std::string data;  // a file's content, or a link's target
    Kind kind = file;
    ZipMethod method = ZipMethod::deflate;
    std::optional<std::uint32_t> declared_size;  // the uncompressed size written in the headers
    // Sizes and checksum in a data descriptor after the data, zeros in the local header.
    bool sizes_after_data = false;
    // lzma entries: the dictionary size the header asks the decoder for (the data
    // is compressed with a small one, which any larger dictionary decodes).
    std::optional<std::uint32_t> lzma_dictionary;

    static ZipEntry folder_entry(std::string name) { return {std::move(name), "", folder}; }
};

// The archive; without `central_directory` only the local entries, as a
// reader that finds no central directory reads them one after another.
std::string make_zip(const std::vector<ZipEntry>& entries, bool central_directory = true);

// A "zip bomb" of the overlapping kind: the folders "<top>/" and "<top>/model/",
// then `count` files "<top>/model/partNNN" whose deflate data overlap. Each
// file's data quotes the local headers after it in stored blocks and ends in
// one shared block of `zeros` zero bytes; every header declares its file's
// true size, so the archive is tiny and its files are huge.
struct OverlappingZip {
    std::string bytes;
    std::uint64_t declared_total = 0;  // the sizes of all files together
};
OverlappingZip overlapping_zip(const std::string& top, int count, std::size_t zeros);

// The standard layout: "<top>/model/model.bin", "<top>/sentencepiece.model", "<top>/metadata.json".
std::vector<ZipEntry> pack_entries(const std::string& top, ZipMethod method = ZipMethod::deflate);

// Writes the files of `entries` (files and folders only) under `folder`.
void write_tree(const std::filesystem::path& folder, const std::vector<ZipEntry>& entries);

// Runs `7z a -tzip -mm=<method>` on everything in `folder`; returns the archive's bytes.
std::string seven_zip(const std::filesystem::path& folder, const std::string& method);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
std::string sha256_hex(const std::string& bytes);

}  // namespace quorvel::testing
