// One program per data folder: a later start hands over to the program that
// runs, waits for one that closes, and gives up within its bounds on a
// scripted clock. Both "programs" live in this process: each start opens the
// lock file anew, and flock locks of two opens exclude each other.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "fakes/fake_platform.hpp"
#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::shell {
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
    static Result<InstanceClaim> outcome(std::future<Result<InstanceClaim>>& start) {
        if (start.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "the start hangs";
            std::abort();  // the start would outlive its test
        }
        return start.get();
    }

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

}  // namespace
}  // namespace quorvel::shell
