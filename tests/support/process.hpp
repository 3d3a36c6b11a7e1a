#pragma once
// Running helper programs from tests: spawn with an argv vector (never a
// shell string), wait with a deadline, stop.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvel::testing {

// Starts argv[0] (looked up on PATH) with exactly the environment `env`, each
// (from, to) pair of `dups` duplicated onto `to`. The process id, or -1.
inline pid_t spawn_with_fds(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            std::vector<std::pair<int, int>> dups) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [from, to] : dups) posix_spawn_file_actions_adddup2(&actions, from, to);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// This process's environment, as spawn_with_fds takes it.
inline std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// Waits for `pid` up to `timeout`; its exit status, or nullopt when it still runs.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// SIGTERM, then SIGKILL when it has not ended within `grace`.
inline void stop_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, grace)) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 3s);
    }
}

// The kernel's record of a process (/proc/PID/stat): its name (the first 15
// bytes), its state ('Z': ended, not yet reaped) and its parent.
struct ProcessRecord {
    std::string name;
    char state = 0;
    pid_t parent = 0;
};
inline std::optional<ProcessRecord> process_record(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat(std::istreambuf_iterator<char>(in), {});
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcessRecord record;
    record.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    rest >> record.state >> record.parent;
    if (!rest) return std::nullopt;
    return record;
}

// Whether `pid` runs: it exists and has not ended.
inline bool process_runs(pid_t pid) {
    const auto record = process_record(pid);
    return record && record->state != 'Z' && record->state != 'X';
}

// The running children of `parent` named `name` (as the kernel keeps it: 15 bytes at most).
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string file = entry.path().filename().string();
        if (file.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(file));
        const auto record = process_record(pid);
        if (record && record->parent == parent && record->name == name.substr(0, 15) && process_runs(pid))
            found.push_back(pid);
    }
    return found;
}

// Runs a program to its end with its input and output on /dev/null; true
// when it exits with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = -1;
    if (null_in >= 0 && null_out >= 0)
        pid = spawn_with_fds(argv, current_environment(), {{null_in, 0}, {null_out, 1}, {null_out, 2}});
    if (null_in >= 0) ::close(null_in);
    if (null_out >= 0) ::close(null_out);
    if (pid < 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvel::testing
