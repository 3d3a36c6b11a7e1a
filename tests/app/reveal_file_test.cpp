// Showing a file: the desktop's file manager is asked over D-Bus to show the
// file selected (here a stand-in file manager on a private session bus);
// without one, the folder is opened with xdg-open, and when that cannot open
// it either, the show fails.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "app/commands.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/freedesktop_file_manager.hpp"
#include "platform/linux_process.hpp"
#include "fakes/private_bus.hpp"
#include "support/scoped_env.hpp"

namespace quorvel::testing {
namespace {

class RevealFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_EQ(bus.start(), "");
        std::ofstream(file) << "# Meeting";
    }

    PrivateBus bus;
    FakePlatform fake;
    FreedesktopFileManager file_manager{bus.address()};
    App app{[this] {
        Platform platform = fake.platform();
        platform.file_manager = &file_manager;
        return platform;
    }()};
    // A name that must be escaped in a URI.
    std::filesystem::path file = fake.temp / "Meeting 2026-12-16 10.00 #1 100%.md";
};

TEST_F(RevealFile, TheFileManagerShowsTheFileByItsUri) {
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.ready());
    ASSERT_TRUE(reveal_file(app, file.string()));

    const std::string uri = "file://" + fake.temp.path().string() + "/Meeting%202026-12-16%2010.00%20%231%20100%25.md";
    EXPECT_EQ(manager.calls(), std::vector<std::vector<std::string>>{{uri}});
    EXPECT_TRUE(fake.processes.records.empty()) << "no folder opened besides";
}

// How xdg-open ends decides: it ends at once with a failure status when it
// finds nothing to open folders with; one still running after a while runs the
// folder's program in the foreground.
struct OpenerCase {
    const char* name;
    bool installed;                  // xdg-open on PATH
    std::optional<int> exit_status;  // nothing: still running
    bool shown;
};

TEST_F(RevealFile, WithoutAFileManagerTheFolderIsOpenedOrTheShowFailsWithAPlainMessage) {
    const std::vector<OpenerCase> cases = {
        {"xdg-open opens the folder", true, 0, true},
        {"xdg-open runs the folder's program in the foreground", true, std::nullopt, true},
        {"nothing opens folders", true, 3, false},
        {"the folder's program fails", true, 4, false},
        {"xdg-open is killed", true, -9, false},
        {"no xdg-open", false, 0, false},
    };
    for (const bool bus_running : {true, false}) {
        if (!bus_running) bus.stop();  // no session bus at all
        for (const OpenerCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bus_running ? "" : ", no session bus"));
            fake.processes.records.clear();
            fake.processes.exit_status = c.exit_status;
            fake.processes.missing.clear();
            if (!c.installed) fake.processes.missing.insert("xdg-open");

            const Status shown = reveal_file(app, file.string());
            if (c.shown) {
                EXPECT_TRUE(shown) << shown.error().text();
            } else {
                ASSERT_FALSE(shown);
                EXPECT_EQ(shown.error().text(), "No file manager could show " + file.string());
            }
            if (!c.installed) {
                EXPECT_TRUE(fake.processes.records.empty());
                continue;
            }
            ASSERT_EQ(fake.processes.records.size(), 1u);
            EXPECT_EQ(fake.processes.records[0]->request.argv,
                      (std::vector<std::string>{"xdg-open", fake.temp.path().string()}));
            // Ended: reaped by the wait; still running: reaped when it ends.
            EXPECT_EQ(fake.processes.records[0]->reaped_when_ended, !c.exit_status.has_value());
        }
    }
}

// The same through real processes: a PATH without xdg-open, and stand-in
// xdg-open scripts that end as xdg-open does.
TEST_F(RevealFile, RealOpenersAreWaitedForTheirVerdict) {
    TempDir bin;
    const auto opened = fake.temp / "opened";
    PosixProcessLauncher launcher;
    App real{[&] {
        Platform platform = fake.platform();
        platform.file_manager = &file_manager;
        platform.processes = &launcher;
        return platform;
    }()};
    ScopedEnv path("PATH", bin.path().string());

    auto shown = reveal_file(real, file.string());
    ASSERT_FALSE(shown) << "without xdg-open";
    EXPECT_EQ(shown.error().text(), "No file manager could show " + file.string());

    const auto opener = bin / "xdg-open";
    const auto write_opener = [&](const std::string& body) {
        std::filesystem::remove(opener);
        std::ofstream(opener) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    };
    write_opener("echo 'xdg-open: no method available for opening' >&2; exit 3");
    shown = reveal_file(real, file.string());
    ASSERT_FALSE(shown) << "nothing opens folders";
    EXPECT_EQ(shown.error().text(), "No file manager could show " + file.string());

    write_opener("printf %s \"$1\" > '" + opened.string() + "'");
    shown = reveal_file(real, file.string());
    ASSERT_TRUE(shown) << shown.error().text();
    std::string argument;
    std::getline(std::ifstream(opened), argument);
    EXPECT_EQ(argument, fake.temp.path().string());
}

TEST(ChildProcessWaitFor, AnswersOnlyOnceTheProcessHasEnded) {
    PosixProcessLauncher launcher;
    SpawnRequest request;
    request.argv = {"cat"};
    request.stdin_stream = ChildStream::pipe;
    request.stdout_stream = ChildStream::null;
    auto child = launcher.spawn(request);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ((*child)->wait_for(std::chrono::milliseconds(0)), std::nullopt) << "cat waits for its input";
    EXPECT_EQ((*child)->wait_for(std::chrono::milliseconds(1)), std::nullopt);
    (*child)->close_stdin();
    // The long bound only guards against a hang: cat ends as soon as its input does.
    EXPECT_EQ((*child)->wait_for(std::chrono::minutes(1)), 0);
    EXPECT_EQ((*child)->wait_for(std::chrono::milliseconds(0)), 0) << "reaped: the status is kept";
    EXPECT_EQ((*child)->wait(), 0);

    request.argv = {"sh", "-c", "exit 3"};
    request.stdin_stream = ChildStream::null;
    child = launcher.spawn(request);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ((*child)->wait_for(std::chrono::minutes(1)), 3);
}

TEST_F(RevealFile, OnlyARegularFileIsShown) {
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.ready());
    const auto fifo = fake.temp / "pipe.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/null"), fake.temp.path(), fake.temp / "gone.md"}) {
        auto shown = reveal_file(app, path.string());
        ASSERT_FALSE(shown) << path;
        EXPECT_EQ(shown.error().text(), path.string() + " no longer exists");
    }
    EXPECT_TRUE(manager.calls().empty());
    EXPECT_TRUE(fake.processes.records.empty());
}

}  // namespace
}  // namespace quorvel::testing
