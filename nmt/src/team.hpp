// A persistent team of worker threads for the parallel parts of one translation.
//
// A job is a count of tasks; the caller runs tasks too, and each thread claims the next
// task until none is left. A worker that wakes late, or is kept off its core by another
// program, finds the tasks taken and costs the caller nothing: the caller only waits for
// tasks that were started. While a translation runs (a Team::Busy exists), idle workers
// poll for the next job for a short while before sleeping, so the many small jobs of a
// decoding step do not pay for a wake-up each; outside a translation they sleep at once,
// and the team uses no CPU at all between translations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nmt {

class Team {
 public:
  // A team of `threads` threads in all, the caller of run() included.
  explicit Team(std::size_t threads);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  std::size_t size() const { return workers_.size() + 1; }

  // Calls task(i) for every i in [0, count) and returns when all calls have returned;
  // rethrows the first exception a task threw. One caller at a time.
  template <typename Task>
  void run(std::size_t count, const Task& task) {
    if (count == 1 || workers_.empty()) {
      for (std::size_t i = 0; i < count; ++i) task(i);
      return;
    }
    run_tasks(count, &task, [](const void* t, std::size_t i) { (*static_cast<const Task*>(t))(i); });
  }

  // Marks a translation in progress for as long as it lives.
  class Busy {
   public:
    explicit Busy(Team& team) : team_(team) { team_.busy_.store(true, std::memory_order_relaxed); }
    ~Busy() { team_.busy_.store(false, std::memory_order_relaxed); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Team& team_;
  };

 private:
  using Call = void (*)(const void*, std::size_t);
  void run_tasks(std::size_t count, const void* task, Call call);
  // Runs tasks of the current job until none is left; true when it ran one.
  bool work();
  bool has_tasks() const;
  void worker();

  // The current job: generation (high 32 bits), task count (next 16), next task (low 16).
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<std::uint32_t> finished_{0};
  std::atomic<bool> caller_sleeping_{false};
  const void* task_ = nullptr;
  Call call_ = nullptr;
  std::mutex error_mutex_;
  std::exception_ptr error_;

  std::atomic<bool> busy_{false}, stop_{false};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<std::uint32_t> sleeping_{0};
  std::vector<std::thread> workers_;
};

}  // namespace nmt
