/*
 * Runs installations and deletions of the speech model and of language packs against an in-process
 * HTTPS server, with the clock, the disk query and the shell replaced by fakes. The fixture
 * publishes a manifest whose sizes and digests match what the server sends, and each test then
 * changes one part: a reply, the free space, the files on disk or the moment of a cancel. Results
 * are read from the "download" events sent to the shell, from the packs folder and from the
 * server's hit counts. Installations run either on the test's own thread or on threads that
 * teardown cancels and joins, since their jobs refer to the application.
 */
#include "models/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "fakes/fake_platform.hpp"
#include "https_server.hpp"
#include "models/delete_language.hpp"
#include "models/unpack.hpp"
#include "support/eventually.hpp"
#include "support/worker_gate.hpp"
#include "test_certificates.hpp"
#include "zip_writer.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::WorkerGate;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A clock that moves on 200 ms whenever it is read: every progress call is sent.
class SteppingClock final : public Clock {
public:
    // Returns the time after the step, so two reads are never equal. The lock is needed because
    // installations also read the clock from threads of their own.
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_ += 200ms;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
};

// The fake disk, with a hook that runs at each free-space query: the
// installation asks before its downloads, and each unpacking before it writes.
class WatchedDisk final : public DiskSpace {
public:
    explicit WatchedDisk(DiskSpace& disk) : disk_(disk) {}
    Result<std::uint64_t> available_bytes(const std::filesystem::path& path) override {
        // Runs on the thread that asks and before the answer is fetched, so a hook can hold an
        // installation at this point or change the free space it is about to see.
        if (on_query) on_query();
        return disk_.available_bytes(path);
    }
    std::function<void()> on_query;

private:
    DiskSpace& disk_;
};

// The shared set-up of the tests here. The order of its members matters: the disk wraps the
// fake's, the certificates are written into the fake's temporary folder, and the server and the
// options use the certificates, so each is built after what it needs and destroyed before it.
class InstallTest : public ::testing::Test {
protected:
    // Keeps a proxy configured in the environment from taking the requests meant for the loopback
    // server. Both spellings are set because programs differ in which one they read.
    static void SetUpTestSuite() {
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
    }

    void SetUp() override {
        platform = fake.platform();
        // The clock and the disk have to be replaced before the App is built from this platform.
        platform.clock = &clock;
        platform.disk = &disk;
        app = std::make_unique<App>(platform);
        ::testing::internal::CaptureStderr();
        Status started = setup_app(*app);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started) << started.error().text();
        // Set only once set-up has succeeded; TearDown takes a null state to mean that there is
        // nothing to wind down.
        state = app->app_state();

        // 14 + 200,000 = 200,014 bytes, which the server sends as three chunks of 65,536 and one
        // of 3,406.
        model_body = "QUORVEL MODEL " + std::string(200'000, 'm');
        serve("/quorvel.nmod", model_body);
        manifest.quorvel = {server.url("/quorvel.nmod"), model_body.size(), testing::sha256_hex(model_body)};
        // German gets both directions and French only en_fr, so "de" installs two packs and "fr"
        // one. The order of these calls is the manifest order that later tests count on.
        add_pack("de", "en", testing::make_zip(testing::pack_entries("translate-de_en-1_0")));
        add_pack("en", "de", testing::make_zip(testing::pack_entries("translate-en_de-1_0")));
        add_pack("en", "fr", testing::make_zip(testing::pack_entries("en_fr")));
    }

    // Jobs queued on the workers refer to the application: let them run first.
    void TearDown() override {
        if (!state) return;
        // Cancelling first keeps the join below from waiting on a stalled reply when a test has
        // stopped early at a failed assertion.
        for (const auto& [id, running] : state->downloads.get()) running.cancel->store(true);
        join_downloads();
        drain_stt();
        // An empty job gets its turn after the jobs queued before it, so its completion shows that
        // they have run.
        ASSERT_TRUE(run_job(state->translate_jobs, [](PackCache&) {}));
    }

    void serve(const std::string& path, const std::string& body) { server.route(path, Reply::ok(body)); }

    void add_pack(const std::string& from, const std::string& to, const std::string& archive) {
        const std::string path = "/" + from + "_" + to + ".zip";
        serve(path, archive);
        // Size and digest are computed from the very bytes being served, so a pack verifies unless
        // a test changes one side of the pair.
        manifest.packs.push_back(Pack{from, to, archive.size(), testing::sha256_hex(archive), server.url(path)});
    }
    // Serves `archive` as the pack's, with its size and digest in the manifest.
    void replace_archive(const std::string& from, const std::string& to, const std::string& archive) {
        serve("/" + from + "_" + to + ".zip", archive);
        pack(from, to).size = archive.size();
        pack(from, to).sha256 = testing::sha256_hex(archive);
    }
    // Gives a reference into manifest.packs, which a later add_pack may invalidate. An unknown
    // pair throws, which fails the test instead of quietly changing nothing.
    Pack& pack(const std::string& from, const std::string& to) {
        for (Pack& p : manifest.packs)
            if (p.from == from && p.to == to) return p;
        throw std::logic_error("no such pack");
    }

    // Runs an installation the way `download` starts it, on this thread.
    Json install(const std::string& id) {
        // Shares the fixture's cancel flag, so a test can set it before the installation begins.
        // start_download uses a flag of its own instead.
        RunningDownload running{cancel};
        state->downloads.with([&](auto& downloads) { downloads.emplace(id, running); });
        install_asset(*app, manifest, id, running, options);
        EXPECT_FALSE(state->downloads.get().count(id)) << "the id leaves the map";
        EXPECT_TRUE(running.ended->try_wait()) << "its end is signalled";
        auto events = fake.shell.events_named("download");
        EXPECT_FALSE(events.empty());
        if (events.empty()) return nullptr;
        // Events pile up over the whole test, so the last one belongs to this installation even
        // when a test installs twice.
        return events.back().payload;
    }
    static Json final_event(const std::string& id, const std::optional<std::string>& error) {
        // The last event carries zeros for its two byte counts, whether the installation succeeded
        // or not; a missing error stands for success.
        return to_json(DownloadEvent{id, 0, 0, true, error});
    }
    // Starts an installation the way `download` does: its entry in the map, then a thread of its own that
    // the end of the program waits for.
    RunningDownload start_download(const std::string& id) {
        RunningDownload running;
        state->downloads.with([&](auto& downloads) { downloads.emplace(id, running); });
        // The lambda holds the token from begin() until the thread is done, which is how the end
        // of the program knows that work remains. The id and the running entry are copied, but
        // manifest and options are read through the fixture, so tests must set them before
        // starting and leave them alone until the join.
        download_threads.emplace_back([this, id, running, unfinished = state->work_to_finish->begin()] {
            install_asset(*app, manifest, id, running, options);
        });
        return running;
    }
    void join_downloads() {
        for (auto& thread : download_threads) thread.join();
        // Emptied so that TearDown can call this again after a test has already joined its
        // threads.
        download_threads.clear();
    }
    // A reply for `from`_`to`'s archive that sends half of it and stalls.
    void stall_halfway(const std::string& from, const std::string& to) {
        const std::string archive = testing::make_zip(testing::pack_entries("translate-" + from + "_" + to + "-1_0"));
        Reply stalled = Reply::ok(archive);
        // The announced length, the size and the digest are those of the full archive, so once the
        // stall is released the download can still complete and verify.
        stalled.body_limit = archive.size() / 2;
        stalled.stall_after_limit = true;
        server.route("/" + from + "_" + to + ".zip", stalled);
        pack(from, to).size = archive.size();
        pack(from, to).sha256 = testing::sha256_hex(archive);
    }

    fs::path models_dir() { return fake.models_dir(); }
    fs::path packs() { return models_dir() / "packs"; }
    // A pack counts as installed when its folder holds a "model" folder; the name comes from the
    // language pair, not from the name used inside the archive.
    bool installed(const std::string& name) { return fs::is_directory(packs() / name / "model"); }
    // Names in the packs folder other than installed pack folders.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        if (fs::exists(packs()))
            for (auto& entry : fs::directory_iterator(packs()))
                if (!fs::exists(entry.path() / "model")) names.push_back(entry.path().filename().string());
        return names;
    }
    // Waits for a queued model load by the same means as TearDown: an empty job behind it on the
    // speech worker.
    void drain_stt() { ASSERT_TRUE(run_job(state->stt_jobs, [](SpeechEngine&) {})); }

    testing::FakePlatform fake;
    WatchedDisk disk{fake.disk};
    SteppingClock clock;
    Platform platform;
    std::unique_ptr<App> app;
    std::shared_ptr<AppState> state;

    testing::TestCertificates certificates{fake.temp.path()};
    testing::TestHttpsServer server{certificates};
    DownloadOptions options{certificates.ca_file().string(), 60s};
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    Manifest manifest;
    std::string model_body;
    std::vector<std::thread> download_threads;
};

TEST_F(InstallTest, ModelIsDownloadedRenamedAndThenLoaded) {
    // Taken before the installation, so the load it queues cannot run until the gate is released.
    // That separates "queued" from "already done" in the checks below.
    std::optional<WorkerGate<SpeechEngine>> gate(state->stt_jobs);
    EXPECT_EQ(install("quorvel"), final_event("quorvel", std::nullopt));
    EXPECT_EQ(testing::read_file(models_dir() / "quorvel.nmod"), model_body);
    EXPECT_FALSE(fs::exists(models_dir() / "quorvel.nmod.partial"));
    EXPECT_TRUE(fake.shell.events_named("status-changed").empty()) << "the load waits on its worker";

    gate.reset();
    drain_stt();
    EXPECT_FALSE(fake.shell.events_named("status-changed").empty()) << "the load was queued";

    // Progress went out for the model, all before the final event.
    auto events = fake.shell.events_named("download");
    ASSERT_GE(events.size(), 2u);
    // Leaves out the last event, which is the final one; the event just before it must report the
    // complete size.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].payload["finished"], false);
        EXPECT_EQ(events[i].payload["total"], model_body.size());
    }
    EXPECT_EQ(events[events.size() - 2].payload["done"], model_body.size());
}

TEST_F(InstallTest, ModelFailingItsChecksumKeepsTheOldModelAndLoadsNothing) {
    fs::create_directories(models_dir());
    testing::write_file(models_dir() / "quorvel.nmod", "the old model");
    // The size still fits and the digest alone is wrong, so the whole body arrives in the partial
    // file and is rejected there. The old model must not be touched before the check has passed.
    manifest.quorvel.sha256 = testing::sha256_hex("another model");
    EXPECT_EQ(install("quorvel"),
              final_event("quorvel", "the download is corrupt (checksum mismatch); please retry"));
    EXPECT_EQ(testing::read_file(models_dir() / "quorvel.nmod"), "the old model");
    EXPECT_FALSE(fs::exists(models_dir() / "quorvel.nmod.partial"));
    drain_stt();
    EXPECT_TRUE(fake.shell.events_named("status-changed").empty());
}

TEST_F(InstallTest, ModelFolderThatCannotBeCreatedIsReported) {
    // The parent has to exist so that a plain file can take the place of the models folder. The
    // failure must come before any request, hence zero hits.
    fs::create_directories(fake.data_dir());
    testing::write_file(models_dir(), "a file where the folder goes");
    EXPECT_EQ(install("quorvel"), final_event("quorvel", "Not a directory (os error 20)"));
    EXPECT_EQ(server.hits("/quorvel.nmod"), 0);
}

struct SpaceCase {
    const char* name;
    const char* id;
    std::optional<std::uint64_t> available;  // nullopt: the query fails
    std::uint64_t model_size;
    // Without a value, the installation is expected to succeed.
    std::optional<std::string> error;
};

void PrintTo(const SpaceCase& c, std::ostream* out) { *out << c.name; }

class FreeSpaceTest : public InstallTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(FreeSpaceTest, DownloadsOnlyWithRoomToSpare) {
    const SpaceCase& c = GetParam();
    // A failing query must not block the installation: unknown free space counts as enough.
    if (c.available) fake.disk.available = *c.available;
    else fake.disk.error = "statvfs failed";
    manifest.quorvel.size = c.model_size;  // a body shorter than the manifest size still verifies
    EXPECT_EQ(install(c.id), final_event(c.id, c.error));
    // A refusal has to come before the first request, so the server sees none; otherwise it sees
    // exactly one.
    EXPECT_EQ(server.hits("/quorvel.nmod") + server.hits("/en_fr.zip"), c.error ? 0 : 1);
}

// The free space must exceed the need, not just equal it: 5 MiB for 5 MiB is refused, and one byte
// more is accepted. Messages round down to whole megabytes, so 3.5 MiB needed with 3 MiB free
// reads "need 3 MB, 3 MB free". Tests are named by index because the case names contain spaces,
// which GoogleTest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Space, FreeSpaceTest,
    ::testing::Values(
        SpaceCase{"3 MiB free for 3.5 MiB", "quorvel", 3 * kMiB, 3 * kMiB + kMiB / 2,
                  "not enough disk space: need 3 MB, 3 MB free"},
        SpaceCase{"exactly as much as needed", "quorvel", 5 * kMiB, 5 * kMiB, "not enough disk space: need 5 MB, 5 MB free"},
        SpaceCase{"one byte more than needed", "quorvel", 5 * kMiB + 1, 5 * kMiB, std::nullopt},
        SpaceCase{"free space unknown", "quorvel", std::nullopt, 5 * kMiB, std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(InstallTest, PacksNeedRoomForTheirArchiveAndTheirFolder) {
    // Stored files: the unpacked folder is no larger than its archive.
    replace_archive("en", "fr", testing::make_zip(testing::pack_entries("en_fr", testing::ZipMethod::stored)));
    const std::uint64_t size = pack("en", "fr").size;
    // A pack needs twice its archive size, once for the archive and once for the folder. One and a
    // half times is too little, and 2 * size + 1 is the smallest amount that passes, as equality
    // is refused.
    fake.disk.available = size + size / 2;
    EXPECT_EQ(install("fr"), final_event("fr", "not enough disk space: need 0 MB, 0 MB free"));
    EXPECT_EQ(server.hits("/en_fr.zip"), 0);
    fake.disk.available = 2 * size + 1;
    EXPECT_EQ(install("fr"), final_event("fr", std::nullopt));
    EXPECT_TRUE(installed("en_fr"));
}

TEST_F(InstallTest, LanguageInstallsItsPacksInManifestOrderWithRunningTotals) {
    EXPECT_EQ(install("de"), final_event("de", std::nullopt));
    EXPECT_TRUE(installed("de_en"));
    EXPECT_TRUE(installed("en_de"));
    EXPECT_TRUE(fs::exists(packs() / "de_en" / "sentencepiece.model"));
    EXPECT_TRUE(leftovers().empty()) << "no archive or temporary folder is left";

    // The stepping clock lets every progress call through.
    const std::uint64_t a = pack("de", "en").size, b = pack("en", "de").size;
    auto events = fake.shell.events_named("download");
    ASSERT_GE(events.size(), 3u);
    std::uint64_t previous = 0;
    bool saw_second = false;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const Json& p = events[i].payload;
        EXPECT_EQ(p["total"], a + b);
        const std::uint64_t done = p["done"];
        // Strictly greater, so neither a restart at the second pack nor a repeated value passes.
        EXPECT_GT(done, previous);
        previous = done;
        saw_second = saw_second || done > a;
    }
    EXPECT_TRUE(saw_second);
    EXPECT_EQ(previous, a + b);
}

TEST_F(InstallTest, FailureOfTheSecondPackKeepsTheFirst) {
    // The German packs are fetched in manifest order, so de_en is already in place when the
    // request for en_de fails, and it must stay.
    Reply failing = Reply::ok("oops");
    failing.status = 500;
    failing.reason = "Internal Server Error";
    server.route("/en_de.zip", failing);
    const std::string url = server.url("/en_de.zip");
    EXPECT_EQ(install("de"), final_event("de", "download failed: " + url +
                                                   ": HTTP status server error (500 Internal Server Error) for url (" +
                                                   url + ")"));
    EXPECT_TRUE(installed("de_en"));
    EXPECT_FALSE(fs::exists(packs() / "en_de"));
    EXPECT_TRUE(leftovers().empty());
    // Two packs make up one installation, so there is a single finished event and not one for each
    // pack.
    int finals = 0;
    for (auto& event : fake.shell.events_named("download")) finals += event.payload["finished"] == true;
    EXPECT_EQ(finals, 1);
}

TEST_F(InstallTest, InstalledLanguageDownloadsNothingButStillChecksSpace) {
    // One pack has a "model" folder and the other a plain file of that name; either is enough to
    // skip the download.
    fs::create_directories(packs() / "de_en" / "model");
    fs::create_directories(packs() / "en_de");
    testing::write_file(packs() / "en_de" / "model", "a file counts too");
    EXPECT_EQ(install("de"), final_event("de", std::nullopt));
    EXPECT_EQ(server.hits("/de_en.zip") + server.hits("/en_de.zip"), 0);

    // With nothing free the strict comparison fails whatever the need is, so even a language that
    // is fully installed is refused here.
    fake.disk.available = 0;
    EXPECT_EQ(install("de"), final_event("de", "not enough disk space: need 0 MB, 0 MB free"));
}

TEST_F(InstallTest, LeftoverPackFolderWithoutModelIsReplaced) {
    fs::create_directories(packs() / "en_fr");
    // The stale file shows whether the old folder is replaced as a whole or merely filled up with
    // the new files.
    testing::write_file(packs() / "en_fr" / "stale.txt", "half deleted");
    EXPECT_EQ(install("fr"), final_event("fr", std::nullopt));
    EXPECT_TRUE(installed("en_fr"));
    EXPECT_FALSE(fs::exists(packs() / "en_fr" / "stale.txt"));
}

TEST_F(InstallTest, UnpackFailureNamesThePairAndLeavesNothing) {
    // Joins two complete sets of entries under different names in one archive. Its size and digest
    // are correct, so the download passes and the unpacking is what fails.
    auto entries = testing::pack_entries("translate-en_de-1_0");
    auto second = testing::pack_entries("another");
    entries.insert(entries.end(), second.begin(), second.end());
    replace_archive("en", "de", testing::make_zip(entries));
    EXPECT_EQ(install("de"), final_event("de", "could not unpack the en\u2192de pack: unexpected archive layout"));
    EXPECT_TRUE(installed("de_en"));
    EXPECT_FALSE(fs::exists(packs() / "en_de"));
    EXPECT_TRUE(leftovers().empty());
}

struct UnpackedSizeCase {
    const char* name;
    std::string archive;
    std::uint64_t available;
    std::string error;  // after "could not unpack the en→fr pack: "
};

void PrintTo(const UnpackedSizeCase& c, std::ostream* out) { *out << c.name; }

// Builds one archive for each limit: the first breaks the ratio between unpacked and packed size,
// the second fits that ratio but not the disk.
std::vector<UnpackedSizeCase> unpacked_size_cases() {
    // 30 files of 1 MiB each in a few kilobytes.
    const auto bomb = testing::overlapping_zip("translate-en_fr-1_0", 30, 1 << 20);
    // 300 kB that do not compress and 3 MiB that do: within the archive's share, beyond the free space.
    auto entries = testing::pack_entries("translate-en_fr-1_0");
    std::string noise(300'000, '\0');
    std::uint32_t x = 2463534242u;
    // A xorshift generator with a fixed start gives noise that hardly compresses and is the same
    // on every run. The start must not be zero, because zero would yield zeros forever.
    for (char& c : noise) c = static_cast<char>((x ^= x << 13, x ^= x >> 17, x ^= x << 5));
    // The file is 300,000 + 3,145,728 = 3,445,728 bytes long, while the zeros shrink to almost
    // nothing in the archive. Twice the archive therefore fits in the 2 MiB offered, and the
    // unpacked file does not.
    entries[2].data = noise + std::string(3 << 20, '\0');
    const std::string roomy = testing::make_zip(entries);
    return {
        {"overlapping entries", bomb.bytes, 1ull << 40,
         "the archive would unpack to " + std::to_string(bomb.declared_total) + " bytes, more than the " +
             std::to_string(kMaxUnpackRatio * bomb.bytes.size()) + " bytes allowed for it"},
        {"room for twice the archive, not for its files", roomy, 2 * kMiB,
         "not enough disk space: need 3 MB, 2 MB free"},
    };
}

class UnpackedSizeTest : public InstallTest, public ::testing::WithParamInterface<UnpackedSizeCase> {};

TEST_P(UnpackedSizeTest, PackWhoseFilesWouldTakeTooMuchIsRefusedBeforeUnpacking) {
    const UnpackedSizeCase& c = GetParam();
    replace_archive("en", "fr", c.archive);
    fake.disk.available = c.available;
    // Guards the test itself: if the earlier check for twice the archive size failed, the refusal
    // would come before the download and prove nothing about unpacking.
    ASSERT_GT(c.available, 2 * c.archive.size()) << "the download itself has room";
    EXPECT_EQ(install("fr"), final_event("fr", "could not unpack the en\u2192fr pack: " + c.error));
    EXPECT_EQ(server.hits("/en_fr.zip"), 1);
    EXPECT_FALSE(fs::exists(packs() / "en_fr"));
    EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Packs, UnpackedSizeTest, ::testing::ValuesIn(unpacked_size_cases()),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(InstallTest, CancelledInstallationEndsWithCancelled) {
    // The flag is set before the start, so the installation has to notice it before it puts the
    // first pack in place.
    cancel->store(true);
    EXPECT_EQ(install("de"), final_event("de", "cancelled"));
    EXPECT_FALSE(installed("de_en"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, CancelDuringTheSecondPackKeepsTheFirst) {
    const Pack& second = pack("en", "de");
    // The body has the right length but the wrong content, so even if the cancel came too late,
    // the pack would fail its checksum and could not be installed. The small delayed chunks leave
    // time for the cancel.
    Reply slow = Reply::ok(std::string(second.size, 'x'));
    slow.chunk_size = 1024;
    slow.chunk_delay = 50ms;
    server.route("/en_de.zip", slow);
    auto installation = std::async(std::launch::async, [&] { return install("de"); });
    while (server.hits("/en_de.zip") == 0) std::this_thread::sleep_for(5ms);
    // The hit on the second archive shows that the first pack is finished, since packs are
    // installed one after the other.
    cancel_download(*state, "de");
    EXPECT_EQ(installation.get(), final_event("de", "cancelled"));
    EXPECT_TRUE(installed("de_en"));
    EXPECT_FALSE(fs::exists(packs() / "en_de"));
    EXPECT_TRUE(leftovers().empty());
}

struct CancelDuringUnpackCase {
    const char* name;
    bool by_deletion;  // else by cancel_download
};

void PrintTo(const CancelDuringUnpackCase& c, std::ostream* out) { *out << c.name; }

class CancelDuringUnpackTest : public InstallTest, public ::testing::WithParamInterface<CancelDuringUnpackCase> {};

TEST_P(CancelDuringUnpackTest, StopsTheUnpackingAndNothingIsReportedInstalled) {
    // French needs en_fr alone here: its unpacking is the installation's last step.
    const auto cancelled = [&] {
        // The entry exists while the installation runs, and the hook that uses this is called from
        // within it, so at() finds the id.
        return state->downloads.with([](auto& downloads) { return downloads.at("fr").cancel->load(); });
    };
    // Changed on the installation's thread without a lock; the test reads it after join_downloads,
    // which makes that read well ordered.
    int queries = 0;
    // Lives outside the hook on purpose. The future of std::async waits in its destructor, and the
    // deletion waits for the installation to end, so a future local to the hook would leave the
    // two waiting for each other.
    std::future<Status> deletion;
    disk.on_query = [&] {
        if (++queries != 2) return;  // the first comes before the download, the second from the unpacking
        if (!GetParam().by_deletion) return cancel_download(*state, "fr");
        deletion = std::async(std::launch::async, [&] { return delete_language(*app, "fr"); });
        // Holds the unpacking back until the deletion has set the cancel flag, so that the cancel
        // falls inside the unpacking and not after it.
        ASSERT_TRUE(testing::eventually(cancelled));
    };
    RunningDownload running = start_download("fr");
    join_downloads();
    ASSERT_EQ(queries, 2);
    // Valid only in the case that cancels by deletion. The deletion itself must succeed even
    // though the installation it interrupted reports "cancelled".
    if (deletion.valid()) {
        Status deleted = deletion.get();
        EXPECT_TRUE(deleted) << deleted.error().text();
    }

    auto events = fake.shell.events_named("download");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload, final_event("fr", "cancelled"));
    // Checks each event and not just the last, since a success followed by a cancel would already
    // have told the user that the language is installed.
    for (const auto& event : events)
        EXPECT_FALSE(event.payload["finished"] == true && event.payload["error"].is_null()) << event.payload;
    EXPECT_FALSE(fs::exists(packs() / "en_fr"));
    EXPECT_TRUE(leftovers().empty()) << "neither the archive nor the temporary folder is left";
}

INSTANTIATE_TEST_SUITE_P(Unpacking, CancelDuringUnpackTest,
                         ::testing::Values(CancelDuringUnpackCase{"a deletion of the language", true},
                                           CancelDuringUnpackCase{"cancel_download", false}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(InstallTest, TheEndCancelsRunningDownloadsAndWaitsUntilTheirFilesAreGone) {
    stall_halfway("en", "fr");
    options.stall_timeout = 600s;  // only the cancel can end the stall in time
    RunningDownload running = start_download("fr");
    // Once the request has arrived, the installation is in the middle of its download, so the end
    // of the program meets work that is really under way.
    ASSERT_TRUE(testing::eventually([&] { return server.hits("/en_fr.zip") == 1; }));

    finish_before_exit(*app, std::chrono::steady_clock::now() + 60s);  // the deadline is only a hang guard
    EXPECT_TRUE(running.cancel->load());
    // try_wait does not block, so it holds only if the end was signalled before finish_before_exit
    // returned.
    EXPECT_TRUE(running.ended->try_wait()) << "the end waited for the installation";
    EXPECT_FALSE(state->downloads.get().count("fr"));
    auto events = fake.shell.events_named("download");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload, final_event("fr", "cancelled"));
    EXPECT_TRUE(leftovers().empty()) << "no archive is left";
}

// Something planted at the name a download tries first: the installation writes
// beside it, never through it, and it stays as it is.
struct PlantedInstallCase {
    const char* name;
    const char* id;
    const char* at;  // in the models folder
    // One of the S_IF file types; it decides what is planted and is compared with what lies there
    // afterwards.
    mode_t type;
};

void PrintTo(const PlantedInstallCase& c, std::ostream* out) { *out << c.name; }

class PlantedInstallTest : public InstallTest, public ::testing::WithParamInterface<PlantedInstallCase> {};

TEST_P(PlantedInstallTest, InstallsBesideItAndLeavesIt) {
    const PlantedInstallCase& c = GetParam();
    const fs::path at = models_dir() / c.at;
    const fs::path outside = fake.temp / "outside";
    // The target of the planted link. If a download wrote through the link, this text would
    // change.
    testing::write_file(outside, "not ours");
    fs::create_directories(at.parent_path());
    switch (c.type) {
        case S_IFLNK: fs::create_symlink(outside, at); break;
        case S_IFIFO: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case S_IFDIR: fs::create_directory(at); break;
    }
    // A reader keeps a FIFO from blocking a writer that opens it anyway: the test then fails instead of hanging.
    const int reader = c.type == S_IFIFO ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // These 13 bytes fit into a pipe's buffer, so a download that wrongly wrote to the FIFO would
    // finish and be caught by the checks below. The fixture's 200,014 bytes could fill the buffer
    // and block, as nobody reads during the installation.
    model_body = "QUORVEL MODEL";
    serve("/quorvel.nmod", model_body);
    manifest.quorvel = {server.url("/quorvel.nmod"), model_body.size(), testing::sha256_hex(model_body)};

    std::optional<WorkerGate<SpeechEngine>> gate(state->stt_jobs);  // the model file stays until checked
    EXPECT_EQ(install(c.id), final_event(c.id, std::nullopt));
    if (c.id == std::string("quorvel")) EXPECT_EQ(testing::read_file(model_file_path(models_dir())), model_body);
    else EXPECT_TRUE(installed("en_fr"));

    struct stat info {};
    // lstat looks at the link itself; stat would follow it and report the type of its target.
    ASSERT_EQ(::lstat(at.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, c.type) << "what lies at the name stays";
    EXPECT_EQ(testing::read_file(outside), "not ours");
    if (reader >= 0) {
        char byte = 0;
        // On a non-blocking FIFO, read returns 0 when it is empty and no writer has it open. A
        // waiting byte would give 1, and an empty FIFO with a writer still attached would give -1.
        EXPECT_EQ(::read(reader, &byte, 1), 0) << "the FIFO received nothing and no writer opened it";
        ::close(reader);
    }
    std::vector<std::string> names;  // nothing of the installation's own is left beside it
    for (const auto& entry : fs::directory_iterator(at.parent_path()))
        if (entry.path() != at) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        c.id == std::string("quorvel") ? std::vector<std::string>{"quorvel.nmod"} : std::vector<std::string>{"en_fr"};
    EXPECT_EQ(names, expected);
    gate.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedInstallTest,
    ::testing::Values(PlantedInstallCase{"a link at the model's download", "quorvel", "quorvel.nmod.partial", S_IFLNK},
                      PlantedInstallCase{"a FIFO at the model's download", "quorvel", "quorvel.nmod.partial", S_IFIFO},
                      PlantedInstallCase{"a folder at the model's download", "quorvel", "quorvel.nmod.partial", S_IFDIR},
                      PlantedInstallCase{"a link at a pack's download", "fr", "packs/.en_fr.partial", S_IFLNK},
                      PlantedInstallCase{"a FIFO at a pack's download", "fr", "packs/.en_fr.partial", S_IFIFO},
                      PlantedInstallCase{"a folder at a pack's download", "fr", "packs/.en_fr.partial", S_IFDIR}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(InstallTest, LanguageWithoutPacksFailsAndInstallsNothing) {
    // A language that the application knows appears by name, an unknown code as it was given. In
    // both cases the failure comes before the packs folder is created.
    EXPECT_EQ(install("pl"), final_event("pl", "the download list has no language pack for Polish"));
    EXPECT_EQ(install("xx"), final_event("xx", "the download list has no language pack for xx"));
    EXPECT_FALSE(fs::exists(packs()));
}

// ---- deleting a language ----

TEST_F(InstallTest, DeletingALanguageRemovesItsPackFolders) {
    // The folders are made by hand, without an installation, so the deletion has to work from what
    // is on the disk.
    fs::create_directories(packs() / "de_en" / "model");
    fs::create_directories(packs() / "en_de" / "model");
    fs::create_directories(packs() / "en_fr" / "model");
    Status deleted = delete_language(*app, "de");
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_FALSE(fs::exists(packs() / "de_en"));
    EXPECT_FALSE(fs::exists(packs() / "en_de"));
    EXPECT_TRUE(installed("en_fr"));

    EXPECT_TRUE(delete_language(*app, "de")) << "deleting again deletes nothing";
    EXPECT_TRUE(delete_language(*app, "en")) << "English has no packs";
    EXPECT_TRUE(installed("en_fr"));

    // This folder has no "model", so leftovers() would list it; the empty list below shows that it
    // was deleted along with en_fr.
    fs::create_directories(packs() / "fr_en");  // only one of French's two packs
    EXPECT_TRUE(delete_language(*app, "fr"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(packs() / "en_fr"));
}

TEST_F(InstallTest, DeletingWaitsForTheCacheToBeEmptied) {
    fs::create_directories(packs() / "de_en" / "model");
    // Occupies the translation worker, so the job that empties the cache cannot run and the
    // deletion has to wait behind it.
    std::optional<WorkerGate<PackCache>> gate(state->translate_jobs);
    auto deletion = std::async(std::launch::async, [&] { return delete_language(*app, "de"); });
    EXPECT_EQ(deletion.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(installed("de_en")) << "nothing is deleted before the cache is empty";
    // Must come before deletion.get(), which would otherwise wait forever for a worker that this
    // test is holding.
    gate.reset();
    EXPECT_TRUE(deletion.get());
    EXPECT_FALSE(fs::exists(packs() / "de_en"));
}

TEST_F(InstallTest, FolderThatCannotBeDeletedStopsTheDeletion) {
    fs::create_directories(packs() / "de_en" / "model");
    fs::create_directories(packs() / "en_de" / "model");
    std::vector<fs::path> tried;
    // Stands in for the real removal: it notes the folder, deletes nothing and reports failure.
    // The single entry in tried shows that the deletion stops at the first error and does not go
    // on to en_de.
    Status deleted = delete_language(*app, "de", [&](const fs::path& folder) {
        tried.push_back(folder);
        return std::make_error_code(std::errc::device_or_resource_busy);
    });
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), "could not delete " + (packs() / "de_en").string());
    EXPECT_EQ(tried, std::vector<fs::path>{packs() / "de_en"});
    EXPECT_TRUE(installed("en_de"));
}

struct DeletionDuringDownloadCase {
    const char* name;
    bool release_after_cancel;  // the server then sends the rest: the download could succeed
};

void PrintTo(const DeletionDuringDownloadCase& c, std::ostream* out) { *out << c.name; }

class DeletionDuringDownloadTest : public InstallTest,
                                   public ::testing::WithParamInterface<DeletionDuringDownloadCase> {};

TEST_P(DeletionDuringDownloadTest, CancelsTheDownloadAndAnswersAfterItsEnd) {
    // The first pack arrives and is installed; the second stalls halfway.
    stall_halfway("en", "de");
    options.stall_timeout = 600s;  // only the cancel can end the stall in time
    RunningDownload running = start_download("de");
    // The second archive is requested after the first pack is in place, so the deletion finds one
    // installed pack and one running download.
    ASSERT_TRUE(testing::eventually([&] { return server.hits("/en_de.zip") == 1; }));

    auto deletion = std::async(std::launch::async, [&] { return delete_language(*app, "de"); });
    if (GetParam().release_after_cancel) {
        // Once the download is cancelled (or the deletion answered without waiting for it), the rest comes.
        ASSERT_TRUE(testing::eventually([&] {
            return running.cancel->load() || deletion.wait_for(0s) == std::future_status::ready;
        }));
        // What now arrives is the correct rest of a valid archive. The cancel must win even so, or
        // the pack would appear after the language was deleted.
        server.release_stalls();
    }
    // A bounded wait turns a deletion that never answers into a failure here, where get() alone
    // would hang.
    ASSERT_EQ(deletion.wait_for(60s), std::future_status::ready);
    Status deleted = deletion.get();
    ASSERT_TRUE(deleted) << deleted.error().text();

    // By the answer the installation has ended and said so.
    EXPECT_TRUE(running.ended->try_wait());
    EXPECT_FALSE(state->downloads.get().count("de"));
    auto events = fake.shell.events_named("download");
    ASSERT_FALSE(events.empty());
    // The order matters to the user interface: the cancelled event is out before the deletion
    // answers, so no download event for the language comes after it.
    EXPECT_EQ(events.back().payload, final_event("de", "cancelled"));
    EXPECT_FALSE(fs::exists(packs() / "de_en")) << "the pack installed before the deletion is gone";
    EXPECT_FALSE(fs::exists(packs() / "en_de"));
    EXPECT_TRUE(leftovers().empty()) << "no archive is left";

    ASSERT_TRUE(testing::eventually([&] { return running.ended->try_wait(); }));
    EXPECT_FALSE(fs::exists(packs() / "en_de")) << "nothing is installed after the answer";
    int finals = 0;
    for (auto& event : fake.shell.events_named("download")) finals += event.payload["finished"] == true;
    EXPECT_EQ(finals, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, DeletionDuringDownloadTest,
    ::testing::Values(DeletionDuringDownloadCase{"the server stalls", false},
                      DeletionDuringDownloadCase{"the server sends the rest once the cancel is out", true}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(InstallTest, DeletingCancelsOnlyTheLanguagesOwnDownload) {
    // The first case deletes another language than the one being downloaded. The second passes the
    // id of the running download itself, which must still go on because it does not name a
    // language.
    const struct {
        const char* downloading;
        const char* path;
        const char* deleted;
    } cases[] = {
        {"de", "/de_en.zip", "fr"},
        {"quorvel", "/quorvel.nmod", "quorvel"},  // the speech model is no language
    };
    // The stall comes before the headers, so neither this body nor its mismatch with the manifest
    // ever comes into play.
    Reply stalled = Reply::ok("never sent");
    stalled.stall_before_headers = true;
    options.stall_timeout = 600s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deleted);
        server.route(c.path, stalled);
        RunningDownload running = start_download(c.downloading);
        ASSERT_TRUE(testing::eventually([&] { return server.hits(c.path) == 1; }));
        EXPECT_TRUE(delete_language(*app, c.deleted));
        EXPECT_FALSE(running.cancel->load());
        EXPECT_TRUE(state->downloads.get().count(c.downloading)) << "the download goes on";
        // Ends the download that the deletion rightly left alone, so the next round starts with
        // none running.
        cancel_download(*state, c.downloading);
        join_downloads();
    }
}

TEST_F(InstallTest, DeletionsOfOneLanguageAtOnceAllSucceed) {
    // Many folders keep each removal busy long enough for another to run into it.
    for (const char* name : {"de_en", "en_de"})
        for (int i = 0; i < 300; ++i) {
            const fs::path part = packs() / name / "model" / ("part" + std::to_string(i));
            fs::create_directories(part);
            testing::write_file(part / "weights.bin", "w");
        }
    constexpr int kDeletions = 4;
    // Lets the four threads call delete_language at nearly the same moment; without it, the first
    // could be done before the last has started.
    std::latch together(kDeletions);
    std::vector<std::future<Status>> deletions;
    for (int i = 0; i < kDeletions; ++i)
        deletions.push_back(std::async(std::launch::async, [&] {
            together.arrive_and_wait();
            return delete_language(*app, "de");
        }));
    for (auto& deletion : deletions) {
        // Each call must succeed, even when another one removes a folder or file that it was about
        // to delete itself.
        Status deleted = deletion.get();
        EXPECT_TRUE(deleted) << deleted.error().text();
    }
    EXPECT_FALSE(fs::exists(packs() / "de_en"));
    EXPECT_FALSE(fs::exists(packs() / "en_de"));
}

}  // namespace
}  // namespace quorvel
