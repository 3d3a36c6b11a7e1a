#pragma once
// A private PulseAudio server for one test, run as the test's child: its own
// runtime folder, an anonymous native socket, a null sink and a pipe source
// that is the default source. The test writes raw samples into the FIFO.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/unix_socket.hpp"

extern char** environ;

namespace quorvel::testing {

class PulseServer {
public:
    // The pulseaudio program on PATH, if any.
    static std::optional<std::filesystem::path> binary() {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            auto candidate = std::filesystem::path(dir) / "pulseaudio";
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    ~PulseServer() { stop(); }

    // Starts the server with a pipe source of `format` ("s16le", "float32le"...);
    // returns the failure text, empty on success.
    std::string start(const std::string& format, std::uint32_t rate, std::uint16_t channels) {
        std::filesystem::create_directories(dir_.path() / "run");
        std::ofstream(dir_ / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket().string() << "\n"
            << "load-module module-null-sink\n"
            << "load-module module-pipe-source source_name=test_microphone file=" << fifo().string()
            << " format=" << format << " rate=" << rate << " channels=" << channels << "\n"
            << "set-default-source test_microphone\n";

        std::vector<std::string> args{binary()->string(), "-n", "-F", (dir_ / "server.pa").string(),
                                      "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                      "--log-target=file:" + (dir_ / "server.log").string()};
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + dir_.path().string()};
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("HOME=")) env.push_back(entry);
        }
        pid_ = spawn_with_fds(args, env, {});
        if (pid_ < 0) {
            pid_ = 0;
            return "cannot start pulseaudio";
        }
        // Ready once its socket takes connections.
        bool ended = false;
        if (eventually([&] {
                int status = 0;
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return ended || accepts_unix_connections(socket());
            })) {
            if (!ended) return {};
            pid_ = 0;
            return "pulseaudio ended at start:\n" + log();
        }
        stop();
        return "pulseaudio did not open its socket:\n" + log();
    }

    // Ends the server and waits until it is gone.
    void stop() {
        if (pid_ <= 0) return;
        stop_process(pid_);
        pid_ = 0;
    }

    std::string address() const { return "unix:" + socket().string(); }
    std::filesystem::path fifo() const { return dir_ / "microphone.fifo"; }

    // Writes raw samples into the pipe source from a thread of its own; the
    // source blocks its readers until they arrive.
    std::thread play(std::string samples) const {
        return std::thread([fifo = fifo(), samples = std::move(samples)] {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            for (std::size_t done = 0; done < samples.size();) {
                ssize_t n = ::write(fd, samples.data() + done, samples.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    std::string log() const {
        std::ifstream in(dir_ / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path socket() const { return dir_ / "native"; }


    TempDir dir_;
    pid_t pid_ = 0;
};

}  // namespace quorvel::testing
