/*
 * Checks a worker that owns a state object and runs queued jobs on it one after another. Jobs go
 * in through submit_job, which expects no answer, or run_job, which waits for one, and they get
 * the state by reference. The tests read that state through a further job, which queue order
 * places after the earlier ones. They also cover jobs that throw, a receiver that is gone, the
 * shape of answers and the callback that reports waiting.
 */
#include "worker/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Only jobs touch these fields, so the plain members rely on jobs not overlapping. The atomic
// member makes the struct neither copyable nor movable, so the factories return it as a temporary.
struct Counter {
    std::vector<int> seen;
    std::atomic<int> running{0};
    int max_running = 0;
};

TEST(Worker, RunsJobsOneAtATimeInQueueOrder) {
    auto jobs = start_worker<Counter>("test", [] { return Counter{}; });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&jobs, p] {
            for (int i = 0; i < 50; ++i) {
                // The value carries both producer and position: 2007 is job 7 of producer 2,
                // recovered below by division and remainder.
                submit_job<Counter>(jobs, [v = p * 1000 + i](Counter& c) {
                    int now = ++c.running;
                    c.max_running = std::max(c.max_running, now);
                    c.seen.push_back(v);
                    --c.running;
                });
            }
        });
    }
    // After the join all 200 jobs are queued, so the reading job below runs last and sees each of
    // them.
    for (auto& t : producers) t.join();
    auto seen = run_job(jobs, [](Counter& c) { return std::make_pair(c.seen, c.max_running); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first.size(), 200u);
    EXPECT_EQ(seen->second, 1);
    // Each producer's jobs keep their own order.
    std::vector<int> last(4, -1);
    for (int v : seen->first) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(Worker, CrashedJobIsReportedAndNextJobSeesTheSameState) {
    auto jobs = start_worker<Counter>("test", [] { return Counter{}; });
    submit_job<Counter>(jobs, [](Counter& c) { c.seen.push_back(1); });
    testing::internal::CaptureStderr();
    auto crashed = run_job(jobs, [](Counter& c) -> int {
        // Pushed before the throw to show that a crash does not roll the state back.
        c.seen.push_back(2);
        throw std::runtime_error("boom");
    });
    // Its answer also proves that the crash message has been written, so the captured text is
    // complete.
    auto after = run_job(jobs, [](Counter& c) { return c.seen; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().text(), "internal error: the job crashed");
    EXPECT_EQ(err, "worker job panicked; continuing\n");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (std::vector<int>{1, 2}));
}

TEST(Worker, JobForAGoneWorkerIsDestroyedUnrunAndTheCallerIsAnswered) {
    // Built by hand, without a worker, so that the receiving end can be destroyed before a job is
    // sent.
    auto [tx, rx] = make_channel<WorkerJob<Counter>>();
    JobSender<Counter> jobs(std::move(tx));
    { auto gone = std::move(rx); }
    bool ran = false;
    auto answer = run_job(jobs, [&](Counter&) { ran = true; return 1; });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "internal error: the job crashed");
}

TEST(Worker, ResultAnswersAreNotNestedAndVoidAnswersAreStatus) {
    auto jobs = start_worker<Counter>("test", [] { return Counter{}; });
    Result<int> failed = run_job(jobs, [](Counter&) -> Result<int> { return Error("no"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no");
    Status done = run_job(jobs, [](Counter& c) { c.seen.clear(); });
    EXPECT_TRUE(done);
}

// A caller hears of a wait only when its job is queued behind other work:
// not on an idle worker, nor behind its own job that has just answered.
TEST(Worker, ACallerHearsOfAWaitOnlyBehindOtherWork) {
    auto jobs = start_worker<Counter>("test", [] { return Counter{}; });
    std::vector<bool> heard;
    const std::function<void(bool)> waiting = [&](bool w) { heard.push_back(w); };
    // Each call queues right after the previous answer; the many rounds give a wrongly reported
    // wait a chance to show.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(run_job(jobs, [i](Counter& c) { c.seen.push_back(i); }, waiting));
    EXPECT_TRUE(heard.empty());

    std::promise<void> go;
    std::shared_future<void> opened = go.get_future().share();
    submit_job<Counter>(jobs, [opened](Counter&) { opened.wait(); });
    std::thread opener([&] {
        // Once the next job is queued behind the long one.
        for (bool queued = false; !queued; std::this_thread::yield()) {
            // Both fields are read under one lock. Opening the gate before the second job is
            // queued could let the first finish, and no wait would be heard.
            std::lock_guard lock(jobs.load()->mutex);
            queued = jobs.load()->running && jobs.load()->queued == 1;
        }
        go.set_value();
    });
    Result<int> answer = run_job(jobs, [](Counter&) { return 7; }, waiting);
    opener.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, 7);
    // One true when the wait begins and one false when it is over.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quorvel
