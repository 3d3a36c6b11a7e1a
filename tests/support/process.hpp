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
#include <optional>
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

// SIGTERM, then SIGKILL when it has not ended within a few seconds.
inline void stop_process(pid_t pid) {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, 3s)) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, 3s);
    }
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
