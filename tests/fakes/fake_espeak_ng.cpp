// A stand-in for the espeak-ng program, installed by the tests as
// "espeak-ng" in a folder put first on PATH. It records what reached it.
//
// Environment (inherited from the test):
//   FAKE_ESPEAK_DIR       folder for the records; nothing is recorded without it
//   FAKE_ESPEAK_MODE      speaking: "linger" (default: read the text, then wait
//                         to be killed), "exit" (read the text, exit 0),
//                         "close-input" (close standard input unread, exit 3),
//                         "deaf" (never read the text; wait to be killed),
//                         "fail" (read the text, exit 1), "crash" (read the
//                         text, end by SIGSEGV)
//   FAKE_ESPEAK_VOICES    --voices: a file whose bytes are printed as the listing
//   FAKE_ESPEAK_STATUS    --voices: the exit status (default 0); -N: end by signal N
//   FAKE_ESPEAK_GATE      a FIFO read to its end: by --voices before printing,
//                         by "exit", "fail" and "crash" after the records, before ending
//
// Records of a speaking run, in FAKE_ESPEAK_DIR, named by process id:
//   <pid>.argv  <pid>.env   arguments and environment, each entry ending in NUL
//   <pid>.stdin             the bytes read from standard input
//   <pid>.info              "key=value" lines: where fds 0-2 lead, SIGPIPE's
//                           disposition, whether the previous speaker was gone
//   <pid>.done              written last, once the others are complete
// A --voices run appends one line to "queries".

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void write_file(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << bytes;
    }
    std::rename(temporary.c_str(), path.c_str());
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::string fd_target(int fd) {
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

void pass_gate() {
    if (const std::string gate = env("FAKE_ESPEAK_GATE"); !gate.empty()) {
        int fd = ::open(gate.c_str(), O_RDONLY);
        if (fd >= 0) {
            read_all(fd);
            ::close(fd);
        }
    }
}

// Ends this process by `signal`, leaving no core file.
int end_by(int signal) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return 125;
}

int list_voices() {
    const std::string dir = env("FAKE_ESPEAK_DIR");
    if (!dir.empty()) std::ofstream(dir + "/queries", std::ios::app) << getpid() << "\n";
    pass_gate();
    if (const std::string listing = env("FAKE_ESPEAK_VOICES"); !listing.empty()) {
        std::ifstream in(listing, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    std::fflush(stdout);
    const int status = std::atoi(env("FAKE_ESPEAK_STATUS").c_str());
    return status < 0 ? end_by(-status) : status;
}

int speak(int argc, char** argv) {
    const std::string dir = env("FAKE_ESPEAK_DIR");
    const std::string mode = env("FAKE_ESPEAK_MODE");
    const std::string me = dir + "/" + std::to_string(getpid());

    std::string info = "fd0=" + fd_target(0) + "\nfd1=" + fd_target(1) + "\nfd2=" + fd_target(2) + "\n";
    struct sigaction pipe_action{};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    info += std::string("sigpipe=") + (pipe_action.sa_handler == SIG_DFL ? "default" : "changed") + "\n";

    if (!dir.empty()) {
        // Whether the speaker started before this one has been ended and reaped.
        std::ifstream last(dir + "/last-pid");
        long previous = 0;
        if (last >> previous) info += std::string("previous=") + (::kill(static_cast<pid_t>(previous), 0) == 0 ? "present" : "gone") + "\n";
        write_file(dir + "/last-pid", std::to_string(getpid()));
    }

    if (mode == "deaf")
        for (;;) ::pause();
    std::string text;
    if (mode == "close-input") ::close(0);
    else text = read_all(0);

    if (!dir.empty()) {
        std::string args, environment;
        for (int i = 0; i < argc; ++i) args.append(argv[i]).push_back('\0');
        for (char** e = environ; *e; ++e) environment.append(*e).push_back('\0');
        write_file(me + ".argv", args);
        write_file(me + ".env", environment);
        write_file(me + ".stdin", text);
        write_file(me + ".info", info);
        write_file(me + ".done", "");
    }
    if (mode == "close-input") return 3;
    if (mode == "exit" || mode == "fail" || mode == "crash") {
        pass_gate();
        return mode == "exit" ? 0 : mode == "fail" ? 1 : end_by(SIGSEGV);
    }
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--voices") == 0) return list_voices();
    return speak(argc, argv);
}
