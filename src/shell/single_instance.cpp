#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/hex.hpp"
#include "common/os_error.hpp"
#include "platform/file_names.hpp"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often a wait looks again at the lock, the socket or the clock.
constexpr auto kSlice = 50ms;
// A start that connects and says nothing (or too much) is dropped after this.
constexpr auto kRequestBound = 2s;
constexpr std::size_t kMaxRequest = 512;
constexpr std::size_t kMaxStartupId = 256;
// Later starts answered at once; more wait in the socket's backlog.
constexpr std::size_t kMaxConnections = 32;
constexpr int kBacklog = 64;
// After an accept that failed (no free descriptor): the pause before the next.
constexpr auto kAcceptPause = 250ms;
// Names tried when the one made is in use.
constexpr int kBindAttempts = 8;
constexpr std::size_t kTokenBytes = 16;
constexpr std::string_view kNamePrefix = "quorvel-translator/instance/";

constexpr std::string_view kPresent = "present ";
constexpr std::string_view kShown = "shown\n";
constexpr std::string_view kClosing = "closing\n";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// An abstract socket's address: no file, gone with the last socket bound to it.
socklen_t address_of(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string socket_name(const std::string& token) { return std::string(kNamePrefix) + token; }

// A token nobody can guess; empty (errno set) when the kernel gives no random bytes.
std::string random_token() {
    unsigned char bytes[kTokenBytes];
    ssize_t got;
    while ((got = ::getrandom(bytes, sizeof bytes, 0)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        if (got >= 0) errno = EIO;
        return {};
    }
    return lower_hex(bytes, sizeof bytes);
}

// The token the program holding the lock wrote into the lock file, if any.
std::optional<std::string> read_token(int lock_fd) {
    char text[2 * kTokenBytes + 2];
    const ssize_t got = ::pread(lock_fd, text, sizeof text, 0);
    if (got != static_cast<ssize_t>(2 * kTokenBytes + 1) || text[2 * kTokenBytes] != '\n') return std::nullopt;
    std::string token(text, 2 * kTokenBytes);
    if (!is_lower_hex(token, 2 * kTokenBytes)) return std::nullopt;
    return token;
}

// Keeps `token` in the lock file, readable by this user only. Never empty
// in between: a later start reads the old token or the new one.
bool write_token(int lock_fd, const std::string& token) {
    const std::string text = token + "\n";
    return ::fchmod(lock_fd, 0600) == 0 &&
           ::pwrite(lock_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ::ftruncate(lock_fd, static_cast<off_t>(text.size())) == 0;
}

// The peer runs as this program's user (for a connected client: the user
// that made the listening socket).
bool same_user(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

bool send_all(int socket, std::string_view text) {
    return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A startup-notification id as launchers make them: printable ASCII without
// spaces, of a sane length. Anything else is not passed on.
std::string checked_startup_id(std::string_view id) {
    if (id.size() > kMaxStartupId) return {};
    for (char c : id)
        if (c < 0x21 || c > 0x7e) return {};
    return std::string(id);
}

struct LockFile {
    Fd fd;
    struct stat identity {};
};

Error not_a_regular_file(const fs::path& path) {
    return Error(display_name(path.native()) + " is not a regular file (a link, a pipe or a folder): remove it");
}

// Opens the lock file, made when missing, never through a link and never
// waiting on a pipe.
Result<LockFile> open_lock_file(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("cannot create the data folder " + display_name(folder.native()) + ": " + os_error_text(ec.value()));
    const fs::path path = folder / kInstanceLockName;
    LockFile lock{Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600))};
    if (lock.fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP || error == EISDIR || error == ENXIO) return not_a_regular_file(path);
        return Error("cannot open " + display_name(path.native()) + ": " + os_error_text(error));
    }
    if (::fstat(lock.fd.get(), &lock.identity) != 0) return Error("cannot read " + display_name(path.native()) + ": " + os_error_text(errno));
    if (!S_ISREG(lock.identity.st_mode)) return not_a_regular_file(path);
    return lock;
}

// True when this process now holds the lock, false when another one does.
Result<bool> try_lock(int fd, const fs::path& folder) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return Error("cannot lock " + display_name((folder / kInstanceLockName).native()) + ": " + os_error_text(errno));
    }
    return true;
}

// The socket later starts connect to, under a new name kept in the lock
// file; -1 (said on standard error) when it cannot be made. A name in use
// (someone took it, or an ending program still has it) is left to its owner.
int listen_for_starts(int lock_fd, const InstanceTokens& tokens) {
    const auto failed = [] {
        std::fprintf(stderr, "instance: later starts cannot reach this program: %s\n", os_error_text(errno).c_str());
        return -1;
    };
    for (int attempt = 1;; ++attempt) {
        const std::string token = tokens ? tokens() : random_token();
        if (token.empty()) return failed();
        Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket.get() < 0) return failed();
        sockaddr_un address;
        const socklen_t size = address_of(socket_name(token), address);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            if (errno == EADDRINUSE && attempt < kBindAttempts) continue;
            return failed();
        }
        if (::listen(socket.get(), kBacklog) != 0 || !write_token(lock_fd, token)) return failed();
        return socket.release();
    }
}

enum class Answer { none, shown, closing };

// Asks the program holding the lock to show its window. `none`: nobody
// listens (the program is starting or ending), the listener is not this
// user's, or no answer came by `deadline`.
Answer ask_running_program(const std::string& name, const std::string& startup_id, Clock& clock,
                           std::chrono::steady_clock::time_point deadline) {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Answer::none;
    sockaddr_un address;
    const socklen_t size = address_of(name, address);
    // A local stream socket connects at once, or fails (EAGAIN: its backlog is full).
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return Answer::none;
    if (!same_user(socket.get())) return Answer::none;
    if (!send_all(socket.get(), std::string(kPresent) + startup_id + "\n")) return Answer::none;

    std::string reply;
    while (true) {
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(kSlice.count()));
        if (ready > 0) {
            char buffer[32];
            const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
            if (n == 0) return Answer::none;  // it ended, or would not answer
            if (n > 0) {
                reply.append(buffer, static_cast<std::size_t>(n));
                if (reply == kShown) return Answer::shown;
                if (reply == kClosing) return Answer::closing;
                if (reply.size() >= std::max(kShown.size(), kClosing.size())) return Answer::none;
                continue;
            }
            if (errno != EAGAIN && errno != EINTR) return Answer::none;
        } else if (ready < 0 && errno != EINTR) {
            return Answer::none;
        }
        if (clock.now() >= deadline) return Answer::none;
    }
}

std::string seconds(std::chrono::milliseconds bound) {
    return std::to_string((bound.count() + 999) / 1000) + " s";
}

}  // namespace

InstanceLock::InstanceLock(int lock_fd, int socket_fd) : lock_fd_(lock_fd), socket_fd_(socket_fd) {}

InstanceLock::~InstanceLock() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) std::perror("instance: stopping the answers");
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (socket_fd_ >= 0) ::close(socket_fd_);
    ::close(lock_fd_);  // lets the lock go
}

void InstanceLock::serve(Present present) {
    if (socket_fd_ < 0 || thread_.joinable()) return;
    present_ = std::move(present);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        std::fprintf(stderr, "instance: later starts cannot reach this program: %s\n", os_error_text(errno).c_str());
        return;
    }
    try {
        thread_ = std::thread([this] {
            try {
                answer_starts();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "instance: no more answers to later starts: %s\n", e.what());
            } catch (...) {
                std::fputs("instance: no more answers to later starts\n", stderr);
            }
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "instance: later starts cannot reach this program: %s\n",
                     os_error_text(e.code().value()).c_str());
    }
}

namespace {

// A later start being heard: what it said so far, and until when it may speak.
struct Caller {
    Fd fd;
    std::string request;
    std::chrono::steady_clock::time_point deadline;
};

// Reads what `caller` sent: its request line once complete, nullopt while it
// may still come, and an empty line to drop it (it ended, failed, or says too much).
std::optional<std::string> read_request(Caller& caller) {
    char buffer[256];
    const ssize_t got = ::recv(caller.fd.get(), buffer, sizeof buffer, 0);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? std::nullopt : std::optional<std::string>("");
    if (got == 0) return "";
    caller.request.append(buffer, static_cast<std::size_t>(got));
    const auto end = caller.request.find('\n');
    if (end != std::string::npos) return caller.request.substr(0, end + 1);
    if (caller.request.size() > kMaxRequest) return "";
    return std::nullopt;
}

}  // namespace

// Starts are heard side by side, each within its own bound; the window is
// asked for one at a time.
void InstanceLock::answer_starts() {
    std::vector<Caller> callers;
    std::vector<pollfd> ready;
    auto accept_from = std::chrono::steady_clock::time_point{};  // later after a failed accept
    bool accept_failed = false;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(callers, [&](const Caller& caller) { return caller.deadline <= now; });
        const bool paused = now < accept_from;
        const bool accepting = callers.size() < kMaxConnections && !paused;
        auto wake_at = paused ? accept_from : std::chrono::steady_clock::time_point::max();
        ready.assign({{wake_fd_, POLLIN, 0}, {accepting ? socket_fd_ : -1, POLLIN, 0}});
        for (const Caller& caller : callers) {
            ready.push_back({caller.fd.get(), POLLIN, 0});
            wake_at = std::min(wake_at, caller.deadline);
        }
        int timeout = -1;  // all after `now`: the ones before are gone
        if (wake_at != std::chrono::steady_clock::time_point::max())
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count());
        if (::poll(ready.data(), ready.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "instance: no more answers to later starts: %s\n", os_error_text(errno).c_str());
            return;
        }
        if (ready[0].revents) return;

        for (std::size_t i = callers.size(); i-- > 0;) {
            if (!ready[i + 2].revents) continue;
            const auto request = read_request(callers[i]);
            if (!request) continue;
            if (!request->empty()) answer(callers[i].fd.get(), *request);
            callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
        }

        if (!ready[1].revents) continue;
        while (callers.size() < kMaxConnections) {
            Fd connection(::accept4(socket_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (connection.get() < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: the start waits in the backlog until the pause is over.
                if (!accept_failed)
                    std::fprintf(stderr, "instance: a later start waits: %s\n", os_error_text(errno).c_str());
                accept_failed = true;
                accept_from = std::chrono::steady_clock::now() + kAcceptPause;
                break;
            }
            accept_failed = false;
            if (!same_user(connection.get())) continue;
            callers.push_back({std::move(connection), {}, std::chrono::steady_clock::now() + kRequestBound});
        }
    }
}

void InstanceLock::answer(int connection, std::string_view request) {
    const std::string_view line = request.substr(0, request.find('\n'));
    if (line.substr(0, kPresent.size()) != kPresent) return;
    const std::string startup_id = checked_startup_id(line.substr(kPresent.size()));

    bool shown = false;
    if (!closing_ && present_) {
        try {
            shown = present_(startup_id);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "instance: a later start went unanswered: %s\n", e.what());
        } catch (...) {
            std::fputs("instance: a later start went unanswered\n", stderr);
        }
    }
    if (shown) send_all(connection, kShown);
    else if (closing_) send_all(connection, kClosing);
    // else: the window could not be shown in time; the start hears nothing and gives up within its bound.
}

Result<InstanceClaim> InstanceClaim::claim(const fs::path& folder, const std::string& startup_id, Clock& clock,
                                           InstanceBounds bounds, const InstanceTokens& tokens) {
    auto lock = open_lock_file(folder);
    if (!lock) return lock.error();
    const std::string id = checked_startup_id(startup_id);

    auto deadline = clock.now() + bounds.answer;
    bool closing = false;
    while (true) {
        auto locked = try_lock(lock->fd.get(), folder);
        if (!locked) return locked.error();
        if (*locked) {
            const int socket = listen_for_starts(lock->fd.get(), tokens);
            return InstanceClaim{std::unique_ptr<InstanceLock>(new InstanceLock(lock->fd.release(), socket))};
        }
        const auto token = read_token(lock->fd.get());
        switch (token ? ask_running_program(socket_name(*token), id, clock, deadline) : Answer::none) {
        case Answer::shown:
            return InstanceClaim{};
        case Answer::closing:
            if (!closing) deadline = clock.now() + bounds.exit;
            closing = true;
            break;
        case Answer::none:
            break;
        }
        if (clock.now() >= deadline) {
            if (closing)
                return Error("the program closing on the data folder " + display_name(folder.native()) + " did not end within " +
                             seconds(bounds.exit));
            return Error("the program running on the data folder " + display_name(folder.native()) + " did not answer within " +
                         seconds(bounds.answer));
        }
        clock.sleep_until(std::min(deadline, clock.now() + kSlice));
    }
}

}  // namespace quorvel::shell
