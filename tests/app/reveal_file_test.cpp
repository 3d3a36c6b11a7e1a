// Showing a file: the desktop's file manager is asked over D-Bus to show the
// file selected (here a stand-in file manager on a private session bus);
// without one, the folder is opened with xdg-open.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/commands.hpp"
#include "fakes/fake_platform.hpp"
#include "platform/freedesktop_file_manager.hpp"
#include "fakes/private_bus.hpp"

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

TEST_F(RevealFile, WithoutAFileManagerTheFolderIsOpened) {
    ASSERT_TRUE(reveal_file(app, file.string()));
    ASSERT_EQ(fake.processes.records.size(), 1u);
    EXPECT_EQ(fake.processes.records[0]->request.argv, (std::vector<std::string>{"xdg-open", fake.temp.path().string()}));
    EXPECT_TRUE(fake.processes.records[0]->reaped_when_ended);

    bus.stop();  // no session bus at all
    ASSERT_TRUE(reveal_file(app, file.string()));
    EXPECT_EQ(fake.processes.records.size(), 2u);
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
