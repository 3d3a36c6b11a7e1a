#include "team.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace nmt {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker polls for the next job during a translation. The jobs of a
// decoding step follow each other within microseconds; the pause between two steps (the
// search over the scores) is shorter than this too.
constexpr auto kPollTime = std::chrono::microseconds(300);
constexpr std::uint64_t kMaxTasksPerRound = 0xFFFF;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Idle and total time of all processors since boot, in clock ticks; false when unknown.
bool read_cpu_times(std::uint64_t& idle, std::uint64_t& total) {
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return false;
  unsigned long long v[8] = {};
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n < 4) return false;
  idle = v[3] + v[4];  // idle and waiting for input/output
  total = 0;
  for (auto x : v) total += x;
  return true;
}

constexpr std::uint64_t generation_of(std::uint64_t c) { return c >> 32; }
constexpr std::uint64_t count_of(std::uint64_t c) { return (c >> 16) & 0xFFFF; }
constexpr std::uint64_t next_of(std::uint64_t c) { return c & 0xFFFF; }

}  // namespace

Team::Team(std::size_t threads) {
  if (threads >= 2) {
    workers_.reserve(threads - 1);
    try {
      for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker(i); });
    } catch (...) {
      // Fewer threads than asked: the team works with those it has.
    }
  }
  // Workers that started meanwhile wait on the limit of one: they must see the new one.
  limit_.store(static_cast<std::uint32_t>(size()));
  limit_.notify_all();
  idle_threads_ = size();
  end();
}

Team::~Team() {
  stop_.store(true);
  wake_.fetch_add(1);
  wake_.notify_all();
  // Past every index: no worker can go back to waiting on the limit.
  limit_.store(std::numeric_limits<std::uint32_t>::max());
  limit_.notify_all();
  for (auto& w : workers_) w.join();
}

void Team::limit(std::size_t n) {
  const auto wanted = static_cast<std::uint32_t>(std::clamp<std::size_t>(n, 1, size()));
  if (limit_.exchange(wanted) < wanted) limit_.notify_all();
}

void Team::begin() {
  busy_.store(true, std::memory_order_relaxed);
  std::uint64_t idle = 0, total = 0;
  if (total_mark_ == 0 || !read_cpu_times(idle, total)) {
    idle_threads_ = size();
    return;
  }
  const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Below a few ticks per core the pause says too little: the last estimate stands.
  if (total < total_mark_ + 4 * cores || idle < idle_mark_) return;
  const double idle_cores = static_cast<double>(cores) * static_cast<double>(idle - idle_mark_) /
                            static_cast<double>(total - total_mark_);
  idle_threads_ = std::clamp<std::size_t>(static_cast<std::size_t>(idle_cores + 0.5), 1, size());
}

void Team::end() {
  busy_.store(false, std::memory_order_relaxed);
  if (!read_cpu_times(idle_mark_, total_mark_)) total_mark_ = 0;
}

bool Team::has_tasks() const {
  const auto c = claims_.load();
  return next_of(c) < count_of(c);
}

bool Team::work() {
  bool ran = false;
  auto c = claims_.load(std::memory_order_acquire);
  while (next_of(c) < count_of(c)) {
    if (!claims_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    // A claimed task keeps its job's caller waiting, so the job's fields stay valid.
    try {
      call_(task_, next_of(c));
    } catch (...) {
      const std::lock_guard lock(error_mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (finished_.fetch_add(1) + 1 == count_of(c) && caller_sleeping_.load()) finished_.notify_all();
    ran = true;
    c = claims_.load(std::memory_order_acquire);
  }
  return ran;
}

void Team::run_tasks(std::size_t count, const void* task, Call call) {
  for (std::size_t first = 0; first < count; first += kMaxTasksPerRound) {
    const std::uint64_t n = std::min<std::uint64_t>(kMaxTasksPerRound, count - first);
    struct Offset {
      const void* task;
      Call call;
      std::size_t first;
    } offset{task, call, first};
    task_ = &offset;
    call_ = [](const void* o, std::size_t i) {
      const auto& off = *static_cast<const Offset*>(o);
      off.call(off.task, off.first + i);
    };
    finished_.store(0, std::memory_order_relaxed);
    const auto generation = generation_of(claims_.load(std::memory_order_relaxed)) + 1;
    claims_.store((generation << 32) | (n << 16));
    if (sleeping_.load() > 0) {
      wake_.fetch_add(1);
      wake_.notify_all();
    }
    work();
    // Only tasks another thread has started are left: poll for them a while (a chunk of
    // a product takes microseconds), then sleep (a whole share of a batch takes seconds).
    const auto until = Clock::now() + kPollTime;
    for (unsigned spins = 0; finished_.load() < n; ++spins) {
      if (spins % 64 != 0 || Clock::now() < until) {
        pause();
        continue;
      }
      caller_sleeping_.store(true);
      for (auto f = finished_.load(); f < n; f = finished_.load()) finished_.wait(f);
      caller_sleeping_.store(false);
    }
    if (error_) {
      auto error = std::exchange(error_, nullptr);
      std::rethrow_exception(error);
    }
  }
}

void Team::worker(std::size_t index) {
  while (!stop_.load(std::memory_order_relaxed)) {
    // A thread the current translation does not use waits for the next choice.
    if (const auto limit = limit_.load(); index >= limit) {
      limit_.wait(limit);
      continue;
    }
    if (work()) continue;
    if (busy_.load(std::memory_order_relaxed)) {
      const auto until = Clock::now() + kPollTime;
      bool found = false;
      while (!found && busy_.load(std::memory_order_relaxed) && !stop_.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64 && !(found = has_tasks()); ++i) pause();
        if (!found && Clock::now() > until) break;
      }
      if (found) continue;
    }
    // Sleep until the next job. Counting this thread as sleeping before the last look
    // for tasks means a job published meanwhile either is seen here or wakes it.
    sleeping_.fetch_add(1);
    const auto seen = wake_.load();
    if (!has_tasks() && !stop_.load()) wake_.wait(seen);
    sleeping_.fetch_sub(1);
  }
}

}  // namespace nmt
