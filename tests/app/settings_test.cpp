#include "context/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/json.hpp"
#include "fakes/fake_platform.hpp"
#include "support/deep_json.hpp"

namespace quorvel {
namespace {

using testing::nested_arrays;
using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct ReadCase {
    const char* name;
    std::string file;
    Settings expected;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

constexpr Settings kDefaults{true, DictationMode::spoken};

class ReadSettings : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSettings, GivesTheExpectedValues) {
    TempDir dir;
    write_file(dir / "settings.json", GetParam().file);
    EXPECT_EQ(read_settings(dir / "settings.json"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadSettings,
    ::testing::Values(
        ReadCase{"Empty", "", kDefaults}, ReadCase{"OnlyWhiteSpace", " \n\t\r\n", kDefaults},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"enabled\": false}", kDefaults},
        ReadCase{"OnlyEnabledFalse", R"({"enabled": false})", {false, DictationMode::spoken}},
        ReadCase{"OnlyTranslated", R"({"default_mode": "translated"})", {true, DictationMode::translated}},
        ReadCase{"UnknownKeyIgnored", R"({"enabled": false, "volume": 3})", {false, DictationMode::spoken}},
        ReadCase{"UnknownNestedKeyIgnored", R"({"x": {"y": [1, 2]}, "default_mode": "translated"})",
                 {true, DictationMode::translated}},
        ReadCase{"DuplicateKey", R"({"enabled": false, "enabled": false})", kDefaults},
        ReadCase{"EnabledAsString", R"({"enabled": "false"})", kDefaults},
        ReadCase{"EnabledAsNumber", R"({"enabled": 0})", kDefaults},
        ReadCase{"EnabledNull", R"({"enabled": null})", kDefaults},
        ReadCase{"ModeCapitalised", R"({"enabled": false, "default_mode": "Spoken"})", kDefaults},
        ReadCase{"ModeOther", R"({"default_mode": "typed"})", kDefaults},
        ReadCase{"TrailingText", R"({"enabled": false} x)", kDefaults},
        ReadCase{"NotAnObject", R"(["enabled", false])", kDefaults},
        ReadCase{"BrokenJson", R"({"enabled": false)", kDefaults},
        // Numbers too large for a double make the JSON library throw its out-of-range error.
        ReadCase{"NumberOverflow", R"({"enabled": false, "n": 1e400})", kDefaults},
        ReadCase{"HugeExponent", R"({"enabled": false, "n": 1e999999})", kDefaults},
        ReadCase{"NegativeOverflow", R"({"n": [-1e400], "enabled": false})", kDefaults},
        ReadCase{"LargestFileStillRead", R"({"enabled": false})" + std::string(64 * 1024 - 18, ' '),
                 {false, DictationMode::spoken}},
        ReadCase{"OneByteTooLarge", R"({"enabled": false})" + std::string(64 * 1024 - 17, ' '), kDefaults},
        // Only JSON white space may follow the value; the JSON library alone would stop at a NUL.
        ReadCase{"NulAfterTheValue", std::string("{\"enabled\": false}\0garbage", 26), kDefaults},
        ReadCase{"NestedToTheLimit", R"({"enabled": false, "x": )" + nested_arrays(kMaxJsonDepth - 1) + "}",
                 {false, DictationMode::spoken}},
        ReadCase{"NestedOnePastTheLimit", R"({"enabled": false, "x": )" + nested_arrays(kMaxJsonDepth) + "}", kDefaults},
        ReadCase{"DeepValueBeforeAKey", R"({"x": )" + nested_arrays(10'000) + R"(, "enabled": false})", kDefaults}),
    [](const auto& info) { return info.param.name; });

TEST(ReadSettingsFile, MissingFileOrFolderInItsPlaceGivesDefaultsAndCreatesNothing) {
    TempDir dir;
    EXPECT_EQ(read_settings(dir / "absent" / "settings.json"), kDefaults);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    std::filesystem::create_directory(dir / "settings.json");
    EXPECT_EQ(read_settings(dir / "settings.json"), kDefaults);
}

TEST(ReadSettingsFile, SpecialFilesGiveDefaultsWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_settings(fifo), kDefaults) << "no writer ever opens the FIFO";
    EXPECT_EQ(read_settings("/dev/zero"), kDefaults);
    const auto link = dir / "settings.json";
    std::filesystem::create_symlink("/dev/zero", link);
    EXPECT_EQ(read_settings(link), kDefaults);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(SettingsText, HasTheExactBytesAndLengths) {
    EXPECT_EQ(settings_text({true, DictationMode::spoken}), "{\n  \"enabled\": true,\n  \"default_mode\": \"spoken\"\n}");
    EXPECT_EQ(settings_text({true, DictationMode::spoken}).size(), 49u);
    EXPECT_EQ(settings_text({true, DictationMode::translated}).size(), 53u);
    EXPECT_EQ(settings_text({false, DictationMode::spoken}).size(), 50u);
    EXPECT_EQ(settings_text({false, DictationMode::translated}).size(), 54u);
}

TEST(WriteSettings, CreatesFoldersReplacesTheFileAndReadsBack) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_settings(path, {true, DictationMode::spoken}));
    write_file(path, R"({"enabled": true, "default_mode": "spoken", "extra": 1})");
    ASSERT_TRUE(write_settings(path, {false, DictationMode::translated}));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, settings_text({false, DictationMode::translated}));
    EXPECT_EQ(read_settings(path), (Settings{false, DictationMode::translated}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
        << "no temporary file is left behind";
}

TEST(WriteSettings, FailureKeepsTheOldFileAndNamesTheSystemError) {
    TempDir dir;
    write_file(dir / "blocker", "x");  // a file where the folder should be
    auto status = write_settings(dir / "blocker" / "settings.json", kDefaults);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text().find("(os error 20)"), std::string::npos) << status.error().text();

    // The target is a folder: the rename fails and the old content stays.
    std::filesystem::create_directories(dir / "data" / "settings.json" / "inner");
    status = write_settings(dir / "data" / "settings.json", kDefaults);
    ASSERT_FALSE(status);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "settings.json" / "inner"));
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json.tmp"));
}

}  // namespace
}  // namespace quorvel
