#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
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
    Fd& operator=(Fd&&) = delete;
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

std::string socket_name(const struct stat& lock) {
    char name[96];
    std::snprintf(name, sizeof name, "quorvel-translator/instance/%llx/%llx", static_cast<unsigned long long>(lock.st_dev),
                  static_cast<unsigned long long>(lock.st_ino));
    return name;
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

// The socket later starts connect to; -1 (said on standard error) when it cannot be made.
int listen_for_starts(const std::string& name) {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    const socklen_t size = address_of(name, address);
    if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(socket.get(), 8) != 0) {
        std::fprintf(stderr, "instance: later starts cannot reach this program: %s\n", os_error_text(errno).c_str());
        return -1;
    }
    return socket.release();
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
        thread_ = std::thread([this] { answer_starts(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "instance: later starts cannot reach this program: %s\n",
                     os_error_text(e.code().value()).c_str());
    }
}

// One start at a time: each is answered, or dropped within its bound.
void InstanceLock::answer_starts() {
    while (true) {
        pollfd ready[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "instance: no more answers to later starts: %s\n", os_error_text(errno).c_str());
            return;
        }
        if (ready[1].revents) return;
        Fd connection(::accept4(socket_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        try {
            answer(connection.get());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "instance: a later start went unanswered: %s\n", e.what());
        } catch (...) {
            std::fputs("instance: a later start went unanswered\n", stderr);
        }
    }
}

void InstanceLock::answer(int connection) {
    if (!same_user(connection)) return;
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + kRequestBound;
    while (request.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || request.size() > kMaxRequest) return;
        pollfd ready[2] = {{connection, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(ready, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (ready[1].revents) return;  // this program's lock is being let go
        char buffer[256];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string_view line = std::string_view(request).substr(0, request.find('\n'));
    if (line.substr(0, kPresent.size()) != kPresent) return;
    const std::string startup_id = checked_startup_id(line.substr(kPresent.size()));

    if (closing_) {
        send_all(connection, kClosing);
    } else if (present_ && present_(startup_id)) {
        send_all(connection, kShown);
    } else if (closing_) {
        send_all(connection, kClosing);
    }
    // else: the window could not be shown in time; the start hears nothing and gives up within its bound.
}

Result<InstanceClaim> InstanceClaim::claim(const fs::path& folder, const std::string& startup_id, Clock& clock,
                                           InstanceBounds bounds) {
    auto lock = open_lock_file(folder);
    if (!lock) return lock.error();
    const std::string name = socket_name(lock->identity);
    const std::string id = checked_startup_id(startup_id);

    auto deadline = clock.now() + bounds.answer;
    bool closing = false;
    while (true) {
        auto locked = try_lock(lock->fd.get(), folder);
        if (!locked) return locked.error();
        if (*locked) {
            const int socket = listen_for_starts(name);
            return InstanceClaim{std::unique_ptr<InstanceLock>(new InstanceLock(lock->fd.release(), socket))};
        }
        switch (ask_running_program(name, id, clock, deadline)) {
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
