#pragma once
// Job workers: a thread that owns one piece of state and runs queued jobs on
// it one at a time, in queue order. Callers that need an answer use run_job,
// which waits on a one-shot reply channel.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"
#include "common/unique_function.hpp"

namespace quorvel {

template <class State>
using WorkerJob = UniqueFunction<void(State&)>;

// Whether a worker is at work, as its senders see it: the jobs queued and
// not yet taken, and whether one runs. Shared by its senders and its thread.
class WorkerLoad {
public:
    std::mutex mutex;
    std::uint64_t queued = 0;  // guarded by mutex
    bool running = false;      // guarded by mutex

    void taken() {
        std::lock_guard lock(mutex);
        --queued;
        running = true;
    }
    // The running job has done its work (it may still be handing back its answer).
    void idle() {
        std::lock_guard lock(mutex);
        running = false;
    }
};

// The sending end of a worker's queue; copies feed the same worker.
template <class State>
class JobSender {
public:
    JobSender() = default;
    explicit JobSender(Sender<WorkerJob<State>> sender, std::shared_ptr<WorkerLoad> load = nullptr)
        : sender_(std::move(sender)), load_(std::move(load)) {}

    // Queues the job and returns at once. A job refused because the worker
    // is gone is destroyed unrun, releasing what it captured. True when the
    // job waits behind another job, queued earlier or running.
    bool submit(WorkerJob<State> job) const {
        if (!load_) {
            sender_.send(std::move(job));
            return false;
        }
        // Under the load's lock, so that the jobs are counted in queue order.
        std::lock_guard lock(load_->mutex);
        const bool behind = load_->queued > 0 || load_->running;
        if (sender_.send(std::move(job))) ++load_->queued;
        return behind;
    }

    const std::shared_ptr<WorkerLoad>& load() const { return load_; }

private:
    mutable Sender<WorkerJob<State>> sender_;
    std::shared_ptr<WorkerLoad> load_;
};

template <class State>
void submit_job(const JobSender<State>& jobs, WorkerJob<State> job) {
    jobs.submit(std::move(job));
}

// The worker loop: runs every job with the state; a job that throws is
// reported on standard error and the loop takes the next one.
template <class State>
void run_worker(Receiver<WorkerJob<State>> queue, State& state, WorkerLoad* load = nullptr) {
    while (auto job = queue.recv()) {
        if (load) load->taken();
        try {
            (*job)(state);
        } catch (...) {
            std::fputs("worker job panicked; continuing\n", stderr);
        }
        if (load) load->idle();
    }
}

void set_current_thread_name(const std::string& name);

// Starts a worker thread named `name` whose state is made on that thread by
// `make_state`. The thread is detached: it ends when every sender is gone.
// When the thread cannot be started, every job sent to the worker fails as a
// lost job ("internal error: the job crashed"), and standard error says why.
template <class State, class MakeState>
JobSender<State> start_worker(const std::string& name, MakeState make_state) {
    auto [sender, receiver] = make_channel<WorkerJob<State>>();
    auto load = std::make_shared<WorkerLoad>();
    Status started = spawn_detached([name, make_state = std::move(make_state), queue = std::move(receiver), load]() mutable {
        set_current_thread_name(name);
        try {
            State state = make_state();
            run_worker<State>(std::move(queue), state, load.get());
        } catch (...) {
            std::fputs("worker job panicked; continuing\n", stderr);
        }
    });
    if (!started) std::fprintf(stderr, "the %s worker could not start: %s\n", name.c_str(), started.error().text().c_str());
    return JobSender<State>(std::move(sender), std::move(load));
}

namespace detail {
template <class T>
struct Flatten { using type = Result<T>; };
template <class T>
struct Flatten<Result<T>> { using type = Result<T>; };
template <>
struct Flatten<void> { using type = Status; };
}  // namespace detail

// The reply convention: queue `body` on the worker, block until it has run,
// and hand back what it returned. A job that never answers (the worker is
// gone, or the job threw) yields "internal error: the job crashed". A body
// that returns Result<T> gives Result<T>, not a Result of a Result.
//
// `waiting`, when given, is told on this thread whether the job waits behind
// other work: `true` when it was queued behind another job, then `false`
// once the worker has taken it up (or dropped it). A job queued on an idle
// worker tells nothing.
template <class State, class Body>
auto run_job(const JobSender<State>& jobs, Body body, const std::function<void(bool)>& waiting = nullptr) {
    using Answer = std::invoke_result_t<Body&, State&>;
    using Reply = typename detail::Flatten<Answer>::type;
    auto [reply, answer] = make_channel<Reply>();
    auto [taken, taken_up] = make_channel<std::monostate>();  // closes when the worker takes the job up
    const bool behind = jobs.submit([body = std::move(body), reply = std::move(reply), taken = std::move(taken),
                                     load = jobs.load()](State& state) mutable {
        taken.reset();
        Reply result = [&] {
            if constexpr (std::is_void_v<Answer>) {
                body(state);
                return Reply();
            } else {
                return Reply(body(state));
            }
        }();
        // The worker is free before the answer arrives: a job its caller
        // queues next does not count as waiting behind this one.
        if (load) load->idle();
        reply.send(std::move(result));
        reply.reset();
    });
    if (behind && waiting) {
        waiting(true);
        (void)taken_up.recv();
        waiting(false);
    }
    if (auto got = answer.recv()) return std::move(*got);
    return Reply(job_crashed());
}

}  // namespace quorvel
