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

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, zstd = 93, xz = 95 };

struct ZipEntry {
    enum Kind { file, folder, symlink };
    std::string name;  // exactly as stored; folders end with '/'
    std::string data;  // a file's content, or a link's target
    Kind kind = file;
    ZipMethod method = ZipMethod::deflate;
    std::optional<std::uint32_t> declared_size;  // the uncompressed size written in the headers

    static ZipEntry folder_entry(std::string name) { return {std::move(name), "", folder}; }
};

std::string make_zip(const std::vector<ZipEntry>& entries);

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
