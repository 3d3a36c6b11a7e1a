// One program per data folder: a later start hands over to the program that
// runs, waits for one that closes, and gives up within its bounds on a
// scripted clock. Both "programs" live in this process: each start opens the
// lock file anew, and flock locks of two opens exclude each other.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "platform/linux_system.hpp"
#include "instance/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

// Guards a test against a start that hangs; no start waits this long in real time.
constexpr auto kHangGuard = 60s;
const InstanceBounds kBounds{10s, 12s};

class SingleInstance : public ::testing::Test {
protected:
    Result<InstanceClaim> claim(const std::string& startup_id = "") {
        return InstanceClaim::claim(folder, startup_id, clock, kBounds);
    }
    std::unique_ptr<InstanceLock> first_program() {
        auto first = claim();
        EXPECT_TRUE(first) << (first ? "" : first.error().text());
        EXPECT_TRUE(first && first->lock);
        return first ? std::move(first->lock) : nullptr;
    }
    // A later start, on a thread of its own.
    std::future<Result<InstanceClaim>> later_start(const std::string& startup_id = "") {
        return std::async(std::launch::async, [this, startup_id] { return claim(startup_id); });
    }
    // A later start as the program makes it, on the real clock: it fails once the running
    // program has not answered within 10 s.
    std::future<Result<InstanceClaim>> later_start_on_real_clock(const std::string& startup_id = "") {
        return std::async(std::launch::async, [this, startup_id] {
            SteadyClock steady;
            return InstanceClaim::claim(folder, startup_id, steady, kBounds);
        });
    }
    static Result<InstanceClaim> outcome(std::future<Result<InstanceClaim>>& start) {
        if (start.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "the start hangs";
            std::abort();  // the start would outlive its test
        }
        return start.get();
    }

    // Connects to the running program listening under `name`, keeping what must stay open in `open`.
    using Connect = std::function<void(const std::string& name, std::vector<int>& open)>;
    // A program serves while `connect` connects to it: a real start beside is answered.
    void expect_a_real_start_answered_beside(const Connect& connect);

    TempDir home;
    fs::path folder = home.path() / "data" / "com.zelvar.quorveltranslator";
    ManualClock clock;
};

TEST_F(SingleInstance, ALaterStartShowsTheRunningProgramAndEnds) {
    auto first = first_program();
    ASSERT_TRUE(first);
    std::promise<std::string> asked;
    first->serve([&](const std::string& startup_id) {
        asked.set_value(startup_id);
        return true;
    });

    auto second = later_start("launcher-4-host-quorvel_TIME42");
    auto handed_over = outcome(second);
    ASSERT_TRUE(handed_over) << handed_over.error().text();
    EXPECT_FALSE(handed_over->lock) << "a second program runs on the folder";
    EXPECT_EQ(asked.get_future().get(), "launcher-4-host-quorvel_TIME42");

    // Once the program has ended, a start runs: nothing it leaves holds the folder.
    first.reset();
    auto third = claim();
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_TRUE(third->lock);
}

TEST_F(SingleInstance, AStartupIdThatIsNotOneIsNotPassedOn) {
    auto first = first_program();
    ASSERT_TRUE(first);
    std::string asked = "unset";
    first->serve([&](const std::string& startup_id) {
        asked = startup_id;
        return true;
    });
    auto second = later_start("two words\nmore");
    ASSERT_TRUE(outcome(second));
    EXPECT_EQ(asked, "");
}

TEST_F(SingleInstance, AStartWhileTheProgramClosesWaitsForItsEndAndThenRuns) {
    auto first = first_program();
    ASSERT_TRUE(first);
    first->serve([](const std::string&) { return true; });
    first->closing();

    auto second = later_start();
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // told "closing", it waits for the lock
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    first.reset();
    clock.advance(1s);  // well inside the exit bound
    auto runs = outcome(second);
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_TRUE(runs->lock);
}

// A program that holds the folder and never lets a start through: the start
// fails once its bound has passed on the clock, never sooner.
enum class Holder {
    closing_and_never_ending,  // answers "closing", and its process never ends
    never_answering,           // its window never shows
    lock_without_a_socket,     // holds the lock, and nobody listens
};

struct StuckHolder {
    const char* name;
    Holder holder;
    std::chrono::milliseconds bound;
    std::string state;    // what the program does, as the message says
    std::string failure;  // what it failed to do, as the message says
};

void PrintTo(const StuckHolder& holder, std::ostream* out) { *out << holder.name; }

class StuckHolders : public SingleInstance, public ::testing::WithParamInterface<StuckHolder> {
protected:
    void TearDown() override {
        unblock.set_value();
        first.reset();
        if (held >= 0) ::close(held);
    }

    // Makes the holder and starts a later start; returns once that start waits on the holder.
    std::future<Result<InstanceClaim>> start_beside(Holder holder) {
        std::promise<void> asked;
        std::future<void> waits = asked.get_future();
        switch (holder) {
        case Holder::closing_and_never_ending:
            first = first_program();
            first->serve([](const std::string&) { return true; });
            first->closing();
            break;
        case Holder::never_answering:
            first = first_program();
            first->serve([this, &asked](const std::string&) {
                asked.set_value();
                unblocked.wait();
                return true;
            });
            break;
        case Holder::lock_without_a_socket:
            fs::create_directories(folder);
            held = ::open((folder / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_EQ(::flock(held, LOCK_EX), 0);
            break;
        }
        auto start = later_start();
        if (holder == Holder::never_answering) waits.wait();  // the start waits for the answer
        else EXPECT_TRUE(clock.wait_for_sleepers(1));         // the start looks again later
        return start;
    }

    std::unique_ptr<InstanceLock> first;
    int held = -1;
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
};

TEST_P(StuckHolders, TheStartFailsAtItsBound) {
    const StuckHolder& holder = GetParam();
    auto start = start_beside(holder.holder);

    clock.advance(holder.bound - 1ms);
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    auto failed = outcome(start);
    ASSERT_FALSE(failed) << "the start ran beside the holder";
    EXPECT_EQ(failed.error().text(),
              "the program " + holder.state + " on the data folder " + folder.string() + " " + holder.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, StuckHolders,
    ::testing::Values(StuckHolder{"closing_and_never_ending", Holder::closing_and_never_ending, 12s, "closing",
                                  "did not end within 12 s"},
                      StuckHolder{"never_answering", Holder::never_answering, 10s, "running", "did not answer within 10 s"},
                      StuckHolder{"lock_without_a_socket", Holder::lock_without_a_socket, 10s, "running",
                                  "did not answer within 10 s"}),
    [](const ::testing::TestParamInfo<StuckHolder>& info) { return std::string(info.param.name); });

// Something else where the lock file belongs is refused at once: never
// followed, never waited on, and never taken for a lock another program holds.
TEST_F(SingleInstance, ALockFileThatIsNotARegularFileIsRefusedAtOnce) {
    const fs::path lock = folder / kInstanceLockName;
    const fs::path elsewhere = home.path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&] { std::ofstream(elsewhere) << "kept"; fs::create_symlink(elsewhere, lock); }},
        {"a link to nothing", [&] { fs::create_symlink(elsewhere, lock); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(lock); }},
    };
    for (const auto& [what, make] : cases) {
        const bool target = std::string(what) == "a link to a file";
        SCOPED_TRACE(what);
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        fs::create_directories(folder);
        make();
        auto start = later_start();
        auto refused = outcome(start);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), lock.string() + " is not a regular file (a link, a pipe or a folder): remove it");
        EXPECT_EQ(fs::exists(elsewhere), target) << "a link was followed";
        if (target) {
            EXPECT_EQ(fs::file_size(elsewhere), 4u) << "a link was followed";
        }
    }
}

// A lock file that is not the program's own is refused before anything in it
// changes. A hard link: the program would write into the file behind the
// other name.
TEST_F(SingleInstance, AHardLinkedLockFileIsRefusedAndTheFileStaysAsItWas) {
    const fs::path lock = folder / kInstanceLockName;
    const fs::path notes = home.path() / "notes.txt";
    fs::create_directories(folder);
    std::ofstream(notes) << "my precious notes\n";
    ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
    const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), long_ago, 0), 0);
    ASSERT_EQ(::link(notes.c_str(), lock.c_str()), 0);

    auto start = later_start();
    auto refused = outcome(start);
    ASSERT_FALSE(refused) << "the program started on a hard link";
    EXPECT_EQ(refused.error().text(), lock.string() + " is a hard link (the file has 2 names): remove it");
    const auto unchanged = [&] {
        struct stat now {};
        ASSERT_EQ(::stat(notes.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, 0644u);
        EXPECT_EQ(now.st_mtim.tv_sec, 1'000'000'000);
        std::ifstream in(notes);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my precious notes\n");
    };
    unchanged();

    // Once the link is gone, the program starts; the notes stay as they were.
    fs::remove(lock);
    auto runs = claim();
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_TRUE(runs->lock);
    unchanged();
}

// Another user's lock file (one anybody may write) is refused at once, with
// what is wrong, not after waiting for an answer that cannot come: the
// program could not make the file its own, and that user could lock it or
// put another name in it.
TEST_F(SingleInstance, AnotherUsersLockFileIsRefusedAtOnceWithTheCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const fs::path lock = folder / kInstanceLockName;
    fs::create_directories(folder);
    std::ofstream(lock) << "theirs\n";
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);

    // On the scripted clock, which nobody moves: a start that waited would never end.
    auto refused = claim();
    ASSERT_FALSE(refused) << "the program started on another user's lock file";
    EXPECT_EQ(refused.error().text(), lock.string() + " belongs to another user (uid 65534): remove it");
    struct stat now {};
    ASSERT_EQ(::stat(lock.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0666u);
    std::ifstream in(lock);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs\n");
}

// A program that cannot keep its name in the lock file does not run: nobody
// could reach it, and every later start would wait for it in vain.
TEST_F(SingleInstance, ALockFileThatCannotKeepTheNameEndsTheStartWithTheCause) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    const rlimit nothing{0, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &nothing), 0);
    auto failed = claim();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

    ASSERT_FALSE(failed) << "the program runs where no later start can reach it";
    EXPECT_EQ(failed.error().text(), "cannot write " + (folder / kInstanceLockName).string() + ": " + std::strerror(EFBIG) +
                                         " (os error " + std::to_string(EFBIG) + ")");
    // Nothing of it is left: the next start runs.
    auto runs = claim();
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_TRUE(runs->lock);
}

// True when a lock on `file` is held through another open of it.
bool locked_elsewhere(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

constexpr std::string_view kNamePrefix = "quorvel-translator/instance/";

// The socket name later starts look for: the token the running program keeps in the lock file.
std::string kept_name(const fs::path& folder) {
    std::ifstream in(folder / kInstanceLockName);
    std::string token;
    std::getline(in, token);
    return std::string(kNamePrefix) + token;
}

socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A listening socket under `name`, as any local user can make one; -1 when the name is taken.
int squat(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t size = abstract_address(name, address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to `name`; -1 when nobody listens or the backlog is full.
int connect_to(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t size = abstract_address(name, address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What `fd` receives until the other end closes it or `ending` has been read (generous bound).
std::string received(int fd, std::string_view ending) {
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (text.find(ending) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// True when `name` is an abstract socket anyone can see in /proc/net/unix.
bool listed(const std::string& name) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    while (std::getline(in, line))
        if (line.ends_with(" @" + name)) return true;
    return false;
}

// Runs `body` in a child process as the user "nobody"; its exit status, or -1.
// The child makes only system calls: safe after a fork of a threaded process.
pid_t as_another_user(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(120);
        ::_exit(body());
    }
    return child;
}

int exit_status(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstance, EachStartListensUnderANewNameKeptInTheLockFileForItsUserOnly) {
    const fs::path lock = folder / kInstanceLockName;
    std::vector<std::string> names;
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        if (start > 0) fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::others_read);
        auto program = first_program();
        ASSERT_TRUE(program);
        struct stat kept {};
        ASSERT_EQ(::stat(lock.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_mode & 07777, 0600u);
        const std::string name = kept_name(folder);
        // The data folder's key, then the token.
        ASSERT_EQ(name.size(), kNamePrefix.size() + 32 + 1 + 32);
        EXPECT_EQ(name.substr(kNamePrefix.size() + 32, 1), "/");
        EXPECT_TRUE(listed(name)) << name << " is not the socket the program listens on";
        for (const auto& before : names) {
            EXPECT_EQ(name.substr(0, kNamePrefix.size() + 33), before.substr(0, kNamePrefix.size() + 33));
            EXPECT_NE(name, before);
        }
        names.push_back(name);
    }
}

// A socket listening under `name` in a process of the user "nobody", as any
// local user can make one; with `full`, its backlog is full, so that every
// connection to it fails. Only root can make one.
class ForeignListener {
public:
    ForeignListener(const std::string& name, bool full = false) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        sockaddr_un address;
        const socklen_t size = abstract_address(name, address);
        pid_ = as_another_user([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, full ? 0 : 8) != 0)
                return 2;
            for (int i = 0; full && i < 16; ++i) {
                const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (::connect(client, reinterpret_cast<const sockaddr*>(&address), size) != 0) break;
            }
            const char listening = 1;
            if (::write(ready[1], &listening, 1) != 1) return 3;
            while (true) ::pause();
        });
        ::close(ready[1]);
        char listening = 0;
        listening_ = ::read(ready[0], &listening, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        exit_status(pid_);
    }
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// The part of the names of the programs on `folder` that comes before the token.
std::string name_start(const fs::path& folder) { return kept_name(folder).substr(0, kNamePrefix.size() + 33); }

// Another user who binds the name a start would take, before it starts, or
// any name under the data folder's key, cannot keep later starts from
// reaching the program, nor a start from running.
TEST_F(SingleInstance, ANameTakenBeforeTheStartBlocksNoLaterStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
    struct Case {
        const char* what;
        std::function<std::string()> name;  // after a program ran on the folder and ended
        bool full;
    };
    const std::vector<Case> cases = {
        {"the name the program before listened on", [&] { return kept_name(folder); }, false},
        {"a name under the data folder's key that takes no connection",
         [&] { return name_start(folder) + std::string(32, 'e'); }, true},
        {"a name made of the lock file's device and inode",
         [&] {
             struct stat lock {};
             EXPECT_EQ(::stat((folder / kInstanceLockName).c_str(), &lock), 0);
             std::ostringstream name;
             name << kNamePrefix << std::hex << lock.st_dev << "/" << lock.st_ino;
             return name.str();
         },
         false},
    };
    for (const auto& [what, name, full] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(folder);
        first_program().reset();
        ForeignListener squatter(name(), full);
        ASSERT_TRUE(squatter.listening());

        auto program = first_program();
        ASSERT_TRUE(program);
        program->serve([](const std::string&) { return true; });
        auto later = later_start_on_real_clock();
        auto handed_over = outcome(later);
        ASSERT_TRUE(handed_over) << handed_over.error().text();
        EXPECT_FALSE(handed_over->lock);
    }
}

TEST_F(SingleInstance, ANameInUseIsLeftForAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
    first_program().reset();
    const std::string taken(32, 'a');
    const std::string free(32, 'b');
    ForeignListener squatter(name_start(folder) + taken);
    ASSERT_TRUE(squatter.listening());
    std::vector<std::string> tokens = {free, taken};

    auto first = InstanceClaim::claim(folder, "", clock, kBounds, [&] {
        std::string token = tokens.back();
        tokens.pop_back();
        return token;
    });
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->lock);
    EXPECT_EQ(kept_name(folder), name_start(folder) + free);
    first->lock->serve([](const std::string&) { return true; });
    auto later = later_start();
    auto handed_over = outcome(later);
    ASSERT_TRUE(handed_over) << handed_over.error().text();
    EXPECT_FALSE(handed_over->lock);
}

// A lock file taken away while the program runs lets no second program run
// beside it: the start that takes the lock of a new one still finds the
// program, under its folder's key, and hands over to it; the program then
// puts a lock file of its own in place again.
TEST_F(SingleInstance, ALockFileTakenAwayLetsNoSecondProgramRun) {
    const fs::path lock = folder / kInstanceLockName;
    const fs::path moved = home.path() / "moved.lock";
    struct Case {
        const char* what;
        std::function<void()> take_away;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { fs::remove(lock); }},
        {"removed, and an empty file made in its place",
         [&] {
             fs::remove(lock);
             ::close(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         }},
        {"moved away", [&] { fs::rename(lock, moved); }},
        {"removed with the data folder", [&] { fs::remove_all(folder); }},
    };
    for (const auto& [what, take_away] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(folder);
        fs::remove(moved);
        auto first = first_program();
        ASSERT_TRUE(first);
        const std::string name = kept_name(folder);
        std::atomic<int> shown{0};
        first->serve([&](const std::string&) {
            ++shown;
            return true;
        });

        take_away();
        auto second = later_start();
        auto handed_over = outcome(second);
        ASSERT_TRUE(handed_over) << handed_over.error().text();
        EXPECT_FALSE(handed_over->lock) << "a second program runs beside the first";
        EXPECT_EQ(shown, 1);

        // The first program's lock file is back, with its name; a later start reaches it there.
        EXPECT_EQ(kept_name(folder), name);
        EXPECT_TRUE(locked_elsewhere(lock));
        auto third = later_start();
        auto again = outcome(third);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_FALSE(again->lock);
        EXPECT_EQ(shown, 2);
    }
}

// Whether a connection waits on the listening socket `fd`, within `timeout`.
bool connection_waits(int fd, std::chrono::milliseconds timeout) {
    pollfd pending{fd, POLLIN, 0};
    return ::poll(&pending, 1, static_cast<int>(timeout.count())) == 1;
}

// The programs listed under the data folder's key are asked one after the
// other, all within the start's one bound: once it has passed, no further one
// is asked, however many names the list holds (anyone can make them). The
// kernel's list is a canned one; the clock is the test's.
TEST_F(SingleInstance, TheListedProgramsAreAskedWithinTheStartsOneBound) {
    first_program().reset();
    const std::string start = name_start(folder);
    std::string list = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    std::vector<int> silent;  // of this user, under the key: they take a connection and never answer
    for (const char token : {'a', 'b', 'c'}) {
        const std::string name = start + std::string(32, token);
        silent.push_back(squat(name));
        ASSERT_GE(silent.back(), 0);
        list += "0000000000000000: 00000002 00000000 00010000 0001 01 " + std::to_string(40000 + token) + " @" + name + "\n";
    }
    const fs::path canned = home.path() / "unix";
    std::ofstream(canned) << list;

    auto later = std::async(std::launch::async,
                            [&] { return InstanceClaim::claim(folder, "", clock, kBounds, {}, canned); });
    ASSERT_TRUE(connection_waits(silent[0], kHangGuard)) << "the first listed program was not asked";
    clock.advance(kBounds.answer);
    auto failed = outcome(later);
    EXPECT_FALSE(connection_waits(silent[1], 0ms)) << "asked after the bound";
    EXPECT_FALSE(connection_waits(silent[2], 0ms)) << "asked after the bound";
    for (int fd : silent) ::close(fd);
    ASSERT_FALSE(failed) << "the start ran beside programs it could not ask";
    EXPECT_EQ(failed.error().text(), "the program running on the data folder " + folder.string() + " did not answer within 10 s");
}

TEST_F(SingleInstance, AStartAfterTheLockFileOfAClosingProgramWasTakenAwayWaitsForItsEnd) {
    auto first = first_program();
    ASSERT_TRUE(first);
    first->serve([](const std::string&) { return true; });
    first->closing();
    fs::remove(folder / kInstanceLockName);

    auto second = later_start();
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << "the start did not wait";  // told "closing", it waits for the end
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    first.reset();
    clock.advance(1s);
    auto runs = outcome(second);
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_TRUE(runs->lock);
}

void SingleInstance::expect_a_real_start_answered_beside(const Connect& connect) {
    fs::remove_all(folder);
    auto program = first_program();
    ASSERT_TRUE(program);
    std::mutex mutex;
    std::vector<std::string> asked;
    program->serve([&](const std::string& startup_id) {
        std::lock_guard lock(mutex);
        asked.push_back(startup_id);
        return true;
    });
    std::vector<int> open;
    connect(kept_name(folder), open);

    auto later = later_start_on_real_clock("real-start");
    auto handed_over = outcome(later);
    for (int fd : open)
        if (fd >= 0) ::close(fd);
    ASSERT_TRUE(handed_over) << handed_over.error().text();
    EXPECT_FALSE(handed_over->lock);
    program.reset();
    EXPECT_EQ(asked, std::vector<std::string>{"real-start"});
}

// Connections that never make a proper request are dropped on their own
// bounds while a real start is answered beside them.
TEST_F(SingleInstance, ConnectionsThatAskNothingHoldUpNoStart) {
    const std::vector<std::pair<const char*, Connect>> cases = {
        {"forty that never send, more than are heard at once",
         [](const std::string& name, std::vector<int>& open) {
             for (int i = 0; i < 40; ++i) open.push_back(connect_to(name));
         }},
        {"twenty that send half a request",
         [](const std::string& name, std::vector<int>& open) {
             for (int i = 0; i < 20; ++i) {
                 open.push_back(connect_to(name));
                 if (open.back() >= 0) ::send(open.back(), "present ", 8, MSG_NOSIGNAL);
             }
         }},
        {"one that sends too much",
         [](const std::string& name, std::vector<int>& open) {
             open.push_back(connect_to(name));
             const std::string endless(4000, 'x');
             ::send(open.back(), endless.data(), endless.size(), MSG_NOSIGNAL);
         }},
    };
    for (const auto& [what, connect] : cases) {
        SCOPED_TRACE(what);
        expect_a_real_start_answered_beside(connect);
    }
}

// Another user asking to be shown the window is dropped unanswered while a
// real start is answered beside it.
TEST_F(SingleInstance, AnotherUserAskingHoldsUpNoStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
    expect_a_real_start_answered_beside([](const std::string& name, std::vector<int>&) {
        const pid_t other = as_another_user([&] {
            const int fd = connect_to(name);
            if (fd < 0) return 2;
            ::send(fd, "present \n", 9, MSG_NOSIGNAL);
            pollfd ready{fd, POLLIN, 0};
            char reply[16];
            // Dropped without an answer: the end of the stream (or a reset: the request went unread).
            return ::poll(&ready, 1, 60000) == 1 && ::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 1;
        });
        EXPECT_EQ(exit_status(other), 0) << "another user's start was answered";
    });
}

// A start hears the answer of a program of its own user only, whoever
// listens under the name kept in the lock file.
TEST_F(SingleInstance, AnAnswerFromAnotherUserIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
    fs::create_directories(folder);
    const int held = ::open((folder / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string kept = std::string(32, 'c') + "/" + std::string(32, 'c');
    ASSERT_EQ(::write(held, (kept + "\n").data(), kept.size() + 1), static_cast<ssize_t>(kept.size() + 1));
    const std::string name = std::string(kNamePrefix) + kept;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = as_another_user([&] {
        const int fd = squat(name);
        if (fd < 0) return 2;
        ::close(ready[1]);  // listening
        while (true) {
            const int connection = ::accept(fd, nullptr, nullptr);
            if (connection < 0) continue;
            char request[64];
            ::recv(connection, request, sizeof request, 0);
            ::send(connection, "shown\n", 6, MSG_NOSIGNAL);
            ::close(connection);
        }
    });
    ::close(ready[1]);
    char none;
    ASSERT_EQ(::read(ready[0], &none, 1), 0);
    ::close(ready[0]);

    auto start = later_start();
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(kBounds.answer);
    auto failed = outcome(start);
    ::kill(other, SIGKILL);
    exit_status(other);
    ::close(held);
    ASSERT_FALSE(failed) << "a start took the answer of another user's program";
    EXPECT_EQ(failed.error().text(), "the program running on the data folder " + folder.string() + " did not answer within 10 s");
}

// CPU time of this process's other threads while this one spends `busy` of its own.
std::chrono::nanoseconds others_cpu_while_busy(std::chrono::nanoseconds busy) {
    const auto cpu = [](clockid_t id) {
        timespec t{};
        ::clock_gettime(id, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto process = cpu(CLOCK_PROCESS_CPUTIME_ID);
    const auto own = cpu(CLOCK_THREAD_CPUTIME_ID);
    while (cpu(CLOCK_THREAD_CPUTIME_ID) - own < busy) {
    }
    return (cpu(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpu(CLOCK_THREAD_CPUTIME_ID) - own);
}

// With no descriptor left, a start waits in the socket's backlog: the
// answering thread pauses rather than trying again and again, and answers
// it once descriptors are free again.
TEST_F(SingleInstance, AStartThatCannotBeAcceptedDoesNotKeepTheProgramBusy) {
    auto program = first_program();
    ASSERT_TRUE(program);
    program->serve([](const std::string&) { return true; });
    const std::string name = kept_name(folder);
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(connection, 0);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit lowered{256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filled;
    for (int fd; (fd = ::dup(connection)) >= 0;) filled.push_back(fd);
    const int why = errno;
    ASSERT_EQ(why, EMFILE);
    sockaddr_un address;
    const socklen_t size = abstract_address(name, address);
    ASSERT_EQ(::connect(connection, reinterpret_cast<const sockaddr*>(&address), size), 0);
    ASSERT_EQ(::send(connection, "present \n", 9, MSG_NOSIGNAL), 9);

    // A thread that tries again at once burns about as much CPU as this one does meanwhile.
    const auto busy = std::chrono::milliseconds(300);
    const auto others = others_cpu_while_busy(busy);

    for (int fd : filled) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_LT(others, busy / 10) << "the answering thread spins";
    EXPECT_EQ(received(connection, "\n"), "shown\n");
    ::close(connection);
}

}  // namespace
}  // namespace quorvel
