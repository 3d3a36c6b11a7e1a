/*
 * Answers questions about the user's folders, the local time and free disk space from the
 * environment, a settings file and system calls. Both folder lookups prefer an absolute XDG
 * setting and fall back to paths under HOME; they build paths without creating or checking the
 * folders. documents_dir needs HOME even when XDG_CONFIG_HOME is set, since the settings file may
 * refer to it.
 */
#include "platform/linux_system.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "common/os_error.hpp"

namespace quorvel {
namespace {

Result<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Error("unknown path");
    return std::filesystem::path(home);
}

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs.
std::filesystem::path documents_from_user_dirs(const std::filesystem::path& config, const std::filesystem::path& home) {
    // Read without blocking on a FIFO and without following /dev/zero forever.
    auto text = read_whole_file(config / "user-dirs.dirs", 64 * 1024);
    // An empty path means no setting was found, and documents_dir then uses its default.
    if (!text) return {};
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string prefix = "XDG_DOCUMENTS_DIR=\"";
        // The prefix test comes first, so back() is never called on an empty line.
        if (line.rfind(prefix, 0) != 0 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // The slash is dropped because joining an absolute path would replace `home`: "$HOME/Docs"
        // gives "Docs" from offset 6, while a bare "$HOME" gives an empty rest from offset 5.
        if (value.rfind("$HOME", 0) == 0) return home / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
        if (!value.empty() && value.front() == '/') return value;
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> XdgFolders::app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored, as the XDG specification asks.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier_;
    auto home = home_dir();
    if (!home) return home.error();
    return *home / ".local" / "share" / identifier_;
}

Result<std::filesystem::path> XdgFolders::documents_dir() {
    auto home = home_dir();
    if (!home) return home.error();
    const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path config = (xdg_config && *xdg_config == '/') ? std::filesystem::path(xdg_config) : *home / ".config";
    if (auto documents = documents_from_user_dirs(config, *home); !documents.empty()) return documents;
    return *home / "Documents";
}

std::tm Clock::local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Should the local conversion fail, the fields are filled with UTC instead.
    if (!::localtime_r(&now, &local)) ::gmtime_r(&now, &local);
    return local;
}

Result<std::uint64_t> StatvfsDiskSpace::available_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return Error(os_error_text(errno));
    // f_bavail counts units of f_frsize bytes open to unprivileged users: 1000 units of 4096 give
    // 4096000. Widening first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace quorvel
