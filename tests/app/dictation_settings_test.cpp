/*
 * Checks how set_dictation carries a choice into the settings file, the settings in memory and the
 * registered shortcuts, and how get_dictation reports the result. Every test calls start() first,
 * because `dictation` is null until then. Standard error is captured only after start() returns,
 * since start() captures it too and GoogleTest allows one capture at a time.
 */
#include "dictation/dictation_settings.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace quorvel {
namespace {

using testing::AppFixture;

class DictationSettingsTest : public AppFixture {
protected:
    // Binary mode keeps the byte count exact. A file that cannot be opened reads as an empty
    // string.
    std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(DictationSettingsTest, SetDictationWritesTheFileStoresAndWithdrawsShortcuts) {
    start();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set_dictation(app, false, DictationMode::translated));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string file = read_file(dictation->settings_path);
    // The fixed length checks the file independently of settings_text, whose output would move
    // along with a change of format.
    EXPECT_EQ(file.size(), 54u);
    EXPECT_EQ(file, settings_text({false, DictationMode::translated}));
    EXPECT_EQ(dictation->settings.get(), (Settings{false, DictationMode::translated}));
    EXPECT_TRUE(fake.hotkeys.registered.empty());
    // Only the default became translated; the mode in use keeps its value from setup.
    EXPECT_EQ(dictation->current_mode->get(), DictationMode::spoken) << "the running mode is left alone";
}

TEST_F(DictationSettingsTest, SameValuesStillRewriteAndReregister) {
    start();
    // Setup may already have withdrawn shortcuts, so count from here.
    const int before = fake.hotkeys.withdrawals;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set_dictation(app, true, DictationMode::spoken));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dictation: shortcuts Alt+Space and Alt+Shift+Space registered\n");
    // Equal values are not skipped: the old shortcuts are withdrawn once and then registered anew,
    // which leaves two and not four.
    EXPECT_EQ(fake.hotkeys.withdrawals, before + 1);
    EXPECT_EQ(fake.hotkeys.registered.size(), 2u);
    EXPECT_EQ(read_settings(dictation->settings_path), Settings{});
}

TEST_F(DictationSettingsTest, WriteFailureChangesNothing) {
    start();
    // A file where the data folder should be.
    std::filesystem::create_directories(fake.data_dir().parent_path());
    // With a regular file in the folder's place, nothing can be written beneath it.
    std::ofstream(fake.data_dir()) << "x";
    fake.hotkeys.withdrawals = 0;
    auto status = set_dictation(app, false, DictationMode::translated);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text().find("(os error"), std::string::npos);
    // Memory and shortcuts are still as before, so the write has to succeed before either is
    // changed.
    EXPECT_EQ(dictation->settings.get(), Settings{});
    EXPECT_EQ(fake.hotkeys.withdrawals, 0) << "the shortcuts are not touched";
}

struct RegistrationCase {
    const char* name;
    std::vector<Shortcut> taken;
    std::vector<Shortcut> registered_after;
    bool fails;
    // Makes GoogleTest print the case name instead of the raw bytes of the struct.
    friend void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }
};

class ShortcutRegistration : public AppFixture, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(ShortcutRegistration, StoresTheOutcome) {
    start();
    // Set after start(), so setup itself meets no conflict and only the call below does.
    fake.hotkeys.taken_by_others = GetParam().taken;
    ::testing::internal::CaptureStderr();
    register_dictation_shortcuts(app);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.hotkeys.registered, GetParam().registered_after);
    auto error = dictation->shortcut_error.get();
    if (!GetParam().fails) {
        EXPECT_EQ(error, std::nullopt);
        return;
    }
    ASSERT_TRUE(error);
    // Failing cases list exactly one taken shortcut, so index 0 is valid past the early return.
    const std::string taken = testing::FakeHotKeys::describe(GetParam().taken[0]);
    // The fixed sentence names Alt+Space in both failing cases; the part in parentheses tells
    // which shortcut was refused.
    EXPECT_EQ(*error, "Couldn't register the dictation shortcuts; another app may be using Alt+Space. "
                      "(HotKey already registered: " + taken + ")");
    EXPECT_EQ(err, "dictation: " + *error + "\n");
    EXPECT_EQ(get_dictation(*dictation)["shortcut_error"], *error);
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutRegistration,
    ::testing::Values(RegistrationCase{"BothFree", {}, {kDictationShortcut, kTranslatedShortcut}, false},
                      RegistrationCase{"AltSpaceTaken", {kDictationShortcut}, {}, true},
                      // One taken, neither kept: the dialog shows the shortcuts off, and they are.
                      RegistrationCase{"AltShiftSpaceTaken", {kTranslatedShortcut}, {}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(DictationSettingsTest, GetDictationReply) {
    start();
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(get_dictation(*dictation).dump(),
              R"({"enabled":true,"default_mode":"spoken","accessibility":true,"shortcut_error":null,)"
              R"("shortcuts":["Alt+Space","Alt+Shift+Space"]})");
    ASSERT_TRUE(set_dictation(app, false, DictationMode::translated));
    // The shortcuts are listed even while dictation is off, so the list does not tell whether they
    // are registered.
    EXPECT_EQ(get_dictation(*dictation).dump(),
              R"({"enabled":false,"default_mode":"translated","accessibility":true,"shortcut_error":null,)"
              R"("shortcuts":["Alt+Space","Alt+Shift+Space"]})");
}

}  // namespace
}  // namespace quorvel
