/*
 * Tests the reading and writing of the settings file against real files in temporary folders.
 * Reading is all or nothing: a file that is missing, special, too large or invalid in any part
 * tested here yields the defaults instead of an error. Writing goes through a temporary file
 * beside the target that is renamed over it, so the tests compare folder contents before and after
 * to find leftovers or damage to neighbours. The parameterised suites feed one test body from a
 * table of named cases.
 */
#include "context/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "common/json.hpp"
#include "fakes/fake_platform.hpp"
#include "support/deep_json.hpp"

namespace quorvel {
namespace {

using testing::nested_arrays;
using testing::TempDir;

// Replaces existing content and closes the file before returning. Missing parent folders are not
// created, and a failed open goes unreported, so callers prepare the folder first.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the bytes as they are for exact comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct ReadCase {
    const char* name;
    std::string file;
    Settings expected;
    // GoogleTest finds this by argument-dependent look-up and prints the case name; otherwise a
    // failure could dump the file text, which runs to 64 KiB in some cases.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

// Enabled is true here, which is why many cases below put false in the file: a false that comes
// back proves the file was used, a true that it was discarded.
constexpr Settings kDefaults{true, DictationMode::spoken};

class ReadSettings : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSettings, GivesTheExpectedValues) {
    TempDir dir;
    write_file(dir / "settings.json", GetParam().file);
    EXPECT_EQ(read_settings(dir / "settings.json"), GetParam().expected);
}

// One bad part discards the rest: a wrong mode also loses a valid "enabled": false. A repeated key
// is refused even when both values agree. The object {"enabled": false} takes 18 bytes, so padding
// with 64 * 1024 - 18 spaces gives exactly 65536 bytes, still read, and one more space gives the
// defaults. The object itself counts as one nesting level, so kMaxJsonDepth - 1 arrays inside it
// reach the limit. The lambda at the end turns case names into test names, so they must be unique
// and free of spaces.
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
    // The parent folder is missing as well, and the next line makes sure that reading did not
    // create it.
    EXPECT_EQ(read_settings(dir / "absent" / "settings.json"), kDefaults);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    std::filesystem::create_directory(dir / "settings.json");
    EXPECT_EQ(read_settings(dir / "settings.json"), kDefaults);
}

TEST(ReadSettingsFile, SpecialFilesGiveDefaultsWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
    // hang the test here.
    EXPECT_EQ(read_settings(fifo), kDefaults) << "no writer ever opens the FIFO";
    // This device never reaches an end of file, so reading until the end would not finish.
    EXPECT_EQ(read_settings("/dev/zero"), kDefaults);
    const auto link = dir / "settings.json";
    std::filesystem::create_symlink("/dev/zero", link);
    // The path itself is a link, so the kind of file has to be judged by what the link leads to.
    EXPECT_EQ(read_settings(link), kDefaults);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(SettingsText, HasTheExactBytesAndLengths) {
    EXPECT_EQ(settings_text({true, DictationMode::spoken}), "{\n  \"enabled\": true,\n  \"default_mode\": \"spoken\"\n}");
    // The lengths follow from the text: "false" is one byte longer than "true" and "translated"
    // four longer than "spoken", which gives 49, 53, 50 and 54.
    EXPECT_EQ(settings_text({true, DictationMode::spoken}).size(), 49u);
    EXPECT_EQ(settings_text({true, DictationMode::translated}).size(), 53u);
    EXPECT_EQ(settings_text({false, DictationMode::spoken}).size(), 50u);
    EXPECT_EQ(settings_text({false, DictationMode::translated}).size(), 54u);
}

TEST(WriteSettings, CreatesFoldersReplacesTheFileAndReadsBack) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "settings.json";
    ASSERT_TRUE(write_settings(path, {true, DictationMode::spoken}));
    // Plants an extra key so that the next write shows the file is replaced as a whole and not
    // merged with what it held.
    write_file(path, R"({"enabled": true, "default_mode": "spoken", "extra": 1})");
    ASSERT_TRUE(write_settings(path, {false, DictationMode::translated}));
    EXPECT_EQ(read_file(path), settings_text({false, DictationMode::translated}));
    EXPECT_EQ(read_settings(path), (Settings{false, DictationMode::translated}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
        << "no temporary file is left behind";
}

TEST(WriteSettings, FailureKeepsTheOldFileAndNamesTheSystemError) {
    TempDir dir;
    write_file(dir / "blocker", "x");  // a file where the folder should be
    auto status = write_settings(dir / "blocker" / "settings.json", kDefaults);
    ASSERT_FALSE(status);
    // Error 20 is the Linux code for "Not a directory": the parent of the target is a plain file,
    // so the folder cannot be made.
    EXPECT_NE(status.error().text().find("(os error 20)"), std::string::npos) << status.error().text();

    // The target is a folder: the rename fails and the old content stays.
    std::filesystem::create_directories(dir / "data" / "settings.json" / "inner");
    status = write_settings(dir / "data" / "settings.json", kDefaults);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "settings.json" / "inner"));
    // The one entry left is the settings.json folder itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"), {}), 1)
        << "the temporary file is removed";

    // The same with the first temporary name taken: the file written under another name goes too.
    std::filesystem::create_directory(dir / "data" / "settings.json.tmp");
    ASSERT_FALSE(write_settings(dir / "data" / "settings.json", kDefaults));
    // The two entries are the settings.json folder and the folder that occupies the temporary
    // name, so the file written under the other name is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data"), {}), 2);
}

// What may already lie at the temporary name, left there by a crash or planted
// by someone else. The write never follows, truncates or waits on it and never
// fails for it: settings.json becomes a file of its own and the rest stays.
struct PlantedCase {
    const char* name;
    // Runs once settings.json and its neighbour exist, and places one object at settings.json.tmp
    // in the given folder.
    std::function<void(const std::filesystem::path& folder)> plant;
    friend void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }
};

class WriteSettingsBesidePlanted : public ::testing::TestWithParam<PlantedCase> {};

// The kind and content of every entry of a folder: "file:<bytes>", "link:<target>", "folder", "fifo".
std::map<std::string, std::string> folder_listing(const std::filesystem::path& folder) {
    std::map<std::string, std::string> listing;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Looks at the entry itself. Following links would report a link as its target and hide
        // whether the link survived.
        const auto status = entry.symlink_status();
        // Creates the map entry that the branches below fill in. The map sorts by name, so two
        // listings compare equal whatever order the folder is walked in.
        std::string& what = listing[entry.path().filename().string()];
        if (std::filesystem::is_symlink(status)) what = "link:" + std::filesystem::read_symlink(entry.path()).string();
        else if (std::filesystem::is_directory(status)) what = "folder";
        else if (std::filesystem::is_fifo(status)) what = "fifo";
        else what = "file:" + read_file(entry.path());
    }
    return listing;
}

TEST_P(WriteSettingsBesidePlanted, WritesItsOwnFileAndLeavesThePlantedOneAlone) {
    TempDir dir;
    const auto path = dir / "settings.json";
    write_file(path, "old settings");
    write_file(dir / "models.json", "another file of the data folder");
    GetParam().plant(dir.path());
    // Taken after planting, with settings.json alone changed afterwards. Equality then shows that
    // the planted object and models.json are intact and that no extra temporary file remains.
    auto expected = folder_listing(dir.path());
    expected["settings.json"] = "file:" + settings_text({false, DictationMode::translated});

    const Status written = write_settings(path, {false, DictationMode::translated});
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(folder_listing(dir.path()), expected);
    EXPECT_EQ(read_settings(path), (Settings{false, DictationMode::translated}));
}

// The links are relative, so they resolve inside the test folder. Writing through them would show
// up in the listing: as changed content in models.json, as a settings.json that is still a link's
// target being truncated, or as a new file called created-through-the-link.
INSTANTIATE_TEST_SUITE_P(
    AtTheTemporaryName, WriteSettingsBesidePlanted,
    ::testing::Values(
        PlantedCase{"LinkToAnotherFile",
                    [](const auto& folder) { std::filesystem::create_symlink("models.json", folder / "settings.json.tmp"); }},
        PlantedCase{"LinkToSettingsItself",
                    [](const auto& folder) { std::filesystem::create_symlink("settings.json", folder / "settings.json.tmp"); }},
        PlantedCase{"DanglingLink",
                    [](const auto& folder) { std::filesystem::create_symlink("created-through-the-link", folder / "settings.json.tmp"); }},
        PlantedCase{"LeftoverFile", [](const auto& folder) { write_file(folder / "settings.json.tmp", "{\n  \"enab"); }},
        PlantedCase{"Folder", [](const auto& folder) { std::filesystem::create_directory(folder / "settings.json.tmp"); }},
        // Opened for writing, a FIFO without a reader would block the write for good.
        PlantedCase{"Fifo", [](const auto& folder) { ASSERT_EQ(::mkfifo((folder / "settings.json.tmp").c_str(), 0600), 0); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
