/*
 * Ties a folder tree to an object's lifetime: the constructor creates it, the destructor deletes
 * it with everything inside.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::testing {

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place, so it needs a writable buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored; an exception leaving a destructor would
        // terminate the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the folder while the original still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::testing
