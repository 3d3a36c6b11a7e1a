#pragma once
// Helpers of the speech output tests: files, and the test process's own
// children as /proc shows them.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace quorvel::testing {

// The file's bytes; empty when it cannot be read (a /proc entry of a process
// that ended meanwhile fails its read, which libstdc++ throws from).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

inline std::vector<std::string> split_nul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(bytes.substr(start, end - start));
    return parts;
}

// A child process of this test process, from /proc.
struct Child {
    long pid;
    char state;  // 'Z' for a zombie
    std::string name;
};

inline std::vector<Child> children() {
    std::vector<Child> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const long self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent == self) found.push_back({pid, state, stat.substr(open + 1, close - open - 1)});
    }
    ::closedir(proc);
    return found;
}

inline std::vector<long> live_children() {
    std::vector<long> live;
    for (const Child& c : children())
        if (c.state != 'Z' && c.state != 'X') live.push_back(c.pid);
    return live;
}

inline bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace quorvel::testing
