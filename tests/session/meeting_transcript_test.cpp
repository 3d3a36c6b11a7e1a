// The meeting transcript file on its own: names, header, time stamps and the
// blocks written by the segment job.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "fakes/fake_platform.hpp"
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
    emit_meeting_saved(app, transcript);
    auto saved = fake.shell.events_named("meeting-saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].payload, path.string());
}

}  // namespace
}  // namespace quorvel::testing
