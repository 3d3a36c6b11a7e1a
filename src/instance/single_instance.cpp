#include "instance/single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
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

namespace quorvel {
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
// A lock file taken away is replaced by a new one; what took its place in between is removed, so often.
constexpr int kReplaceAttempts = 8;

// A socket's name: the prefix, the data folder's key, "/", the token. The
// lock file holds the part past the prefix.
constexpr std::string_view kNamePrefix = "quorvel-translator/instance/";
constexpr std::size_t kKeyDigits = 32;
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kNameSize = kKeyDigits + 1 + 2 * kTokenBytes;

constexpr std::string_view kPresent = "present ";
constexpr std::string_view kShown = "shown\n";
constexpr std::string_view kClosing = "closing\n";

// An abstract socket's address: no file, gone with the last socket bound to it.
socklen_t address_of(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::string socket_name(std::string_view name) { return std::string(kNamePrefix) + std::string(name); }

// The data folder's key: the start of the SHA-256 of its real path (links
// resolved), the same for every spelling of the path.
std::string folder_key(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) real = folder;
    const std::string& bytes = real.native();
    const std::unique_ptr<gchar, decltype(&g_free)> digest(
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()),
        g_free);
    return std::string(digest.get(), kKeyDigits);
}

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

bool is_name(std::string_view name) {
    return name.size() == kNameSize && is_lower_hex(name.substr(0, kKeyDigits), kKeyDigits) && name[kKeyDigits] == '/' &&
           is_lower_hex(name.substr(kKeyDigits + 1), 2 * kTokenBytes);
}

// The name the program holding the lock wrote into the lock file, if any.
std::optional<std::string> read_name(int lock_fd) {
    char text[kNameSize + 2];
    const ssize_t got = ::pread(lock_fd, text, sizeof text, 0);
    if (got != static_cast<ssize_t>(kNameSize + 1) || text[kNameSize] != '\n') return std::nullopt;
    std::string name(text, kNameSize);
    if (!is_name(name)) return std::nullopt;
    return name;
}

// Keeps `name` in the lock file, readable by this user only. Never empty in
// between: a later start reads the old name or the new one.
Status write_name(int lock_fd, const fs::path& path, const std::string& name) {
    if (::fchmod(lock_fd, 0600) != 0)
        return Error("cannot make " + display_name(path.native()) + " private: " + os_error_text(errno));
    const auto cannot_write = [&](int error) {
        return Error("cannot write " + display_name(path.native()) + ": " + os_error_text(error));
    };
    const std::string text = name + "\n";
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::pwrite(lock_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return cannot_write(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(lock_fd, static_cast<off_t>(text.size())) != 0) return cannot_write(errno);
    return {};
}

// Whether `path` names the file `fd` is open on.
bool names_file(const fs::path& path, int fd) {
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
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

Error not_a_regular_file(const fs::path& path) {
    return Error(display_name(path.native()) + " is not a regular file (a link, a pipe or a folder): remove it");
}

// Opens the lock file, made when missing, never through a link and never
// waiting on a pipe. A file that is not the program's own is refused before
// anything in it changes: one with another name beside this one (a hard link:
// the program would write into the file behind the other name), or another
// user's (the program could not keep its name there, and that user could
// lock it or put another name in it).
Result<UniqueFd> open_lock_file(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("cannot create the data folder " + display_name(folder.native()) + ": " + os_error_text(ec.value()));
    const fs::path path = folder / kInstanceLockName;
    UniqueFd fd = open_or_create_file(path, O_RDWR, 0600);
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == EISDIR || error == ENXIO) return not_a_regular_file(path);
        return Error("cannot open " + display_name(path.native()) + ": " + os_error_text(error));
    }
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0) return Error("cannot read " + display_name(path.native()) + ": " + os_error_text(errno));
    if (!S_ISREG(file.st_mode)) return not_a_regular_file(path);
    if (file.st_nlink > 1)
        return Error(display_name(path.native()) + " is a hard link (the file has " + std::to_string(file.st_nlink) +
                     " names): remove it");
    if (file.st_uid != ::geteuid())
        return Error(display_name(path.native()) + " belongs to another user (uid " + std::to_string(file.st_uid) +
                     "): remove it");
    return fd;
}

// True when this process now holds the lock, false when another one does.
Result<bool> try_lock(int fd, const fs::path& path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return Error("cannot lock " + display_name(path.native()) + ": " + os_error_text(errno));
    }
    return true;
}

// The socket later starts connect to, under a new name for the data folder
// `key`, given back in `name`; none (said on standard error) when it cannot be
// made. A name in use (someone took it, or an ending program still has it)
// is left to its owner.
UniqueFd listen_for_starts(const std::string& key, const InstanceTokens& tokens, std::string& name) {
    const auto failed = [] {
        std::fprintf(stderr, "instance: later starts cannot reach this program: %s\n", os_error_text(errno).c_str());
        return UniqueFd();
    };
    for (int attempt = 1;; ++attempt) {
        const std::string token = tokens ? tokens() : random_token();
        if (token.empty()) return failed();
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket.get() < 0) return failed();
        name = key + "/" + token;
        sockaddr_un address;
        const socklen_t size = address_of(socket_name(name), address);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
            if (errno == EADDRINUSE && attempt < kBindAttempts) continue;
            return failed();
        }
        if (::listen(socket.get(), kBacklog) != 0) return failed();
        return socket;
    }
}

// The names (past the prefix) of the sockets listening under the data folder
// `key`, as the kernel's list of sockets at `socket_list` names them; none
// when the list cannot be read. Anyone can make such a name: the caller checks
// whose it is.
std::vector<std::string> listed_names(const std::string& key, const fs::path& socket_list) {
    auto list = open_regular_file(socket_list);
    if (!list) return {};
    std::vector<std::string> names;
    for (std::string& name : listening_names(list->fd.get(), std::string(kNamePrefix) + key + "/")) {
        name.erase(0, kNamePrefix.size());
        if (is_name(name)) names.push_back(std::move(name));
    }
    return names;
}

// What came of asking a program to show its window.
enum class Answer {
    absent,   // no program of this user could be reached under the name
    silent,   // a program of this user was reached, and gave no answer by the deadline
    shown,
    closing,
};

// Asks the program listening under `name` to show its window.
Answer ask_running_program(const std::string& name, const std::string& startup_id, Clock& clock,
                           std::chrono::steady_clock::time_point deadline) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return Answer::silent;
    sockaddr_un address;
    const socklen_t size = address_of(socket_name(name), address);
    // A local stream socket connects at once, or fails (EAGAIN: its backlog is full, and
    // whose it is cannot be known).
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return Answer::absent;
    if (!same_user(socket.get())) return Answer::absent;
    if (!send_all(socket.get(), std::string(kPresent) + startup_id + "\n")) return Answer::silent;

    std::string reply;
    while (true) {
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(kSlice.count()));
        if (ready > 0) {
            char buffer[32];
            const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
            if (n == 0) return Answer::silent;  // it ended, or would not answer
            if (n > 0) {
                reply.append(buffer, static_cast<std::size_t>(n));
                if (reply == kShown) return Answer::shown;
                if (reply == kClosing) return Answer::closing;
                if (reply.size() >= std::max(kShown.size(), kClosing.size())) return Answer::silent;
                continue;
            }
            if (errno != EAGAIN && errno != EINTR) return Answer::silent;
        } else if (ready < 0 && errno != EINTR) {
            return Answer::silent;
        }
        if (clock.now() >= deadline) return Answer::silent;
    }
}

// Asks the programs of this user listening under the data folder `key`: the
// first that shows its window or says it is closing answers for all.
// `absent` when there is none.
Answer ask_listed_programs(const std::string& key, const fs::path& socket_list, const std::string& startup_id,
                           Clock& clock, std::chrono::steady_clock::time_point deadline) {
    Answer answer = Answer::absent;
    for (const std::string& name : listed_names(key, socket_list)) {
        // However many names others made under the key, the start waits no longer than its bound.
        if (clock.now() >= deadline) return Answer::silent;
        const Answer heard = ask_running_program(name, startup_id, clock, deadline);
        if (heard == Answer::shown || heard == Answer::closing) return heard;
        if (heard == Answer::silent) answer = Answer::silent;
    }
    return answer;
}

std::string seconds(std::chrono::milliseconds bound) {
    return std::to_string((bound.count() + 999) / 1000) + " s";
}

}  // namespace

InstanceLock::InstanceLock(fs::path folder, UniqueFd lock, UniqueFd socket, std::string name)
    : folder_(std::move(folder)), lock_(std::move(lock)), socket_(std::move(socket)), name_(std::move(name)) {}

// The members close the wake-up, the socket, then the lock file, which lets the lock go.
InstanceLock::~InstanceLock() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(wake_.get(), &one, sizeof one) < 0) std::perror("instance: stopping the answers");
        thread_.join();
    }
}

void InstanceLock::serve(Present present) {
    if (!socket_.valid() || thread_.joinable()) return;
    present_ = std::move(present);
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_.valid()) {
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
    UniqueFd fd;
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
        ready.assign({{wake_.get(), POLLIN, 0}, {accepting ? socket_.get() : -1, POLLIN, 0}});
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
            UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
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

    // The start may have found this program because its lock file was taken away.
    if (!closing_) keep_lock_file();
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

// Puts a new lock file in place of one that was taken away: made unnamed,
// locked and written first, so that it is never seen at its name without
// this program's lock and name; what lies at the name meanwhile (the lock
// file of a start that then hands over to this program) is removed. A
// failure is said once on standard error: later starts then still find the
// program in the kernel's list of sockets.
void InstanceLock::keep_lock_file() {
    const fs::path path = folder_ / kInstanceLockName;
    if (names_file(path, lock_.get())) return;
    const auto failed = [&](const std::string& why) {
        if (!told_keep_failure_)
            std::fprintf(stderr, "instance: %s was taken away and cannot be made anew: %s\n",
                         display_name(path.native()).c_str(), why.c_str());
        told_keep_failure_ = true;
    };
    UniqueFd fresh = create_unnamed_file(folder_, O_RDWR, 0600);
    if (!fresh.valid()) return failed(os_error_text(errno));
    if (::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) return failed(os_error_text(errno));
    if (Status written = write_name(fresh.get(), path, name_); !written) return failed(written.error().text());
    // Links an unnamed file without privileges.
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fresh.get());
    for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
        if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            lock_ = std::move(fresh);
            std::fprintf(stderr, "instance: %s was taken away; it is made anew\n", display_name(path.native()).c_str());
            told_keep_failure_ = false;
            return;
        }
        if (errno != EEXIST) return failed(os_error_text(errno));
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(os_error_text(errno));
    }
    failed(os_error_text(EEXIST));
}

Result<InstanceClaim> InstanceClaim::claim(const fs::path& folder, const std::string& startup_id, Clock& clock,
                                           InstanceBounds bounds, const InstanceTokens& tokens,
                                           const fs::path& socket_list) {
    const fs::path path = folder / kInstanceLockName;
    auto lock = open_lock_file(folder);
    if (!lock) return lock.error();
    const std::string key = folder_key(folder);
    const std::string id = checked_startup_id(startup_id);

    auto deadline = clock.now() + bounds.answer;
    bool closing = false;
    while (true) {
        auto locked = try_lock(lock->get(), path);
        if (!locked) return locked.error();
        Answer answer = Answer::silent;
        if (!*locked) {
            // The holder's name, once it has written it.
            if (const auto name = read_name(lock->get())) answer = ask_running_program(*name, id, clock, deadline);
        } else if (!names_file(path, lock->get())) {
            // Taken away or replaced before it was locked: the file now at the name decides, at the next look.
            lock = open_lock_file(folder);
            if (!lock) return lock.error();
        } else {
            // A program whose lock file was taken away still listens under the folder's key.
            answer = ask_listed_programs(key, socket_list, id, clock, deadline);
            if (answer == Answer::absent) {
                std::string name;
                UniqueFd socket = listen_for_starts(key, tokens, name);
                if (socket.valid())
                    if (Status written = write_name(lock->get(), path, name); !written) return written.error();
                return InstanceClaim{
                    std::unique_ptr<InstanceLock>(new InstanceLock(folder, std::move(*lock), std::move(socket), name))};
            }
        }
        switch (answer) {
        case Answer::shown:
            return InstanceClaim{};
        case Answer::closing:
            if (!closing) deadline = clock.now() + bounds.exit;
            closing = true;
            break;
        case Answer::absent:
        case Answer::silent:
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

}  // namespace quorvel
