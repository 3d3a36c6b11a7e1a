/*
 * Runs download_verified against an HTTPS server on the loopback address and checks the returned
 * path or error, the files left in the folder and the progress reported. The shared fixture holds
 * the server, the options, the cancel flag and the destination: a test sets up a route and changes
 * those members first, then fetches, then inspects the folder. Two derived fixtures repeat this
 * over tables, one for things already lying at the destination's name and one for stalled servers.
 * The last tests use a fake clock to check how often progress events reach the window and what
 * they contain.
 */
#include "models/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "fakes/fake_platform.hpp"
#include "https_server.hpp"
#include "test_certificates.hpp"
#include "zip_writer.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::sha256_hex;
using testing::TempDir;

// One message covers a wrong digest, a body longer than the manifest says, and an empty body where
// a file was expected.
const char* const kCorrupt = "the download is corrupt (checksum mismatch); please retry";

// Pseudo-random bytes from a fixed start value: the same size gives the same body in each run, and
// a lost, repeated or swapped piece changes the digest, which a body of equal bytes could hide.
// The start value must not be zero, because the shifts and XORs would then yield zeros for ever.
std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : body) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return body;
}

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The loopback server is reached directly, whatever proxy the machine names.
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
    }

    // Describes the body truthfully but adds no route; tests that shape their own Reply register
    // it themselves and use this for the matching size and digest.
    Asset entry(const std::string& path, const std::string& body) {
        return Asset{server.url(path), body.size(), sha256_hex(body)};
    }
    // The plain case: routes the body with a normal answer and returns the entry that fits it.
    Asset serve(const std::string& path, const std::string& body) {
        server.route(path, Reply::ok(body));
        return entry(path, body);
    }
    // Reads the destination, the flag and the options as they are at the call, so a test changes
    // them beforehand. Progress is appended and not cleared, which matters to a test that fetches
    // in a loop.
    Result<std::filesystem::path> fetch(const Asset& asset) {
        return download_verified(asset, destination, [&](std::uint64_t n) { progress.push_back(n); }, cancel, options);
    }
    // A file at the destination's name, from an earlier attempt: it is left as it is.
    void leave_old_file() {
        // The flag set below changes what nothing_written expects: from then on this file has to
        // be there, unchanged.
        testing::write_file(destination, kOldFile);
        old_file_left = true;
    }
    // The download's folder holds nothing it wrote, only a file left there before.
    bool nothing_written() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(destination.parent_path()))
            names.push_back(entry.path().filename().string());
        // With no old file the folder must be empty. With one, "file.partial" must be the only
        // name and hold its old text, so a body left behind under another name fails the check
        // too.
        if (!old_file_left) return names.empty();
        return names == std::vector<std::string>{"file.partial"} && testing::read_file(destination) == kOldFile;
    }

    static constexpr const char* kOldFile = "from an earlier attempt";

    // The order of these members matters: the certificates are written into the folder, the server
    // needs the certificates, and the options name their CA file. Destruction runs the other way
    // round, so the folder outlives the server.
    TempDir temp;
    testing::TestCertificates certificates{temp.path()};
    testing::TestHttpsServer server{certificates};
    // The 60 seconds are the stall limit, far more than the loopback needs; the stall tests set
    // their own.
    DownloadOptions options{certificates.ca_file().string(), 60s};
    // Shared, so that another thread or a progress callback can set it while the download runs.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::uint64_t> progress;
    // The initialiser also creates the folder, because a download does not create a missing one.
    std::filesystem::path destination = [&] {
        std::filesystem::create_directories(temp / "downloads");
        return temp / "downloads" / "file.partial";
    }();
    bool old_file_left = false;
};

TEST_F(DownloadTest, WritesAndVerifiesTheBodyWithProgressPerChunk) {
    const std::string body = body_of(300'000);
    auto status = fetch(serve("/model.nmod", body));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, destination);
    EXPECT_EQ(testing::read_file(destination), body);

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), body.size());
    // Each value is the running total, so the difference to the one before is the size of a piece.
    // 300,000 bytes in pieces of at most 65,536 need five calls or more.
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const std::uint64_t previous = i ? progress[i - 1] : 0;
        EXPECT_GT(progress[i], previous) << "never called with an empty chunk";
        EXPECT_LE(progress[i] - previous, 65536u) << "pieces of at most 64 KiB";
    }

    // A plain GET: curl's Accept, no user agent, no content coding asked for.
    const std::string request = server.last_request("/model.nmod");
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /model.nmod HTTP/1.1");
    EXPECT_NE(request.find("\r\nAccept: */*"), std::string::npos) << request;
    EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
    EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos) << request;
}

// The header claims gzip while the body is not compressed. A client that decoded it would fail or
// store other bytes; the digest in the entry is that of the bytes as sent.
TEST_F(DownloadTest, BodyIsStoredAsSentWithoutContentDecoding) {
    const std::string body = body_of(1000);
    Reply reply = Reply::ok(body);
    reply.headers.push_back("Content-Encoding: gzip");
    server.route("/coded", reply);
    auto status = fetch(entry("/coded", body));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(testing::read_file(destination), body);
}

// Without an announced length the closing of the connection is the regular end of the body, not a
// dropped connection as in EarlyCloseDropsTheConnection.
TEST_F(DownloadTest, BodyWithoutLengthEndsWithTheConnection) {
    const std::string body = body_of(200'000);
    Reply reply = Reply::ok(body);
    reply.send_length = false;
    server.route("/unsized", reply);
    auto status = fetch(entry("/unsized", body));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(testing::read_file(destination), body);
}

// No piece arrives, so progress is never called, yet the file is still created and its path
// returned.
TEST_F(DownloadTest, EmptyBodyIsTheDigestOfNothingWithoutProgress) {
    auto status = fetch(serve("/empty", ""));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, destination);
    EXPECT_EQ(std::filesystem::file_size(destination), 0u);
    EXPECT_TRUE(progress.empty());
}

// Both digests belong to another body. The one in capitals makes sure that accepting capitals does
// not mean accepting any digest written in them. The size is right, so only the digest can fail.
TEST_F(DownloadTest, DigestMismatchesAreCorrupt) {
    const std::string body = body_of(5000);
    server.route("/file", Reply::ok(body));
    struct Case {
        const char* name;
        std::string digest;
    };
    std::string upper = sha256_hex("other");
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Case& c : {Case{"another file's digest", sha256_hex("other")}, Case{"its digest in capitals", upper}}) {
        leave_old_file();
        auto status = fetch(Asset{server.url("/file"), body.size(), c.digest});
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().text(), kCorrupt) << c.name;
        EXPECT_TRUE(nothing_written()) << c.name;
    }
}

// Hexadecimal digits mean the same in either case, so the entry's digest is compared without
// regard to it.
TEST_F(DownloadTest, DigestInCapitalsIsTheSameDigest) {
    const std::string body = body_of(5000);
    std::string upper = sha256_hex(body);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto status = fetch(Asset{serve("/file", body).url, body.size(), upper});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(testing::read_file(*status), body);
}

TEST_F(DownloadTest, EntriesThatCannotBeRightAreRefusedBeforeTheDownload) {
    const std::string body = body_of(100);
    const Asset good = serve("/file", body);
    const std::string url = good.url;
    struct Case {
        const char* name;
        Asset asset;
        const char* error;  // after "invalid download entry: "
    };
    // Each row spoils one field of an entry that would otherwise succeed. The NUL row passes the
    // length 10 because a string built from the bare pointer would end at the NUL and be empty.
    // Dropping the first digit leaves 63, while putting a "g" in its place keeps 64, so that row
    // tests the letter and not the length.
    const Case cases[] = {
        {"a NUL in the url", {url + std::string("\0/../other", 10), good.size, good.sha256}, "url holds a control character"},
        {"a line feed in the url", {url + "\nHost: x", good.size, good.sha256}, "url holds a control character"},
        {"a tab in the url", {url + "\t", good.size, good.sha256}, "url holds a control character"},
        {"a DEL in the url", {url + "\x7f", good.size, good.sha256}, "url holds a control character"},
        {"plain http", {"http://127.0.0.1:1/file", good.size, good.sha256}, "url is not an https address"},
        {"another scheme", {"file:///etc/passwd", good.size, good.sha256}, "url is not an https address"},
        {"no scheme", {"not a url", good.size, good.sha256}, "url is not an https address"},
        {"an empty url", {"", good.size, good.sha256}, "url is not an https address"},
        {"only the scheme", {"https://", good.size, good.sha256}, "url is not an https address"},
        {"an empty digest", {url, good.size, ""}, "sha256 is not 64 hexadecimal digits"},
        {"a digest one digit short", {url, good.size, good.sha256.substr(1)}, "sha256 is not 64 hexadecimal digits"},
        {"a digest with a letter past f", {url, good.size, "g" + good.sha256.substr(1)},
         "sha256 is not 64 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        auto status = fetch(c.asset);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().text(), std::string("invalid download entry: ") + c.error) << c.name;
        EXPECT_TRUE(nothing_written()) << c.name;
    }
    // The digest rows carry a URL that works, so zero requests shows that the whole entry is
    // checked before the server is asked.
    EXPECT_EQ(server.hits("/file"), 0);
}

// Something planted at the destination's name, and what must still be there afterwards.
struct PlantedCase {
    const char* name;
    // Called before the download with the destination and a path beyond the download folder; a
    // link that was followed would show up as a changed or new file at the second path.
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)> plant;
    mode_t type;  // of what lies at the name, never followed
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

// Each row creates one kind of thing at the name, and its type is what lstat must still report
// after the download.
std::vector<PlantedCase> planted_cases() {
    namespace fs = std::filesystem;
    return {
        {"a link to a file outside",
         [](const fs::path& at, const fs::path& outside) {
             testing::write_file(outside, "not ours");
             fs::create_symlink(outside, at);
         },
         S_IFLNK},
        {"a link to nothing", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
         S_IFLNK},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, S_IFIFO},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, S_IFDIR},
        {"a file of an earlier attempt", [](const fs::path& at, const fs::path&) { testing::write_file(at, "old"); },
         S_IFREG},
    };
}

// DownloadTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PlantedNameTest : public DownloadTest, public ::testing::WithParamInterface<PlantedCase> {};

// An occupied name does not fail the download: the body goes to another file in the same folder.
// Callers must therefore use the returned path and not the one they asked for.
TEST_P(PlantedNameTest, BodyGoesToAFileOfItsOwnAndWhatLiesAtTheNameIsLeft) {
    const PlantedCase& c = GetParam();
    const std::filesystem::path outside = temp / "outside";
    c.plant(destination, outside);
    // A reader keeps a FIFO from blocking a writer that opens it anyway: the test then fails instead of hanging.
    const int reader = c.type == S_IFIFO ? ::open(destination.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const std::string body = body_of(3000);
    auto status = fetch(serve("/file", body));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->parent_path(), destination.parent_path());
    // The replacement name must still be recognised as belonging to "file.partial".
    EXPECT_TRUE(is_download_file_name(status->filename().string(), "file.partial")) << *status;
    EXPECT_NE(*status, destination);
    EXPECT_EQ(testing::read_file(*status), body);

    struct stat info {};
    // lstat looks at the entry itself. stat would follow the links, report a regular file for the
    // first row and fail for the link to nothing.
    ASSERT_EQ(::lstat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.type) << "what lies at the name stays";
    if (c.type == S_IFREG) {
        EXPECT_EQ(testing::read_file(destination), "old");
    }
    // Making one side a std::string compares the characters; two const char pointers would compare
    // addresses.
    if (c.name == std::string("a link to a file outside")) {
        EXPECT_EQ(testing::read_file(outside), "not ours");
    }
    if (c.name == std::string("a link to nothing")) {
        EXPECT_FALSE(std::filesystem::exists(outside));
    }
    if (reader >= 0) {
        char byte = 0;
        // A non-blocking read of an empty FIFO gives 0 when no writer is connected. Data in it
        // would give 1, and a writer that still had it open would give -1.
        EXPECT_EQ(::read(reader, &byte, 1), 0) << "the FIFO received nothing and no writer opened it";
        ::close(reader);
    }
}

// Test names may hold only letters, digits and underscores, so the rows are numbered; their
// readable names come from PrintTo.
INSTANTIATE_TEST_SUITE_P(Planted, PlantedNameTest, ::testing::ValuesIn(planted_cases()),
                         [](const auto& info) { return std::to_string(info.index); });

// The name holds a link, so the body went to another file before the digest failed. The clean-up
// has to delete that file, neither the link nor what it points to.
TEST_F(DownloadTest, FailureRemovesOnlyTheFileItCreated) {
    const std::filesystem::path outside = temp / "outside";
    testing::write_file(outside, "not ours");
    std::filesystem::create_symlink(outside, destination);
    auto status = fetch(Asset{serve("/file", body_of(100)).url, 100, sha256_hex("other")});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), kCorrupt);
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(destination.parent_path())) names.push_back(entry.path());
    EXPECT_EQ(names, std::vector<std::filesystem::path>{destination}) << "the link stays, the body's file is gone";
    EXPECT_TRUE(std::filesystem::is_symlink(destination));
    EXPECT_EQ(testing::read_file(outside), "not ours");
}

// The digest is that of the full 2,000,000 bytes, so only the size of 100,000 can reject the body.
// A piece is at most 64 KiB, so the first one fits under the limit and progress is not empty.
TEST_F(DownloadTest, BodyLongerThanTheManifestSizeStopsAsCorrupt) {
    const std::string body = body_of(2'000'000);
    server.route("/long", Reply::ok(body));
    auto status = fetch(Asset{server.url("/long"), 100'000, sha256_hex(body)});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), kCorrupt);
    EXPECT_TRUE(nothing_written());
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.back(), 100'000u) << "nothing beyond the manifest size is written";
}

TEST_F(DownloadTest, ErrorStatusesFailWithTheirDescription) {
    struct Case {
        int status;
        const char* reason_sent;
        const char* description;
    };
    // The phrase in the error comes from the code and not from the server: 403 sent as "Nope" is
    // still described as "Forbidden". Codes without a known phrase, 499 and 599, show the number
    // alone. The 400s count as client errors and the 500s as server errors.
    const Case cases[] = {
        {404, "Not Found", "HTTP status client error (404 Not Found)"},
        {403, "Nope", "HTTP status client error (403 Forbidden)"},
        {400, "Bad Request", "HTTP status client error (400 Bad Request)"},
        {499, "Whatever", "HTTP status client error (499)"},
        {500, "Internal Server Error", "HTTP status server error (500 Internal Server Error)"},
        {503, "Service Unavailable", "HTTP status server error (503 Service Unavailable)"},
        {599, "Odd", "HTTP status server error (599)"},
    };
    for (const Case& c : cases) {
        Reply reply = Reply::ok("an error page");
        reply.status = c.status;
        reply.reason = c.reason_sent;
        const std::string path = "/status/" + std::to_string(c.status);
        server.route(path, reply);
        leave_old_file();
        // fetch appends, so values of an earlier round would otherwise be taken for this one's.
        progress.clear();
        // The entry fits the error page in size and digest, so nothing but the status can make
        // this fail.
        auto status = fetch(entry(path, "an error page"));
        ASSERT_FALSE(status) << c.status;
        const std::string url = server.url(path);
        EXPECT_EQ(status.error().text(),
                  "download failed: " + url + ": " + c.description + " for url (" + url + ")");
        EXPECT_TRUE(nothing_written()) << c.status << ": the earlier attempt's file is removed";
        EXPECT_TRUE(progress.empty()) << "the error body is not downloaded";
    }
}

// Only the 400s and 500s are refused for their status. Others, even a 304, go on to the check of
// the body, where an empty one does not match the entry and is reported as corrupt.
TEST_F(DownloadTest, OtherStatusesAreAcceptedAndTheirBodyChecked) {
    for (int code : {304, 203, 299}) {
        Reply reply = Reply::ok("");
        reply.status = code;
        reply.reason = "Whatever";
        const std::string path = "/other/" + std::to_string(code);
        server.route(path, reply);
        auto status = fetch(Asset{server.url(path), 100, sha256_hex("the real file")});
        ASSERT_FALSE(status) << code;
        EXPECT_EQ(status.error().text(), kCorrupt) << code;
        EXPECT_TRUE(nothing_written());
    }
}

TEST_F(DownloadTest, FollowsTenRedirectsButNotEleven) {
    const std::string body = body_of(10'000);
    server.route("/hop/0", Reply::ok(body));
    // Each hop leads to the next lower number, so starting at /hop/10 takes ten redirects to reach
    // the file at /hop/0, and /hop/11 takes eleven.
    for (int i = 1; i <= 11; ++i) server.route("/hop/" + std::to_string(i), Reply::redirect("/hop/" + std::to_string(i - 1)));

    auto ten = fetch(entry("/hop/10", body));
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(testing::read_file(destination), body);
    EXPECT_EQ(server.hits("/hop/0"), 1);

    // The successful fetch left its body at the destination. This overwrites it with the old text,
    // so that the check at the end can tell whether the second fetch touched it.
    leave_old_file();
    auto eleven = fetch(entry("/hop/11", body));
    ASSERT_FALSE(eleven);
    // message() is the outermost part alone and text() joins the whole chain. Only the former is
    // compared here, with the chain's length showing that a cause is attached.
    EXPECT_EQ(eleven.error().message(), "download failed: " + server.url("/hop/11"));
    EXPECT_EQ(eleven.error().chain().size(), 2u) << eleven.error().text();
    EXPECT_EQ(server.hits("/hop/0"), 1) << "the file is not fetched after the eleventh redirect";
    EXPECT_TRUE(nothing_written());
}

// Nothing is routed at /gone, so the server answers 404. The first URL in the message is the one
// asked for, the second the one that gave the answer; without a redirect they are the same.
TEST_F(DownloadTest, StatusDescriptionNamesTheUrlAfterRedirects) {
    server.route("/moved", Reply::redirect("/gone"));
    auto status = fetch(entry("/moved", "x"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "download failed: " + server.url("/moved") +
                                         ": HTTP status client error (404 Not Found) for url (" +
                                         server.url("/gone") + ")");
}

TEST_F(DownloadTest, RequestFailuresNameTheUrl) {
    // Only HTTPS is fetched, also after a redirect; nothing listens on port 1.
    server.route("/to-plain-http", Reply::redirect("http://127.0.0.1:1/file"));
    // All three pass the check of the entry and fail later, in the request: the first because its
    // redirect leads to plain http, the others because nobody answers. The scheme in capitals
    // counts as https, otherwise the last would be reported as an invalid entry.
    const std::string urls[] = {server.url("/to-plain-http"), "https://127.0.0.1:1/file", "HTTPS://127.0.0.1:1/file"};
    for (const std::string& url : urls) {
        leave_old_file();
        auto status = fetch(Asset{url, 10, sha256_hex("x")});
        ASSERT_FALSE(status) << url;
        EXPECT_EQ(status.error().message(), "download failed: " + url);
        // Has to stop the test on failure, because the next line reads the second element.
        ASSERT_EQ(status.error().chain().size(), 2u) << status.error().text();
        EXPECT_FALSE(status.error().chain()[1].empty());
        EXPECT_TRUE(nothing_written()) << url;
    }
}

TEST_F(DownloadTest, CertificateFromAnotherAuthorityIsRefused) {
    testing::TestCertificates stranger(temp.path(), "stranger");
    // The server keeps its own certificate; only the authority the client accepts is exchanged, so
    // the handshake fails before a request can be sent.
    options.ca_file = stranger.ca_file().string();
    const std::string body = body_of(100);
    leave_old_file();
    auto status = fetch(serve("/file", body));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "download failed: " + server.url("/file"));
    EXPECT_NE(status.error().text().find("certificate"), std::string::npos) << status.error().text();
    EXPECT_TRUE(nothing_written());
    EXPECT_EQ(server.hits("/file"), 0) << "no request is sent over an unverified connection";
}

TEST_F(DownloadTest, EarlyCloseDropsTheConnection) {
    const std::string body = body_of(300'000);
    Reply reply = Reply::ok(body);
    // The answer announces 300,000 bytes but ends after 100,000. The missing rest is reported as a
    // dropped connection and not as a corrupt file.
    reply.body_limit = 100'000;
    server.route("/cut", reply);
    auto status = fetch(entry("/cut", body));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "the connection dropped");
    EXPECT_EQ(status.error().chain().size(), 2u) << status.error().text();
    EXPECT_TRUE(nothing_written());
}

struct StallCase {
    const char* name;
    // Decides how far the answer gets: a timeout before the headers is a failed request and names
    // the URL, one in the middle of the body is a dropped connection.
    bool before_headers;
    bool cancel;
    const char* outermost;  // with "{}" for the URL
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class StallTest : public DownloadTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, StalledServerEndsByTimeoutOrCancel) {
    const StallCase& c = GetParam();
    const std::string body = body_of(200'000);
    Reply reply = Reply::ok(body);
    reply.stall_before_headers = c.before_headers;
    reply.body_limit = 50'000;
    reply.stall_after_limit = true;
    server.route("/stall", reply);

    // With a cancel, the stall limit is far away: only the cancel can end it in time.
    options.stall_timeout = c.cancel ? 600s : 1s;
    // Stays without a thread in the rows that do not cancel, hence the joinable() check below. The
    // flag is captured as its own shared pointer, so the thread does not depend on the fixture.
    std::thread canceller;
    if (c.cancel) canceller = std::thread([flag = cancel] {
        std::this_thread::sleep_for(300ms);
        flag->store(true);
    });
    auto status = fetch(entry("/stall", body));
    // Comes before the assertions: a fatal one returns from the test, and destroying a thread that
    // is still joinable ends the whole process.
    if (canceller.joinable()) canceller.join();

    ASSERT_FALSE(status);
    std::string outermost = c.outermost;
    // The port of the server is known only at run time, so the table holds "{}" and the real URL
    // is put in here.
    if (auto at = outermost.find("{}"); at != std::string::npos) outermost.replace(at, 2, server.url("/stall"));
    EXPECT_EQ(status.error().message(), outermost) << status.error().text();
    EXPECT_TRUE(nothing_written());
}

// A cancel gives the same message in both phases, while a timeout is reported according to the
// phase it falls in.
INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
                         ::testing::Values(StallCase{"before headers, no cancel", true, false, "download failed: {}"},
                                           StallCase{"mid body, no cancel", false, false, "the connection dropped"},
                                           StallCase{"before headers, cancel", true, true, "cancelled"},
                                           StallCase{"mid body, cancel", false, true, "cancelled"}),
                         [](const auto& info) { return std::to_string(info.index); });

// The first progress call sets the flag, and exactly one call in total shows that no further piece
// was taken. At 16,384 bytes and 20 ms a piece the body needs 62 pieces and over a second, so most
// of it is still to come by then. fetch is not used because its callback only records.
TEST_F(DownloadTest, CancelMidBodyStopsBeforeTheNextRead) {
    const std::string body = body_of(1'000'000);
    Reply reply = Reply::ok(body);
    reply.chunk_size = 16384;
    reply.chunk_delay = 20ms;
    server.route("/slow", reply);
    auto status = download_verified(
        entry("/slow", body), destination,
        [&](std::uint64_t n) {
            progress.push_back(n);
            cancel->store(true);
        },
        cancel, options);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "cancelled");
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_TRUE(nothing_written());
}

TEST_F(DownloadTest, CancelBeforeTheStartFailsWithoutAFile) {
    cancel->store(true);
    leave_old_file();
    auto status = fetch(serve("/file", body_of(100)));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "cancelled");
    EXPECT_TRUE(nothing_written());
}

// The folder is missing and is not created. The error is the system's alone, without the "download
// failed" that goes in front of network errors.
TEST_F(DownloadTest, DestinationThatCannotBeCreatedFailsWithTheSystemError) {
    destination = temp / "missing-folder" / "file.partial";
    auto status = fetch(serve("/file", body_of(100)));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "No such file or directory (os error 2)");
}

// ---- the progress throttle ----

class ThrottleTest : public ::testing::Test {
protected:
    // Returns all download events sent so far, not only the new ones, so the expected counts below
    // add up over a test.
    std::vector<Json> sent() {
        std::vector<Json> payloads;
        for (auto& event : fake.shell.events_named("download")) payloads.push_back(event.payload);
        return payloads;
    }

    testing::FakePlatform fake;
    App app{fake.platform()};
};

TEST_F(ThrottleTest, SendsAtMostOneEventPer150Milliseconds) {
    // Its interval starts here, not at the first event: the call at 149 ms is still dropped and
    // the one at 150 ms goes out. The dropped call at 250 ms does not restart the interval, so the
    // next event may follow at 300 ms, 150 after the last one sent.
    ProgressThrottle throttle(app, "de");
    throttle(1, 100);  // at the start: too early
    fake.clock.advance(149ms);
    throttle(2, 100);
    EXPECT_TRUE(sent().empty());
    fake.clock.advance(1ms);
    throttle(3, 100);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].dump(), R"({"id":"de","done":3,"total":100,"finished":false,"error":null})");

    fake.clock.advance(100ms);
    throttle(4, 100);  // dropped, not deferred
    fake.clock.advance(50ms);
    throttle(5, 100);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1]["done"], 5);

    // A clock that reads earlier than the last event counts as no time passed.
    fake.clock.offset = fake.clock.offset.load() - 10s;
    throttle(6, 100);
    EXPECT_EQ(sent().size(), 2u);
}

// These events do not pass through a throttle, so both are sent although the clock stands still; a
// final event must not be lost. A missing error becomes null, and the comparison of the dumped
// text also fixes the names and order of the fields.
TEST_F(ThrottleTest, FinalEventSerialisesTheError) {
    emit_download_progress(app, DownloadEvent{"quorvel", 0, 0, true, "cancelled"});
    emit_download_progress(app, DownloadEvent{"fr", 0, 0, true, std::nullopt});
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].dump(), R"({"id":"quorvel","done":0,"total":0,"finished":true,"error":"cancelled"})");
    EXPECT_EQ(sent()[1].dump(), R"({"id":"fr","done":0,"total":0,"finished":true,"error":null})");
}

}  // namespace
}  // namespace quorvel
