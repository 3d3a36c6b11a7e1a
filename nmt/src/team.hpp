// A persistent team of worker threads for the parallel parts of one translation.
//
// A job is a count of tasks; the caller runs tasks too, and each thread claims the next
// task until none is left. A worker that wakes late, or is kept off its core by another
// program, finds the tasks taken and costs the caller nothing: the caller only waits for
// tasks that were started. While a translation runs (a Team::Busy exists), idle workers
// poll for the next job for a short while before sleeping, so the many small jobs of a
// decoding step do not pay for a wake-up each; outside a translation they sleep at once,
// and the team uses no CPU at all between translations.
//
// idle_threads() tells how many cores stood idle between the last translation and this
// one: where other programs keep every core busy, a thread given a part of a step loses
// its core in the middle of it and holds up the whole step, so a translation whose
// threads share each step is best limited to those.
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
  // Lets only the first n threads (at least the caller) take tasks from now on.
  void limit(std::size_t n);
  // Cores idle between the end of the last translation and the start of the current one
  // (while a Busy exists), at least 1 and at most size(); size() when unknown.
  std::size_t idle_threads() const { return idle_threads_; }

  // Calls task(i) for every i in [0, count) and returns when all calls have returned;
  // rethrows the first exception a task threw. One caller at a time.
  template <typename Task>
  void run(std::size_t count, const Task& task) {
    if (count == 1 || workers_.empty() || limit_.load(std::memory_order_relaxed) == 1) {
      for (std::size_t i = 0; i < count; ++i) task(i);
      return;
    }
    run_tasks(count, &task, [](const void* t, std::size_t i) { (*static_cast<const Task*>(t))(i); });
  }

  // Marks a translation in progress for as long as it lives.
  class Busy {
   public:
    explicit Busy(Team& team) : team_(team) { team_.begin(); }
    ~Busy() { team_.end(); }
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
  void worker(std::size_t index);
  void begin();
  void end();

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
  std::atomic<std::uint32_t> limit_{1};
  // Idle and total CPU time of the machine when the last translation ended (0: unknown).
  std::uint64_t idle_mark_ = 0, total_mark_ = 0;
  std::size_t idle_threads_ = 1;
  std::vector<std::thread> workers_;
};

}  // namespace nmt
