// Throughput of the verified download (HTTPS on loopback, SHA-256, fsync) and
// of unpacking a 100 MB language pack. A plain harness: best of a few runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "fakes/fake_platform.hpp"
#include "https_server.hpp"
#include "models/download.hpp"
#include "models/unpack.hpp"
#include "test_certificates.hpp"
#include "zip_writer.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
// Decimal megabytes, not mebibytes: the 256 MiB body of the download prints as 268.4 MB.
constexpr double kMB = 1e6;

// Bytes that compress about as well as a quantised model's weights.
std::string weights(std::size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on every run, so results can be compared. It must not be
    // zero, since the shifts and xors below would then yield zeros for ever.
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < size; i += 4) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The mask lets 18 of the 32 bits vary and keeps the others zero, which leaves the
        // compressors something to remove.
        const std::uint32_t value = static_cast<std::uint32_t>(x) & 0x0f3f00ff;  // a few varying bits per word
        // The last copy is cut to what is left: for a size of 10, the step at 8 writes two bytes.
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(4, size - i));
    }
    return bytes;
}

double best_seconds(int runs, const std::function<void()>& run) {
    // Larger than any real time, so the first run always replaces it.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

[[noreturn]] void fail(const Error& error, const char* what) {
    std::fprintf(stderr, "%s failed: %s\n", what, error.text().c_str());
    std::exit(1);
}

// Does nothing on success; an error goes to the overload above, which ends the program.
void fail(const Status& status, const char* what) {
    if (!status) fail(status.error(), what);
}

void bench_download(const std::filesystem::path& folder) {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    testing::TestCertificates certificates(folder);
    testing::TestHttpsServer server(certificates);
    const std::string body = weights(256u << 20);
    server.route("/model", testing::Reply::ok(body));
    // Size and hash are taken from the served body itself, so the verification has to succeed and
    // its cost is part of the time.
    const Asset asset{server.url("/model"), body.size(), testing::sha256_hex(body)};
    const DownloadOptions options{certificates.ca_file().string()};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t calls = 0;
    const double seconds = best_seconds(3, [&] {
        // Starts again with each run, so the count printed is that of the last run, not the sum of
        // three.
        calls = 0;
        auto file = download_verified(asset, folder / "model.partial", [&](std::uint64_t) { ++calls; }, cancel, options);
        if (!file) fail(file.error(), "download");
        std::filesystem::remove(*file);  // each run creates its file new
    });
    std::printf("download+verify  %7.1f MB in %.3f s: %7.1f MB/s (%llu progress calls)\n", body.size() / kMB,
                seconds, body.size() / kMB / seconds, static_cast<unsigned long long>(calls));
}

void bench_unpack(const std::filesystem::path& folder, testing::ZipMethod method, const char* name) {
    auto entries = testing::pack_entries("translate-de_en-1_0", method);
    // Relies on the order in which pack_entries returns its entries: index 2 has to be the model.
    entries[2].data = weights(100'000'000);  // model/model.bin
    const std::string archive = testing::make_zip(entries);
    testing::write_file(folder / ".de_en.partial", archive);
    std::uint64_t unpacked = 0;
    for (const auto& entry : entries) unpacked += entry.data.size();
    const double seconds = best_seconds(3, [&] {
        // The archive is written once, before the timing, and every run reads it and names the
        // same target folder.
        fail(unpack_pack(folder / ".de_en.partial", folder / "packs" / "de_en", {unpacked_size_limit(archive.size())}),
             "unpack");
    });
    // The rate counts unpacked bytes, not archive bytes, so the methods can be compared whatever
    // their compression.
    std::printf("unpack %-9s %7.1f MB archive, %7.1f MB out in %.3f s: %7.1f MB/s out\n", name, archive.size() / kMB,
                unpacked / kMB, seconds, unpacked / kMB / seconds);
}

}  // namespace

int main() {
    testing::TempDir temp;
    bench_download(temp.path());
    bench_unpack(temp.path(), testing::ZipMethod::deflate, "deflate");
    bench_unpack(temp.path(), testing::ZipMethod::stored, "stored");
    bench_unpack(temp.path(), testing::ZipMethod::zstd, "zstd");
    return 0;
}
