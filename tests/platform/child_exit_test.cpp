// A child's exit record: who waits on what, and who reaps.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_child_calls.hpp"
#include "platform/child_exit.hpp"

namespace quorvel {
namespace {

using testing::FakeChildCalls;
using Calls = std::vector<std::string>;

// Once the child is reaped, its process id may name another process: no wait, and no
// signal, goes to that id any more, while the exit status stays on record.
TEST(ChildExit, NothingWaitsOnTheProcessIdOnceTheChildIsReaped) {
    struct Case {
        const char* what;
        FakeChildCalls::Setup setup;
        std::vector<std::optional<int>> waits;  // the answers of waits one after another
        bool kill_after;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"a second wait answers from the record", {.ended = 3}, {3, 3}, false, {"pidfd", "reap"}},
        {"a kill after the reap signals nothing", {.ended = 0}, {0}, true, {"pidfd", "reap"}},
        {"a child reaped elsewhere is not waited for by its id", {.reaped_elsewhere = true, .ended = 1},
         {std::nullopt, std::nullopt}, true, {"pidfd"}},
        {"without pidfds, the id is waited on while the child is unreaped",
         {.pidfds = false, .ended = 2}, {2, 2}, false, {"pidfd", "pid", "reap"}},
    };
    for (const auto& c : cases) {
        auto owned = std::make_unique<FakeChildCalls>(c.setup);
        FakeChildCalls& calls = *owned;
        ChildExit exit(std::move(owned));
        for (const auto& expected : c.waits) EXPECT_EQ(exit.wait(), expected) << c.what;
        if (c.kill_after) exit.kill();
        EXPECT_EQ(calls.calls(), c.calls) << c.what;
    }
}

// A wait with a time limit answers nothing while the child runs, then its status; once
// the child is reaped, it looks at nothing.
TEST(ChildExit, AWaitWithATimeLimitLooksOnlyAtAnUnreapedChild) {
    struct Case {
        bool pidfds;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {true, {"watch", "watch", "pidfd", "reap"}},
        {false, {"watch", "look", "watch", "look", "pidfd", "pid", "reap"}},
    };
    for (const auto& c : cases) {
        auto owned = std::make_unique<FakeChildCalls>(FakeChildCalls::Setup{.pidfds = c.pidfds, .ended = std::nullopt});
        FakeChildCalls& calls = *owned;
        ChildExit exit(std::move(owned));
        EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(0)), std::nullopt) << c.pidfds;
        calls.end(4);
        EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(0)), 4) << c.pidfds;
        EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(0)), 4) << c.pidfds;
        EXPECT_EQ(calls.calls(), c.calls) << c.pidfds;
    }
}

// One thread waits for the end and reaps; another that waits meanwhile takes its answer
// and makes no call of its own, whenever it comes.
TEST(ChildExit, ASecondWaiterTakesTheFirstOnesAnswer) {
    auto owned = std::make_unique<FakeChildCalls>(FakeChildCalls::Setup{});
    FakeChildCalls& calls = *owned;
    ChildExit exit(std::move(owned));
    std::optional<int> first, second;
    std::thread first_waiter([&] { first = exit.wait(); });
    calls.wait_for_calls(1);  // the first waits through the pidfd
    std::thread second_waiter([&] { second = exit.wait(); });
    calls.end(7);
    first_waiter.join();
    second_waiter.join();
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 7);
    EXPECT_EQ(calls.calls(), (Calls{"pidfd", "reap"}));
}

}  // namespace
}  // namespace quorvel
