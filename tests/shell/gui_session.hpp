#pragma once
// The real program under its own Xvfb: starts an X server on a free display
// (-displayfd), starts the program's test build (quorvel-translator-testable)
// there with QUORVEL_TEST_CONTROL=stdio and talks to it line by line. Once
// the program has ended (or been stopped), the test fails on every CRITICAL
// or WARNING it printed (support/program_complaints.hpp).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/fake_platform.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/program_complaints.hpp"

extern char** environ;

namespace quorvel::testing {

using namespace std::chrono_literals;

// An X server of its own, 1920 x 1080, on the first free display.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = spawn_with_fds({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                              environment(), {{fds[1], 3}});
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() { stop(); }
    // Ends the X server, as a display goes at the end of a session.
    void stop() {
        stop_process(pid_);
        pid_ = -1;
    }
    const std::string& display() const { return display_; }

    static std::vector<std::string> environment() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        return env;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

class ProgramSession {
public:
    // `overrides`: NAME=VALUE entries replacing the environment's (NAME= alone removes it).
    ProgramSession(const std::string& display, const TempDir& home, std::vector<std::string> overrides = {}) {
        std::map<std::string, std::string> env;
        for (const auto& e : Xvfb::environment()) env[e.substr(0, e.find('='))] = e;
        env["DISPLAY"] = "DISPLAY=" + display;
        env["HOME"] = "HOME=" + home.path().string();
        env["XDG_DATA_HOME"] = "XDG_DATA_HOME=" + (home.path() / "data").string();
        env["XDG_CACHE_HOME"] = "XDG_CACHE_HOME=" + (home.path() / "cache").string();
        env["XDG_CONFIG_HOME"] = "XDG_CONFIG_HOME=" + (home.path() / "config").string();
        env["QUORVEL_TEST_CONTROL"] = "QUORVEL_TEST_CONTROL=stdio";
        env.erase("WAYLAND_DISPLAY");
        for (const auto& o : overrides) {
            const std::string name = o.substr(0, o.find('='));
            if (o.size() == name.size() + 1) env.erase(name);
            else env[name] = o;
        }
        std::vector<std::string> envp;
        for (auto& [name, entry] : env) envp.push_back(entry);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // Each program on this home its own file: a second start beside the first.
        int err = -1;
        for (int n = 1; err < 0 && n < 100; ++n) {
            stderr_path_ = home.path() / (n == 1 ? std::string("stderr.txt") : "stderr-" + std::to_string(n) + ".txt");
            err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        }
        pid_ = spawn_with_fds({QUORVEL_PROGRAM}, envp, {{in[0], 0}, {out[1], 1}, {err, 2}});
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        input_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }

    ~ProgramSession() {
        if (input_ >= 0) ::close(input_);
        // The program ends on SIGTERM through its main loop, ending its web process
        // first; the grace only guards against a hang.
        stop_process(pid_, 30s);
        if (reader_.joinable()) reader_.join();
        std::string lines;
        for (const std::string& line : complaints()) lines += line + "\n";
        EXPECT_TRUE(lines.empty()) << "the program complained on its standard error:\n" << lines;
    }

    // The CRITICAL and WARNING lines printed so far, less the known ones.
    std::vector<std::string> complaints() const { return testing::complaints(stderr_text()); }

    // Whether the program and whatever it started have closed its output: nothing more will come.
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // The program's process id while it runs (-1 once its end was seen).
    pid_t pid() const { return pid_; }
    // Sends the program `number`, unless its end was seen (-1 would signal every process).
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Waits for the program to end; its exit status (nullopt while it runs).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto status = testing::wait_exit(pid_, timeout);
        if (status) pid_ = -1;
        return status;
    }

    std::string stderr_text() const {
        std::ifstream in(stderr_path_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Sends one command and waits for its answer: {"ok": ..., "value"|"error": ...}. The
    // timeout only guards against a hang: a busy machine can take many seconds.
    Json request(Json command, std::chrono::milliseconds timeout = kHangGuard) {
        const int id = ++next_id_;
        command["id"] = id;
        const std::string line = command.dump() + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json{{"ok", false}};
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || ended_; }))
            return Json{{"ok", false}, {"error", "no answer in time"}};
        if (!answers_.count(id)) return Json{{"ok", false}, {"error", "the program ended without an answer"}};
        return answers_[id];
    }

    // Runs `body` as an async function in the page of `window`; its result.
    Json eval(const std::string& window, const std::string& body) {
        Json answer = request(Json{{"op", "eval"}, {"window", window}, {"js", body}});
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump() << "\n" << body;
        return answer.value("value", Json(nullptr));
    }

    // Waits for a notice that has every field of `wanted`; returns it (null on timeout,
    // or once the program and whatever it started have closed its output).
    Json wait_notice(const Json& wanted, std::chrono::milliseconds timeout = kHangGuard) {
        std::unique_lock lock(mutex_);
        Json found = nullptr;
        changed_.wait_for(lock, timeout, [&] {
            for (auto it = notices_.begin(); it != notices_.end(); ++it) {
                bool all = true;
                for (auto& [key, value] : wanted.items()) all = all && it->contains(key) && (*it)[key] == value;
                if (all) {
                    found = *it;
                    notices_.erase(it);
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    std::vector<Json> notices() {
        std::lock_guard lock(mutex_);
        return {notices_.begin(), notices_.end()};
    }

    // Ready once setup ran, both pages finished loading and hear the core's
    // events: a page registers its listeners after its load has finished, and
    // an event sent before that reaches no one.
    bool wait_ready() {
        static const std::vector<std::pair<const char*, const char*>> kListeners = {
            {"widget", "dictation"}, {"widget", "level"},   {"main", "transcript"},    {"main", "translation"},
            {"main", "meeting-started"}, {"main", "meeting-saved"}, {"main", "level"}, {"main", "notice"},
            {"main", "error"},       {"main", "session-ended"}, {"main", "download"},  {"main", "status-changed"},
        };
        if (wait_notice(Json{{"event", "ready"}}).is_null()) return false;
        for (const char* window : {"main", "widget"})
            if (wait_notice(Json{{"event", "loaded"}, {"window", window}}).is_null()) return false;
        for (const auto& [window, name] : kListeners)
            if (wait_notice(Json{{"event", "listening"}, {"window", window}, {"name", name}}).is_null()) return false;
        return true;
    }

private:
    void read_lines(int fd) {
        std::string buffer;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
            buffer.append(chunk, n);
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                auto json = parse_json_strict_with_byte_escapes(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                if (!json) continue;
                std::lock_guard lock(mutex_);
                if (json->contains("id") && (*json)["id"].is_number()) answers_[(*json)["id"].get<int>()] = *json;
                else notices_.push_back(*json);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int next_id_ = 0;
    std::filesystem::path stderr_path_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Json> answers_;
    std::deque<Json> notices_;
    bool ended_ = false;  // the output has closed: nothing more will come
};

}  // namespace quorvel::testing
