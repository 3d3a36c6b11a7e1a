/*
 * Tests what application setup does at start: it reads the settings, registers the shortcuts,
 * creates and places the dictation window, removes leftovers and queues the model load. A test
 * prepares the data folder or the fakes first, then calls start(), because setup looks at them
 * during that call. Results are read from the recorded calls of the fake shell and hotkeys, from
 * the shared dictation state and from the disk. The model load runs as a queued job, so its
 * outcome is checked after drain_stt(). Failing setups are tested separately by calling
 * setup_app() directly.
 */
#include "app/setup.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "app_fixture.hpp"
#include "dictation/dictation_settings.hpp"

namespace quorvel {
namespace {

using testing::AppFixture;

class SetupTest : public AppFixture {};

// The stream is a temporary, so the text is flushed and the file closed when the call returns; the
// parent folder must exist already.
void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SetupTest, FirstStartCreatesNothingAndUsesDefaults) {
    start();
    EXPECT_FALSE(std::filesystem::exists(fake.temp / "data")) << "no folder is created at start";
    EXPECT_EQ(*state->models_dir, fake.data_dir() / "models");
    EXPECT_EQ(dictation->settings_path, fake.data_dir() / "settings.json");
    EXPECT_EQ(dictation->settings.get(), Settings{});
    EXPECT_EQ(dictation->target_language.get(), "de");
    EXPECT_EQ(dictation->current_mode->get(), DictationMode::spoken);
    // The order counts in this comparison: the plain dictation shortcut is registered before the
    // translated one.
    EXPECT_EQ(fake.hotkeys.registered, (std::vector<Shortcut>{kDictationShortcut, kTranslatedShortcut}));
    EXPECT_EQ(setup_stderr, "dictation: shortcuts Alt+Space and Alt+Shift+Space registered\n");
    EXPECT_FALSE(*is_model_ready(state->stt_jobs));
    EXPECT_TRUE(fake.shell.events_named("status-changed").empty()) << "no model load is queued";
}

// A file that is no model reaches the engine, which refuses it: the load ran.
TEST_F(SetupTest, ModelLoadIsQueuedWhenTheModelFileExists) {
    const auto model = fake.models_dir() / "quorvel.nmod";
    // Start creates no folders, so the test has to make the models folder before it can place a
    // file there.
    std::filesystem::create_directories(fake.models_dir());
    std::ofstream(model) << "x";
    start();
    // Runs the queued load to its end. Without it the error event and the removal of the file
    // checked below might not have happened yet.
    drain_stt();
    const auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 1u);
    // Compares the beginning only, up to the opening bracket, because the detail that follows it
    // is not fixed by this test.
    EXPECT_EQ(errors[0].payload.get<std::string>().rfind(
                  "The Quorvel model is damaged and was removed; please download it again. (", 0),
              0u)
        << errors[0].payload;
    EXPECT_FALSE(std::filesystem::exists(model));
    EXPECT_EQ(fake.shell.events_named("status-changed").size(), 1u);
    EXPECT_FALSE(*is_model_ready(state->stt_jobs));
}

TEST_F(SetupTest, CreatesTheHiddenDictationWindow) {
    start();
    ASSERT_EQ(fake.shell.windows.size(), 1u);
    const WindowProperties& w = fake.shell.windows[0];
    EXPECT_EQ(w.label, "widget");
    EXPECT_EQ(w.page, "widget.html");
    EXPECT_EQ(w.title, "Dictation");
    EXPECT_EQ(w.width, 440);
    EXPECT_EQ(w.height, 84);
    // Joined with "or" under EXPECT_FALSE, so a single flag that is set fails the check; the next
    // check joins with "and" and fails on a single flag that is not.
    EXPECT_FALSE(w.visible || w.resizable || w.decorations || w.focused || w.focusable || w.shadow);
    EXPECT_TRUE(w.transparent && w.always_on_top && w.visible_on_all_workspaces && w.skip_taskbar &&
                w.accept_first_mouse);
}

TEST(DictationWindowPlacement, Table) {
    struct Case {
        Monitor monitor;
        LogicalPosition expected;
    };
    // Monitor sizes are physical pixels and are divided by the scale. For 1920 x 1080 at 1.5 that
    // gives 1280 x 720; the window of 440 x 84 is centred at (1280 - 440) / 2 = 420 and its top
    // lies at 720 - 84 - 110 = 526, leaving 110 logical pixels below it. The monitor's own offset
    // is added, as the fourth row shows with 1920 + 420.
    const Case cases[] = {
        {{1920, 1080, 1.5, 0, 0}, {420, 526}},
        {{1920, 1080, 1.0, 0, 0}, {740, 886}},
        {{3840, 2160, 2.0, 0, 0}, {740, 886}},
        {{1280, 1024, 1.0, 1920, 0}, {1920 + 420, 830}},  // a primary monitor right of another
        {{1000, 800, 1.25, 0, 0}, {180, 446}},
    };
    for (const auto& c : cases) EXPECT_EQ(dictation_window_position(c.monitor), c.expected);
}

TEST_F(SetupTest, PlacesTheWindowOnThePrimaryMonitor) {
    fake.shell.monitor = Monitor{1920, 1080, 1.5, 0, 0};
    start();
    ASSERT_EQ(fake.shell.positions.size(), 1u);
    EXPECT_EQ(fake.shell.positions[0].first, "widget");
    EXPECT_EQ(fake.shell.positions[0].second, (LogicalPosition{420, 526}));
}

TEST_F(SetupTest, NoPrimaryMonitorLeavesTheWindowWhereItIs) {
    // Having no primary monitor is a valid state in which the move is skipped, unlike a failing
    // monitor query, which makes setup fail.
    fake.shell.monitor.reset();
    start();
    EXPECT_TRUE(fake.shell.positions.empty());
}

TEST_F(SetupTest, DisabledDictationRegistersNothing) {
    std::filesystem::create_directories(fake.data_dir());
    std::ofstream(fake.data_dir() / "settings.json") << R"({"enabled": false, "default_mode": "translated"})";
    start();
    EXPECT_TRUE(fake.hotkeys.registered.empty());
    // Shortcuts are withdrawn once even though none were registered before, so the disabled state
    // is applied at start and not just assumed.
    EXPECT_EQ(fake.hotkeys.withdrawals, 1);
    EXPECT_EQ(dictation->shortcut_error.get(), std::nullopt);
    EXPECT_EQ(setup_stderr, "");
    EXPECT_EQ(dictation->settings.get(), (Settings{false, DictationMode::translated}));
}

// A settings file the reader cannot take starts with the defaults and stays as it is.
TEST_F(SetupTest, UnreadableSettingsGiveDefaultsAndStayUntouched) {
    std::filesystem::create_directories(fake.data_dir());
    const auto path = fake.data_dir() / "settings.json";
    // The text is well-formed apart from a number too large for a double. That is enough to
    // discard "enabled": false too, which is why both shortcuts are registered below.
    const std::string text = R"({"enabled": false, "n": 1e400})";
    std::ofstream(path) << text;
    start();
    EXPECT_EQ(dictation->settings.get(), Settings{});
    EXPECT_EQ(fake.hotkeys.registered.size(), 2u);
    std::ifstream in(path, std::ios::binary);
    // Byte equality shows that setup does not write the defaults back over a file it could not
    // use.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(SetupTest, SettingsFileAsFifoGivesDefaultsWithoutWaiting) {
    std::filesystem::create_directories(fake.data_dir());
    const auto path = fake.data_dir() / "settings.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    start();
    EXPECT_EQ(dictation->settings.get(), Settings{});
    // Asks about the path itself without opening it, and shows that setup did not replace the FIFO
    // with a regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(path)));
}

// What a download, an unpacking or a settings write of a process that has
// ended left is removed at start; nothing else is, and no link is followed.
TEST_F(SetupTest, LeftoversOfAnEndedProcessAreRemovedAndNothingElse) {
    namespace fs = std::filesystem;
    enum class Kind { file, folder, link_to_file, link_to_folder, fifo };
    struct Case {
        const char* path;  // in the data folder
        Kind kind;
        // Whether the path must be gone after start; a false demands that it is still there.
        bool removed;
    };
    const std::string hex = "0123456789abcdef";
    // Name, place and kind must all fit before something is removed. A suffix after ".partial-" or
    // ".tmp-" is 16 lower-case hexadecimal digits, and ".unpack-" is followed by two decimal
    // numbers. A pack's partial file must lie directly in models/packs, start with a dot and name
    // a known pair, so .de_fr.partial stays. Partial and temporary names are removed as regular
    // files, unpack names as real folders.
    const Case cases[] = {
        {"models/quorvel.nmod.partial", Kind::file, true},
        {"models/quorvel.nmod.partial-0123456789abcdef", Kind::file, true},
        {"models/packs/.de_en.partial", Kind::file, true},
        {"models/packs/.en_ar.partial-fedcba9876543210", Kind::file, true},
        {"models/packs/.unpack-4242-123456700", Kind::folder, true},
        {"settings.json.tmp", Kind::file, true},
        {"settings.json.tmp-0123456789abcdef", Kind::file, true},
        // Not a leftover's name.
        {"models/quorvel.nmod", Kind::file, false},
        {"models/quorvel.nmod.partial.bak", Kind::file, false},
        {"models/quorvel.nmod.partial-0123456789ABCDEF", Kind::file, false},
        {"models/quorvel.nmod.partial-0123", Kind::file, false},
        {"models/.de_en.partial", Kind::file, false},
        {"models/packs/.de_fr.partial", Kind::file, false},
        {"models/packs/de_en.partial", Kind::file, false},
        {"models/packs/de_en/model/.de_en.partial", Kind::file, false},
        {"models/packs/.unpack-12a-3", Kind::folder, false},
        {"models/packs/.unpack-", Kind::folder, false},
        {"settings.json", Kind::file, false},
        {"settings.json.tmp.old", Kind::file, false},
        {"other.json.tmp", Kind::file, false},
        // A leftover's name, but nothing an installation or a settings write makes there.
        {"models/quorvel.nmod.partial-1111111111111111", Kind::link_to_file, false},
        {"models/quorvel.nmod.partial-2222222222222222", Kind::fifo, false},
        {"models/packs/.en_de.partial", Kind::folder, false},
        {"models/packs/.en_fr.partial", Kind::fifo, false},
        {"models/packs/.fr_en.partial", Kind::link_to_file, false},
        {"models/packs/.unpack-1-2", Kind::link_to_folder, false},
        {"models/packs/.unpack-3-4", Kind::file, false},
        {"settings.json.tmp-3333333333333333", Kind::link_to_file, false},
        {"settings.json.tmp-4444444444444444", Kind::folder, false},
    };
    // What the links point to lies outside the data folder.
    const fs::path outside = fake.temp / "outside";
    fs::create_directories(outside / "folder");
    write_text(outside / "file", "not ours");
    write_text(outside / "folder" / "file", "not ours either");
    for (const Case& c : cases) {
        const fs::path path = fake.data_dir() / c.path;
        // Does nothing where the parent exists already, so the cases can share folders and stand
        // in any order.
        fs::create_directories(path.parent_path());
        switch (c.kind) {
            case Kind::file: write_text(path, "x"); break;
            // The folder gets a subfolder so that removing it takes a recursive delete; the links
            // added below also rely on that subfolder.
            case Kind::folder: fs::create_directories(path / "model"); break;
            case Kind::link_to_file: fs::create_symlink(outside / "file", path); break;
            case Kind::link_to_folder: fs::create_directory_symlink(outside / "folder", path); break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        }
    }
    // A leftover folder holds links out: they go, never what they point to.
    const fs::path unpack = fake.data_dir() / "models/packs/.unpack-4242-123456700";
    fs::create_directory_symlink(outside / "folder", unpack / "model" / "folder");
    fs::create_symlink(outside / "file", unpack / "file");

    start();
    // Held as a std::string so that the comparison with c.path is by content; two character
    // pointers would be compared by address.
    const std::string model = "models/quorvel.nmod";
    for (const Case& c : cases) {
        if (c.path == model) continue;  // the load queued for it may already have removed it
        std::error_code ec;
        // The status is that of the entry itself, so a link counts as present whatever it points
        // to. The error code keeps a failed look-up from throwing out of the loop.
        EXPECT_EQ(!fs::exists(fs::symlink_status(fake.data_dir() / c.path, ec)), c.removed) << c.path;
    }
    // The deleted folder held links to both places, so a clean-up that descended through them
    // would have destroyed these files.
    EXPECT_EQ(read_text(outside / "file"), "not ours");
    EXPECT_EQ(read_text(outside / "folder" / "file"), "not ours either");
    // The model file outlived the clean-up: it reached the engine, which refused its bytes.
    drain_stt();
    const auto errors = fake.shell.events_named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload.get<std::string>().rfind("The Quorvel model is damaged and was removed", 0), 0u)
        << errors[0].payload;
}

struct SetupFailure {
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing and therefore convert to
    // it. It sets one failure in the fakes.
    void (*arrange)(testing::FakePlatform&);
    const char* message;
    friend void PrintTo(const SetupFailure& c, std::ostream* os) { *os << c.name; }
};

class SetupFails : public ::testing::TestWithParam<SetupFailure> {};

TEST_P(SetupFails, ReturnsTheError) {
    testing::FakePlatform fake;
    // Has to come before setup_app(), which meets the prepared failure while it runs.
    GetParam().arrange(fake);
    App app(fake.platform());
    Status status = setup_app(app);
    ASSERT_FALSE(status);
    // The message must come back word for word, without a prefix naming the step that failed.
    EXPECT_EQ(status.error().text(), GetParam().message);
}

// A failure at any of these four steps ends setup with an error: finding the data folder, creating
// the window, asking for the monitor and moving the window.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFails,
    ::testing::Values(SetupFailure{"NoDataFolder", [](auto& f) { f.folders.fail = true; }, "unknown path"},
                      SetupFailure{"WindowNotCreated", [](auto& f) { f.shell.fail_create = "no window"; }, "no window"},
                      SetupFailure{"MonitorQuery", [](auto& f) { f.shell.fail_monitor = "no monitors"; }, "no monitors"},
                      SetupFailure{"Move", [](auto& f) { f.shell.fail_move = "cannot move"; }, "cannot move"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
