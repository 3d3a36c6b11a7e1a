// The one place that creates files: whatever lies at a name (a file, a link,
// one that leads nowhere, a pipe, a folder) is never followed, truncated or
// waited on; files are made with their mode and never leak into a program
// the process starts. And the one descriptor owner closes what it holds once.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>

#include "common/files.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::kHangGuard;
using testing::TempDir;

std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The modes asked for are given exactly, whatever umask the tests run under.
class FileCreation : public ::testing::Test {
protected:
    void SetUp() override { umask_ = ::umask(022); }
    void TearDown() override { ::umask(umask_); }

    TempDir home;
    fs::path target = home.path() / "target";
    fs::path name = home.path() / "name";

private:
    mode_t umask_ = 022;
};

// What lies at the name before a file is made there; a link's target holds "target".
struct AtTheName {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& target)> make;
    int create_new_error;  // create_new_file fails so
    int open_error;        // open_or_create_file fails so; 0: it opens what is there
};

const AtTheName kAtTheName[] = {
    {"nothing", [](const fs::path&, const fs::path&) {}, 0, 0},
    {"a file", [](const fs::path& name, const fs::path&) { std::ofstream(name) << "kept"; }, EEXIST, 0},
    {"a link to a file", [](const fs::path& name, const fs::path& target) { fs::create_symlink(target, name); },
     EEXIST, ELOOP},
    // Nothing is made at the place it names.
    {"a link that leads nowhere",
     [](const fs::path& name, const fs::path& target) { fs::create_symlink(target.string() + "-nowhere", name); },
     EEXIST, ELOOP},
    {"a folder", [](const fs::path& name, const fs::path&) { fs::create_directory(name); }, EEXIST, EISDIR},
    {"a pipe nobody reads", [](const fs::path& name, const fs::path&) { ::mkfifo(name.c_str(), 0600); }, EEXIST, ENXIO},
};

// The target of a link at the name is as it was; a file there too.
void expect_untouched(const AtTheName& at, const fs::path& name, const fs::path& target) {
    EXPECT_EQ(content(target), "target") << "written through a link";
    EXPECT_FALSE(fs::exists(target.string() + "-nowhere")) << "made through a link";
    if (std::string(at.what) == "a file") {
        EXPECT_EQ(content(name), "kept");
    }
}

TEST_F(FileCreation, ANewFileIsMadeOnlyWhereNothingLies) {
    for (const AtTheName& at : kAtTheName) {
        SCOPED_TRACE(at.what);
        fs::remove_all(name);
        std::ofstream(target) << "target";
        at.make(name, target);
        errno = 0;
        UniqueFd fd = create_new_file(name, O_WRONLY, 0640);
        const int error = errno;
        expect_untouched(at, name, target);
        if (at.create_new_error) {
            EXPECT_FALSE(fd.valid());
            EXPECT_EQ(error, at.create_new_error);
            continue;
        }
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(close_on_exec(fd.get()));
        struct stat made {};
        ASSERT_EQ(::fstat(fd.get(), &made), 0);
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0640u);
    }
}

TEST_F(FileCreation, AnExistingFileIsOpenedAsItIsNeverThroughALinkOrWaitingOnAPipe) {
    for (const AtTheName& at : kAtTheName) {
        SCOPED_TRACE(at.what);
        fs::remove_all(name);
        std::ofstream(target) << "target";
        at.make(name, target);
        // Opening for writing only: without a reader, a pipe would hold the open forever.
        auto opening = std::async(std::launch::async, [this] {
            errno = 0;
            UniqueFd fd = open_or_create_file(name, O_WRONLY, 0600);
            return std::pair(std::move(fd), errno);
        });
        const bool at_once = opening.wait_for(kHangGuard) == std::future_status::ready;
        if (!at_once) UniqueFd reader(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go
        ASSERT_TRUE(at_once) << "the open waited";
        auto [fd, error] = opening.get();
        expect_untouched(at, name, target);
        if (at.open_error) {
            EXPECT_FALSE(fd.valid());
            EXPECT_EQ(error, at.open_error);
            continue;
        }
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(close_on_exec(fd.get()));
        if (std::string(at.what) == "nothing") {
            EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

TEST_F(FileCreation, AnUnnamedFileHasNoNameUntilItIsLinkedIn) {
    // Through a folder reached by a link: a data folder may be one.
    const fs::path folder = home.path() / "folder";
    fs::create_directory(folder);
    fs::create_directory_symlink(folder, home.path() / "linked");
    UniqueFd fd = create_unnamed_file(home.path() / "linked", O_RDWR, 0600);
    ASSERT_TRUE(fd.valid()) << errno;
    EXPECT_TRUE(close_on_exec(fd.get()));
    ASSERT_EQ(::write(fd.get(), "whole", 5), 5);
    EXPECT_TRUE(fs::is_empty(folder));
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd.get());
    ASSERT_EQ(::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, (folder / "named").c_str(), AT_SYMLINK_FOLLOW), 0);
    EXPECT_EQ(content(folder / "named"), "whole");
    EXPECT_EQ(fs::status(folder / "named").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UniqueFd, ClosesWhatItHoldsOnceAndHandsItOnWhenMoved) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
    UniqueFd read_end(ends[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_TRUE(is_open(ends[0]));
    {
        UniqueFd write_end(ends[1]);
        write_end.reset();
        EXPECT_FALSE(is_open(ends[1]));
        EXPECT_EQ(write_end.close(), 0);  // nothing held: nothing closed
    }
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved.valid());
    EXPECT_FALSE(is_open(ends[0]));
}

}  // namespace
}  // namespace quorvel
