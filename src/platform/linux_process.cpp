#include "platform/linux_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/os_error.hpp"

extern char** environ;

namespace quorvel {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept { reset(o.release()); return *this; }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }

private:
    int fd_ = -1;
};

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, Fd in, Fd out) : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
    ~PosixChild() override {
        // Never leave a zombie behind: reap if the process has already ended.
        if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
    }

    Status write_stdin(std::string_view bytes) override {
        if (stdin_.get() < 0) return Error("standard input is not piped");
        while (!bytes.empty()) {
            ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error(os_error_text(errno));
            if (n == 0) return Error("failed to write whole buffer");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void close_stdin() override { stdin_.reset(); }

    Result<std::string> read_stdout() override {
        if (stdout_.get() < 0) return Error("standard output is not captured");
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error(os_error_text(errno));
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    void terminate() override {
        std::lock_guard lock(mutex_);
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    int wait() override {
        std::lock_guard lock(mutex_);
        if (!reaped_) {
            int status = 0;
            pid_t r;
            do r = ::waitpid(pid_, &status, 0); while (r < 0 && errno == EINTR);
            reaped_ = true;
            exit_status_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        return exit_status_;
    }

private:
    std::mutex mutex_;
    pid_t pid_;
    Fd stdin_, stdout_;
    bool reaped_ = false;
    int exit_status_ = -1;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> PosixProcessLauncher::spawn(const SpawnRequest& request) {
    if (request.argv.empty()) return Error("no program given");

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (request.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) return Error(os_error_text(errno));
    Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (request.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return Error(os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    if (request.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);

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

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error(os_error_text(rc));

    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, std::move(in_write), std::move(out_read)));
}

}  // namespace quorvel
