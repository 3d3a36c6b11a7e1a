#include "platform/linux_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/thread.hpp"
#include "platform/child_exit.hpp"

extern char** environ;

namespace quorvel {
namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // A limit too far away to add is no limit in practice.
    return timeout >= std::chrono::hours(24 * 365) ? now + std::chrono::hours(24 * 365) : now + timeout;
}

// Waits until `fd`, a pipe end of ours, is ready for `events` (or its other
// end has closed); fails with kChildTimedOut once `deadline` has passed.
Status await_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        const auto left = std::max(milliseconds(0), ceil<milliseconds>(deadline - steady_clock::now()));
        pollfd watched{fd, events, 0};
        const int rc = ::poll(&watched, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return Error(os_error_text(errno));
        if (rc == 0 && left.count() == 0) return Error(std::string(kChildTimedOut));
    }
}

// The system's calls about one child. Waiting goes through a pidfd, which cannot come
// to name another process; the process id serves kernels without pidfd waits.
class SystemChildCalls final : public ChildCalls {
public:
    explicit SystemChildCalls(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

    Wait wait_by_pidfd() override {
        if (pidfd_.get() < 0) return Wait::unsupported;
        const int error = wait_error(P_PIDFD, static_cast<id_t>(pidfd_.get()), 0);
        // EINVAL: a kernel that has pidfds but cannot wait on them.
        return error == EINVAL ? Wait::unsupported : meaning(error);
    }
    Wait wait_by_pid() override { return meaning(wait_error(P_PID, static_cast<id_t>(pid_), 0)); }

    Wait watch_pidfd(std::chrono::milliseconds timeout) override {
        if (pidfd_.get() < 0) return Wait::unsupported;
        // A pidfd turns readable once its process has ended.
        pollfd watched{pidfd_.get(), POLLIN, 0};
        const int rc = ::poll(&watched, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX)));
        if (rc > 0) return Wait::ended;
        return rc == 0 || errno == EINTR ? Wait::running : Wait::failed;
    }
    Wait look_by_pid() override {
        siginfo_t info{};
        const int error = wait_error(P_PID, static_cast<id_t>(pid_), WNOHANG, &info);
        // WNOHANG leaves si_pid 0 while the process runs.
        return error == 0 && info.si_pid == 0 ? Wait::running : meaning(error);
    }

    std::optional<int> reap() override {
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, WNOHANG); while (r < 0 && errno == EINTR);
        if (r != pid_) return std::nullopt;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    void kill() override { ::kill(pid_, SIGKILL); }

private:
    // 0 once the process has ended (left unreaped), else the error.
    static int wait_error(idtype_t type, id_t id, int flags, siginfo_t* out = nullptr) {
        siginfo_t info{};
        int rc;
        do rc = ::waitid(type, id, &info, WEXITED | WNOWAIT | flags); while (rc < 0 && errno == EINTR);
        if (out) *out = info;
        return rc == 0 ? 0 : errno;
    }
    static Wait meaning(int error) {
        return error == 0 ? Wait::ended : error == ECHILD ? Wait::not_a_child : Wait::failed;
    }

    const pid_t pid_;
    const UniqueFd pidfd_;  // -1 where the kernel has none
};

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, UniqueFd in, UniqueFd out)
        : pid_(pid), exit_(std::make_shared<ChildExit>(std::make_unique<SystemChildCalls>(pid))),
          stdin_(std::move(in)), stdout_(std::move(out)) {}

    long pid() const override { return pid_; }

    Status write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) override {
        if (stdin_.get() < 0) return Error("standard input is not piped");
        const auto deadline = deadline_after(timeout);
        while (!bytes.empty()) {
            // A reader that has gone gives EPIPE here: SIGPIPE is ignored by the program.
            ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (Status ready = await_ready(stdin_.get(), POLLOUT, deadline); !ready) return ready;
                continue;
            }
            if (n < 0) return Error(os_error_text(errno));
            if (n == 0) return Error("failed to write whole buffer");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void close_stdin() override { stdin_.reset(); }

    Result<std::string> read_stdout(std::chrono::milliseconds timeout, std::size_t limit) override {
        if (stdout_.get() < 0) return Error("standard output is not captured");
        const auto deadline = deadline_after(timeout);
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (Status ready = await_ready(stdout_.get(), POLLIN, deadline); !ready) return ready.error();
                continue;
            }
            if (n < 0) return Error(os_error_text(errno));
            if (n == 0) break;
            if (static_cast<std::size_t>(n) > limit - out.size()) return Error(std::string(kChildPrintedTooMuch));
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    void terminate() override { exit_->kill(); }
    std::optional<int> wait() override { return exit_->wait(); }
    std::optional<int> wait_for(std::chrono::milliseconds timeout) override { return exit_->wait_for(timeout); }

    void reap_when_ended(ChildEnded ended) override {
        // The thread keeps the exit record alive, not the handle.
        // Without the thread, the process is reaped by the next wait instead.
        spawn_detached_or_say("reaping a finished child", [exit = exit_, ended = std::move(ended)] {
            const std::optional<int> status = exit->wait();
            if (ended) ended(status);
        });
    }

private:
    const pid_t pid_;
    std::shared_ptr<ChildExit> exit_;
    UniqueFd stdin_, stdout_;
};

class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() { if (ok_) posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() { if (ok_) posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

// Connects standard stream `target` of the child as `how` says; `child_end`
// is the child's end of a pipe.
int add_stream(SpawnActions& actions, int target, ChildStream how, int child_end) {
    switch (how) {
    case ChildStream::inherit: return 0;
    case ChildStream::null:
        return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::pipe: return posix_spawn_file_actions_adddup2(actions.get(), child_end, target);
    }
    return EINVAL;
}

bool executable_file(const std::filesystem::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::filesystem::path> beside_this_program(std::string_view name) {
    // The link names the executable (with " (deleted)" after it once it was replaced): its folder is the same.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error("the program's own folder is not known: " + os_error_text(error.value()));
    return program.parent_path() / name;
}

void ignore_write_failure_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

Result<std::unique_ptr<ChildProcess>> PosixProcessLauncher::spawn(const SpawnRequest& request) {
    if (request.argv.empty()) return Error("no program given");
    if (request.stderr_stream == ChildStream::pipe) return Error("standard error cannot be piped");

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (request.stdin_stream == ChildStream::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) return Error(os_error_text(errno));
    UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (request.stdout_stream == ChildStream::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        return Error(os_error_text(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return Error(os_error_text(ENOMEM));
    if (int rc = add_stream(actions, STDIN_FILENO, request.stdin_stream, in_read.get())) return Error(os_error_text(rc));
    if (int rc = add_stream(actions, STDOUT_FILENO, request.stdout_stream, out_write.get()))
        return Error(os_error_text(rc));
    if (int rc = add_stream(actions, STDERR_FILENO, request.stderr_stream, -1)) return Error(os_error_text(rc));

    // The child starts with default signal handling and nothing blocked, whatever
    // the program ignores (SIGPIPE, SIGXFSZ) or the spawning thread blocks.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setsigmask(attributes.get(), &empty);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        for (const auto& [name, value] : request.extra_env)
            overridden |= entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
        if (!overridden) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : request.extra_env) env_storage.push_back(name + "=" + value);

    std::vector<char*> argv, envp;
    for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The program's ends never block, so that every wait on the child has a limit.
    for (const UniqueFd* end : {&in_write, &out_read}) {
        if (end->get() < 0) continue;
        const int flags = ::fcntl(end->get(), F_GETFL);
        if (flags < 0 || ::fcntl(end->get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error(os_error_text(errno));
    }

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return Error(os_error_text(rc));
    // The child's ends close here, so the child alone holds them.
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, std::move(in_write), std::move(out_read)));
}

std::optional<std::filesystem::path> PosixProcessLauncher::find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (executable_file(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    // The search posix_spawnp makes: each PATH entry in order, an empty one
    // meaning the current folder; without PATH, the system's default.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace quorvel
