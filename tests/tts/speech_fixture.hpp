#pragma once
// The fake espeak-ng put first on PATH and the records it leaves.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "platform/linux_process.hpp"
#include "tts/child_processes.hpp"
#include "tts/speech_output.hpp"

namespace quorvel::testing {

// The real process launcher, keeping the process ids of the voice listings it
// started.
class ListingLauncher final : public ProcessLauncher {
public:
    Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
        auto child = launcher_.spawn(request);
        if (child && request.argv.size() == 2 && request.argv[1] == "--voices") {
            std::lock_guard lock(mutex_);
            listings_.push_back((*child)->pid());
        }
        return child;
    }
    std::optional<std::filesystem::path> find_program(const std::string& program) override {
        return launcher_.find_program(program);
    }
    std::vector<long> listings() {
        std::lock_guard lock(mutex_);
        return listings_;
    }

private:
    PosixProcessLauncher launcher_;
    std::mutex mutex_;
    std::vector<long> listings_;
};

// The fake espeak-ng first on PATH, recording into a folder of its own, and an
// App with the real process launcher, a shell that records events and an
// empty speech slot.
class SpeechFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ignore_write_failure_signals();  // as the program does at start
        app.manage(state);
    }

    // A failing test may leave speakers behind: they would keep this test's
    // output open, so they are ended here.
    void TearDown() override {
        stop_speech(*state);
        for (const Child& child : children()) {
            ::kill(static_cast<pid_t>(child.pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(child.pid), nullptr, 0);
        }
    }

    struct Record {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string stdin_bytes;
        std::map<std::string, std::string> info;

        std::vector<std::string> env_values(const std::string& name) const {
            std::vector<std::string> values;
            for (const std::string& e : env)
                if (e.starts_with(name + "=")) values.push_back(e.substr(name.size() + 1));
            return values;
        }
    };

    // The records of speaker `pid`, once it has written them (up to 10 s).
    std::optional<Record> record_of(long pid) {
        const std::filesystem::path base = records.path() / std::to_string(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(base.string() + ".done")) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Record r;
        r.argv = split_nul(read_file(base.string() + ".argv"));
        r.env = split_nul(read_file(base.string() + ".env"));
        r.stdin_bytes = read_file(base.string() + ".stdin");
        std::istringstream info(read_file(base.string() + ".info"));
        for (std::string line; std::getline(info, line);)
            if (auto eq = line.find('='); eq != std::string::npos) r.info[line.substr(0, eq)] = line.substr(eq + 1);
        return r;
    }

    long slot_pid() {
        std::lock_guard lock(state->speaker_mutex);
        return state->speaker ? state->speaker->pid() : 0;
    }

    // A FIFO the fake reads to its end (a listing before it prints, a failing
    // speaker before it fails): it waits there until the test opens and closes
    // the other end, or for ever.
    std::filesystem::path set_gate() {
        const std::filesystem::path fifo = records / "gate";
        if (!std::filesystem::exists(fifo)) {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        }
        ::setenv("FAKE_ESPEAK_GATE", fifo.c_str(), 1);
        return fifo;
    }
    // The gate's writing end, once the fake waits at the gate (up to 10 s): it
    // goes on when it is closed.
    int wait_at_gate(const std::filesystem::path& fifo) {
        using namespace std::chrono_literals;
        int fd = -1;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; fd < 0 && std::chrono::steady_clock::now() < deadline;) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(2ms);
        }
        return fd;
    }

    // A voice source over a fixed list.
    static VoiceSource voices(std::vector<VoiceEntry> list) {
        Voices shared = std::make_shared<const std::vector<VoiceEntry>>(std::move(list));
        return [shared] { return std::optional<ListedVoices>(ListedVoices{shared, {}}); };
    }

    TempDir records;
    std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ScopedEnv path{"PATH", std::string(FAKE_ESPEAK_BIN_DIR) + ":" + original_path};
    ScopedEnv record_dir{"FAKE_ESPEAK_DIR", records.path().string()};
    ScopedEnv mode{"FAKE_ESPEAK_MODE", std::nullopt};
    ScopedEnv listing{"FAKE_ESPEAK_VOICES", std::nullopt};
    ScopedEnv status{"FAKE_ESPEAK_STATUS", std::nullopt};
    ScopedEnv gate{"FAKE_ESPEAK_GATE", std::nullopt};
    ListingLauncher launcher;
    FakeShell shell;
    App app{Platform{&shell, nullptr, &launcher}};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

}  // namespace quorvel::testing
