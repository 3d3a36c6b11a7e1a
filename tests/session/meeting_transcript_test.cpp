// The meeting transcript file on its own: names, header, time stamps and the
// blocks written by the segment job.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "fakes/fake_platform.hpp"
#include "platform/linux_process.hpp"
#include "session/meeting_transcript.hpp"

namespace quorvel::testing {
namespace {

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct StampCase {
    float start;
    const char* stamp;
};

TEST(MeetingTimeStamp, WholeSecondsAsHoursMinutesSeconds) {
    const StampCase cases[] = {
        {3725.9f, "01:02:05"},
        {-2.0f, "00:00:00"},
        {std::numeric_limits<float>::quiet_NaN(), "00:00:00"},
        {0.99f, "00:00:00"},
        {59.999f, "00:00:59"},
        {360'000.0f, "100:00:00"},
        {std::numeric_limits<float>::infinity(), "5124095576030431:00:15"},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_time_stamp(c.start), c.stamp) << c.start;
}

TEST(MeetingNames, StemAndTitleUseEnglishNamesAndTheLocalTime) {
    ManualClock clock;
    EXPECT_EQ(meeting_file_stem(clock.local_time()), "Meeting 2026-03-05 14.07");
    EXPECT_EQ(meeting_title_time(clock.local_time()), "Thursday 5 March 2026, 14:07");
    clock.set_local_time(2024, 12, 1, 9, 5, 0);
    EXPECT_EQ(meeting_file_stem(clock.local_time()), "Meeting 2024-12-01 09.05");
    EXPECT_EQ(meeting_title_time(clock.local_time()), "Sunday 1 December 2024, 09:05");
}

class MeetingFile : public ::testing::Test {
protected:
    std::filesystem::path folder() { return fake.temp / "Documents" / "Quorvel Translator"; }
    FakePlatform fake;
};

TEST_F(MeetingFile, TakenNamesGetTheNextCounterWhateverTakesThem) {
    std::filesystem::create_directories(folder() / "Meeting 2026-03-05 14.07.md");  // a folder of that name
    auto second = open_meeting_transcript(fake.clock, folder(), "de", "en");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->path(), folder() / "Meeting 2026-03-05 14.07 (2).md");
    auto third = open_meeting_transcript(fake.clock, folder(), "de", "en");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path(), folder() / "Meeting 2026-03-05 14.07 (3).md");
    EXPECT_EQ(read(third->path()),
              "# Meeting, Thursday 5 March 2026, 14:07\n\n"
              "Transcribed offline by Quorvel Translator. Spoken: German. Translated into: English.\n\n");
}

TEST_F(MeetingFile, WithoutASpokenLanguageTheHeaderSaysDetectedAutomatically) {
    auto opened = open_meeting_transcript(fake.clock, folder(), std::nullopt, "ar");
    ASSERT_TRUE(opened);
    EXPECT_EQ(read(opened->path()),
              "# Meeting, Thursday 5 March 2026, 14:07\n\n"
              "Transcribed offline by Quorvel Translator. Spoken: detected automatically. Translated into: Arabic.\n\n");
}

TEST_F(MeetingFile, AFolderThatCannotBeCreatedIsNamed) {
    std::filesystem::create_directories(fake.temp / "Documents");
    std::ofstream(fake.temp / "Documents" / "Quorvel Translator") << "a file";
    auto opened = open_meeting_transcript(fake.clock, folder() / "inner", "de", "en");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "couldn't create " + (folder() / "inner").string() + ": Not a directory (os error 20)");
}

// write(2) on a file that fills up: the first `Landed` bytes of the file are
// written, then every call fails with `Errno`, as the system's would.
template <int Errno, off_t Landed>
ssize_t filling_write(int fd, const void* bytes, std::size_t count) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    if (info.st_size >= Landed) {
        errno = Errno;
        return -1;
    }
    return ::write(fd, bytes, std::min<std::size_t>(count, static_cast<std::size_t>(Landed - info.st_size)));
}

// The files in `folder`.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    return files;
}

struct HeaderFault {
    const char* name;
    WriteCall write;
    std::string error;
};
void PrintTo(const HeaderFault& c, std::ostream* os) { *os << c.name; }

class HeaderWrite : public MeetingFile, public ::testing::WithParamInterface<HeaderFault> {};

// A meeting whose header cannot be written does not start and leaves no file;
// the error names the folder, and a full disk as such.
TEST_P(HeaderWrite, FailsWithoutLeavingAFile) {
    auto opened = open_meeting_transcript(fake.clock, folder(), "de", "en", GetParam().write);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "couldn't write its transcript in " + folder().string() + ": " + GetParam().error);
    EXPECT_TRUE(files_in(folder()).empty());

    auto next = open_meeting_transcript(fake.clock, folder(), "de", "en");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->path(), folder() / "Meeting 2026-03-05 14.07.md") << "the name is free again";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeaderWrite,
    ::testing::Values(
        HeaderFault{"disk_full_at_once", filling_write<ENOSPC, 0>,
                    "not enough disk space: No space left on device (os error 28)"},
        HeaderFault{"disk_full_part_way", filling_write<ENOSPC, 20>,
                    "not enough disk space: No space left on device (os error 28)"},
        HeaderFault{"quota_used_up", filling_write<EDQUOT, 20>,
                    "not enough disk space: Disk quota exceeded (os error 122)"},
        HeaderFault{"another_error_keeps_its_text", filling_write<EIO, 20>, "Input/output error (os error 5)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file-size limit cuts the header short in the system's own write.
TEST_F(MeetingFile, AHeaderCutShortByTheSystemLeavesNoFile) {
    ignore_write_failure_signals();  // as the program does at start
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto opened = open_meeting_transcript(fake.clock, folder(), "de", "en");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "couldn't write its transcript in " + folder().string() + ": File too large (os error 27)");
    EXPECT_TRUE(files_in(folder()).empty());
}

// Only the file the start created is removed: one that took its name
// meanwhile stays.
ssize_t replaced_then_full(int fd, const void*, std::size_t) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const std::filesystem::path path = std::filesystem::read_symlink(link);
    std::ofstream(path.string() + ".other") << "someone else's";
    std::filesystem::rename(path.string() + ".other", path);
    errno = ENOSPC;
    return -1;
}

TEST_F(MeetingFile, AFileThatTookTheNameMeanwhileStays) {
    auto opened = open_meeting_transcript(fake.clock, folder(), "de", "en", replaced_then_full);
    ASSERT_FALSE(opened);
    const std::filesystem::path path = folder() / "Meeting 2026-03-05 14.07.md";
    EXPECT_EQ(files_in(folder()), std::vector<std::filesystem::path>{path});
    EXPECT_EQ(read(path), "someone else's");
}

class SegmentJob : public MeetingFile {
protected:
    void SetUp() override {
        auto opened = open_meeting_transcript(fake.clock, folder(), "en", "en");
        ASSERT_TRUE(opened);
        path = opened->path();
        header = read(path);
        transcript = std::make_shared<Locked<MeetingTranscript>>(std::move(*opened));
    }
    void write(const std::string& from, const std::string& to, const std::string& text, float start) {
        write_meeting_segment(cache, MeetingSegment{&app, from, to, text, transcript, start});
    }

    App app{fake.platform()};
    PackCache cache{fake.temp / "packs"};
    std::filesystem::path path;
    std::string header;
    SharedMeetingTranscript transcript;
};

TEST_F(SegmentJob, TheSameLanguageGivesTheTextItselfAndNoTranslationLine) {
    write("en", "en", "  Good morning.  ", 3725.9f);
    auto translations = fake.shell.events_named("translation");
    ASSERT_EQ(translations.size(), 1u);
    EXPECT_EQ(translations[0].payload.dump(), R"({"text":"  Good morning.  ","append":true,"error":null})");
    EXPECT_EQ(read(path), header + "**[01:02:05]** Good morning.\n\n");
}

TEST_F(SegmentJob, AFailedTranslationIsReportedAndTheBlockIsWrittenWithoutIt) {
    write("en", "de", "Good morning.", 1.0f);
    auto translations = fake.shell.events_named("translation");
    ASSERT_EQ(translations.size(), 1u);
    EXPECT_EQ(translations[0].payload["text"], "");
    EXPECT_TRUE(translations[0].payload["error"].get<std::string>().starts_with("Translation failed: "));
    EXPECT_EQ(read(path), header + "**[00:00:01]** Good morning.\n\n");
}

TEST_F(SegmentJob, AnEmptyTranslationStillEndsTheBlockWithItsEmptyLine) {
    write("en", "de", " \n ", 0.0f);
    EXPECT_EQ(fake.shell.events_named("translation")[0].payload.dump(), R"({"text":"","append":true,"error":null})");
    EXPECT_EQ(read(path), header + "**[00:00:00]** \n\n");
}

TEST_F(SegmentJob, SavedNamesThePath) {
    finish_meeting_transcript(app, transcript, true);
    auto saved = fake.shell.events_named("meeting-saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].payload, path.string());
    EXPECT_TRUE(fake.shell.events_named("error").empty());
}

// A disk the tests fill and free: while full, a write lands at most a few
// more bytes of the file (a block cut short), then fails with ENOSPC.
std::atomic<off_t> room_until{std::numeric_limits<off_t>::max()};

ssize_t filling_disk_write(int fd, const void* bytes, std::size_t count) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    const off_t limit = room_until.load();
    if (info.st_size >= limit) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, bytes, std::min<std::size_t>(count, static_cast<std::size_t>(limit - info.st_size)));
}

// Meetings on a disk that fills up: segment i is written while
// `full[i] == 'x'`, and the end's last try while `full_at_end`.
struct DiskCase {
    const char* name;
    const char* full;
    bool full_at_end;
    bool completed;  // the stream ended normally (else it failed)
    std::vector<int> in_file;
    std::string final_error;  // empty: no final error
    bool saved;
    std::size_t notices;  // that the blocks which waited are written now
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class FillingDisk : public SegmentJob, public ::testing::WithParamInterface<DiskCase> {
protected:
    void SetUp() override {
        // The program's states, for the retries of kept blocks on "translate".
        state = std::make_shared<AppState>();
        state->translate_jobs = start_worker<PackCache>("translate", [dir = fake.temp / "packs"] { return PackCache(dir); });
        app.manage(state);
        room_until = std::numeric_limits<off_t>::max();
        auto opened = open_meeting_transcript(fake.clock, folder(), "en", "en", filling_disk_write);
        ASSERT_TRUE(opened);
        path = opened->path();
        header = read(path);
        transcript = std::make_shared<Locked<MeetingTranscript>>(std::move(*opened));
    }
    void TearDown() override { room_until = std::numeric_limits<off_t>::max(); }

    void set_full(bool full) {
        room_until = full ? static_cast<off_t>(std::filesystem::file_size(path) + 5) : std::numeric_limits<off_t>::max();
    }
    static std::string text_of(int i) { return "Sentence " + std::to_string(i) + "."; }
    static std::string block_of(int i) {
        return "**[00:00:" + two_digits(i) + "]** " + text_of(i) + "\n\n";
    }
    static std::string two_digits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

    // The retries whose time has come run, and the jobs they queue.
    void run_retries() {
        fake.shell.run_later_tasks();
        ASSERT_TRUE(run_job(state->translate_jobs, [](PackCache&) {}));
    }
    std::vector<RecordedEvent> notices() const { return fake.shell.events_named("notice"); }

    std::shared_ptr<AppState> state;
};

const std::string kBlockLost = "Couldn't save the meeting transcript: No space left on device (os error 28)";

TEST_P(FillingDisk, KeepsTheBlocksItCouldNotWriteAndTellsWhatIsMissing) {
    const DiskCase& c = GetParam();
    const std::string full = c.full;
    for (std::size_t i = 0; i < full.size(); ++i) {
        set_full(full[i] == 'x');
        write("en", "en", text_of(static_cast<int>(i)), static_cast<float>(i));
    }
    set_full(c.full_at_end);
    ::testing::internal::CaptureStderr();
    finish_meeting_transcript(app, transcript, c.completed);
    const std::string logged = ::testing::internal::GetCapturedStderr();

    std::string expected = header;
    for (int i : c.in_file) expected += block_of(i);
    EXPECT_EQ(read(path), expected);

    // Every error stays on the page until dismissed, as a message about this file.
    std::vector<std::string> errors;
    for (const auto& event : fake.shell.events_named("error")) {
        errors.push_back(event.payload.get<std::string>());
        EXPECT_EQ(event.lasting, Json(path.string())) << event.payload;
    }
    std::vector<std::string> expected_errors(static_cast<std::size_t>(std::count(full.begin(), full.end(), 'x')), kBlockLost);
    if (!c.final_error.empty()) expected_errors.push_back(c.final_error);
    EXPECT_EQ(errors, expected_errors);
    EXPECT_EQ(fake.shell.events_named("meeting-saved").size(), c.saved ? 1u : 0u);
    // Blocks that waited and are written now settle the messages about the file.
    EXPECT_EQ(notices().size(), c.notices);
    for (const auto& notice : notices()) {
        EXPECT_EQ(notice.payload, "The blocks that waited are now written to Meeting 2026-03-05 14.07.md.");
        EXPECT_EQ(notice.lasting, Json(path.string()));
    }

    // A loss is also on record where it outlasts the window: the file by its whole path.
    std::string expected_log = c.final_error;
    if (!expected_log.empty()) {
        const std::string name = "Meeting 2026-03-05 14.07.md";
        expected_log.replace(expected_log.find(name), name.size(), path.string());
        expected_log += '\n';
    }
    EXPECT_EQ(logged, expected_log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillingDisk,
    ::testing::Values(
        DiskCase{"fails_once_then_recovers", ".x..", false, true, {0, 1, 2, 3}, "", true, 1},
        DiskCase{"fails_again_before_the_end", ".x.x", true, true, {0, 1, 2},
                 "Couldn't save the meeting transcript: Meeting 2026-03-05 14.07.md lacks 1 of 4 blocks: "
                 "No space left on device (os error 28)",
                 false, 1},
        DiskCase{"recovers_only_at_the_end", ".xxx", false, true, {0, 1, 2, 3}, "", true, 0},
        DiskCase{"fails_until_the_end", ".xxx", true, true, {0},
                 "Couldn't save the meeting transcript: Meeting 2026-03-05 14.07.md lacks 3 of 4 blocks: "
                 "No space left on device (os error 28)",
                 false, 0},
        DiskCase{"a_failed_stream_still_gets_the_last_try", "xx", false, false, {0, 1}, "", false, 1},
        DiskCase{"a_failed_stream_tells_what_is_missing", ".x", true, false, {0},
                 "Couldn't save the meeting transcript: Meeting 2026-03-05 14.07.md lacks 1 of 2 blocks: "
                 "No space left on device (os error 28)",
                 false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The blocks kept while the disk is full hold at most kMeetingKeptBytes of
// text: one beyond it is dropped, and the end says it is missing; those kept
// are written in order once there is room.
TEST_F(FillingDisk, KeptBlocksAreBounded) {
    const std::string big(kMeetingKeptBytes / 4, 'a');
    write("en", "en", "Before.", 0.0f);
    set_full(true);
    for (int i = 1; i <= 5; ++i) write("en", "en", big + std::to_string(i), static_cast<float>(i));
    set_full(false);
    write("en", "en", "After.", 6.0f);
    finish_meeting_transcript(app, transcript, true);

    std::string expected = header + "**[00:00:00]** Before.\n\n";
    for (int i = 1; i <= 3; ++i) expected += "**[00:00:0" + std::to_string(i) + "]** " + big + std::to_string(i) + "\n\n";
    expected += "**[00:00:06]** After.\n\n";
    EXPECT_TRUE(read(path) == expected) << "the file holds the block before, the first three kept and the one after";

    auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors.back().payload,
              "Couldn't save the meeting transcript: Meeting 2026-03-05 14.07.md lacks 2 of 7 blocks: "
              "No space left on device (os error 28)");
    EXPECT_TRUE(fake.shell.events_named("meeting-saved").empty());
}

// Room made on the disk during a meeting: the kept blocks are written in
// order at the next retry, though no further block comes; until then each
// retry finds the disk full, writes nothing, says nothing and is due again.
TEST_F(FillingDisk, KeptBlocksAreWrittenOnceThereIsRoomDuringTheMeeting) {
    write("en", "en", text_of(0), 0.0f);
    set_full(true);
    write("en", "en", text_of(1), 1.0f);
    write("en", "en", text_of(2), 2.0f);
    EXPECT_EQ(fake.shell.later_delays(), std::vector<std::chrono::milliseconds>{kMeetingRetryInterval});
    run_retries();
    EXPECT_EQ(read(path), header + block_of(0));
    EXPECT_EQ(fake.shell.later_delays(), std::vector<std::chrono::milliseconds>{kMeetingRetryInterval});
    EXPECT_TRUE(notices().empty());

    set_full(false);
    run_retries();
    EXPECT_EQ(read(path), header + block_of(0) + block_of(1) + block_of(2));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].payload, "The blocks that waited are now written to Meeting 2026-03-05 14.07.md.");
    EXPECT_EQ(notices()[0].lasting, Json(path.string()));
    EXPECT_TRUE(fake.shell.later_delays().empty()) << "nothing left to retry";

    // The meeting goes on, and ends saved.
    write("en", "en", text_of(3), 3.0f);
    finish_meeting_transcript(app, transcript, true);
    EXPECT_EQ(read(path), header + block_of(0) + block_of(1) + block_of(2) + block_of(3));
    EXPECT_EQ(fake.shell.events_named("meeting-saved").size(), 1u);
    EXPECT_EQ(fake.shell.events_named("error").size(), 2u) << "one per failed block, nothing more";
}

// A meeting that ended while the disk was full: once there is room, its
// blocks are written in order and its end is told anew, on the page (saved,
// or for a meeting that failed, the blocks written) and on standard error,
// where its loss was put on record.
TEST_F(FillingDisk, AMeetingEndedOnAFullDiskIsCompletedOnceThereIsRoom) {
    for (const bool completed : {true, false}) {
        SCOPED_TRACE(completed ? "a meeting stopped by the user" : "a meeting that failed");
        if (!completed) {
            room_until = std::numeric_limits<off_t>::max();
            auto opened = open_meeting_transcript(fake.clock, folder(), "en", "en", filling_disk_write);
            ASSERT_TRUE(opened);
            path = opened->path();
            transcript = std::make_shared<Locked<MeetingTranscript>>(std::move(*opened));
        }
        const std::size_t saved_before = fake.shell.events_named("meeting-saved").size();
        const std::size_t notices_before = notices().size();
        write("en", "en", text_of(0), 0.0f);
        set_full(true);
        write("en", "en", text_of(1), 1.0f);
        write("en", "en", text_of(2), 2.0f);
        ::testing::internal::CaptureStderr();
        finish_meeting_transcript(app, transcript, completed);
        const std::string lost = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(lost.find(path.string() + " lacks 2 of 3 blocks"), std::string::npos) << lost;
        run_retries();  // still full
        EXPECT_EQ(read(path), header + block_of(0));

        set_full(false);
        ::testing::internal::CaptureStderr();
        run_retries();
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read(path), header + block_of(0) + block_of(1) + block_of(2));
        EXPECT_EQ(told, "The meeting transcript " + path.string() + " is complete after all.\n");
        EXPECT_EQ(fake.shell.events_named("meeting-saved").size(), saved_before + (completed ? 1 : 0));
        EXPECT_EQ(notices().size(), notices_before + (completed ? 0 : 1));
        const RecordedEvent last = fake.shell.events().back();
        EXPECT_EQ(completed ? last.payload : Json(last.lasting.value_or(Json())), Json(path.string()));
        EXPECT_TRUE(fake.shell.later_delays().empty());
    }
}

}  // namespace
}  // namespace quorvel::testing
