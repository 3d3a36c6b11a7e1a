// The worker team of one translation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "team.hpp"

namespace {

using namespace std::chrono_literals;

// Each task waits until the team's every thread holds one, which they can only do
// together: a worker that sleeps through its team's start never arrives. A new team
// each round, as a worker can fall asleep before the team has set its limit.
TEST(Team, EveryThreadOfANewTeamTakesPartInItsFirstJob) {
  constexpr std::size_t kThreads = 4;
  for (int round = 0; round < 20; ++round) {
    nmt::Team team(kThreads);
    ASSERT_EQ(team.size(), kThreads);
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> all_arrived{true};
    team.run(kThreads, [&](std::size_t) {
      arrived.fetch_add(1);
      const auto guard = std::chrono::steady_clock::now() + 10s;  // only against a hang
      while (arrived.load() < kThreads) {
        if (std::chrono::steady_clock::now() > guard) {
          all_arrived = false;
          return;
        }
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(all_arrived) << "round " << round << ": " << arrived.load() << " of " << kThreads << " threads took a task";
  }
}

}  // namespace
