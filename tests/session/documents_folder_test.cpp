// Where meeting transcripts go: the Documents folder from the XDG user
// folders file as xdg-user-dirs writes it, else ~/Documents.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux_system.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

// Each test sees a HOME inside its own temporary folder and no XDG_CONFIG_HOME, so the real user's
// folders can't change the outcome.
class DocumentsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The values are copied into strings before setenv and unsetenv can invalidate what getenv
        // returned. A variable that is not set gets no entry.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // A test may have set XDG_CONFIG_HOME itself. Without a saved value nothing below would
    // overwrite it, so it is removed first.
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::filesystem::path home() const { return dir.path() / "home"; }
    void user_dirs(const std::filesystem::path& config, const std::string& text) {
        std::filesystem::create_directories(config);
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // test reads it. A second call replaces the file.
        std::ofstream(config / "user-dirs.dirs") << text;
    }

    TempDir dir;
    // Built before SetUp runs, so the expectations hold only if documents_dir() looks at the
    // environment when it is called.
    XdgFolders folders{"com.zelvar.quorveltranslator"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DocumentsFolder, ReadsTheUserDirsFileAsXdgUserDirsWritesIt) {
    user_dirs(home() / ".config",
              "# This file is written by xdg-user-dirs-update\n"
              "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
              "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
    EXPECT_EQ(*folders.documents_dir(), home() / "Dokumente");

    user_dirs(home() / ".config", "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
    EXPECT_EQ(*folders.documents_dir(), std::filesystem::path("/srv/papers"));
}

TEST_F(DocumentsFolder, TheConfigFolderFollowsXdgConfigHome) {
    // The config folder lies outside home here, yet $HOME in the entry must still give home().
    user_dirs(dir.path() / "config", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    EXPECT_EQ(*folders.documents_dir(), home() / "Papers");
}

TEST_F(DocumentsFolder, WithoutAnEntryItIsDocumentsInTheHomeFolder) {
    EXPECT_EQ(*folders.documents_dir(), home() / "Documents");
    user_dirs(home() / ".config", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    EXPECT_EQ(*folders.documents_dir(), home() / "Documents");
}

TEST_F(DocumentsFolder, WithoutAHomeFolderThePathIsUnknown) {
    ::unsetenv("HOME");
    auto documents = folders.documents_dir();
    ASSERT_FALSE(documents);
    EXPECT_EQ(documents.error().text(), "unknown path");
}

}  // namespace
}  // namespace quorvel::testing
