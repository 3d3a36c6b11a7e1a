#pragma once
// Job workers: a thread that owns one piece of state and runs queued jobs on
// it one at a time, in queue order. Callers that need an answer use run_job,
// which waits on a one-shot reply channel.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <exception>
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

// The sending end of a worker's queue; copies feed the same worker.
template <class State>
class JobSender {
public:
    JobSender() = default;
    explicit JobSender(Sender<WorkerJob<State>> sender) : sender_(std::move(sender)) {}

    // Queues the job and returns at once. A job refused because the worker
    // is gone is destroyed unrun, releasing what it captured.
    void submit(WorkerJob<State> job) const { sender_.send(std::move(job)); }

private:
    mutable Sender<WorkerJob<State>> sender_;
};

template <class State>
void submit_job(const JobSender<State>& jobs, WorkerJob<State> job) {
    jobs.submit(std::move(job));
}

// The worker loop: runs every job with the state; a job that throws is
// reported on standard error and the loop takes the next one.
template <class State>
void run_worker(Receiver<WorkerJob<State>> queue, State& state) {
    while (auto job = queue.recv()) {
        try {
            (*job)(state);
        } catch (...) {
            std::fputs("worker job panicked; continuing\n", stderr);
        }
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
    Status started = spawn_detached([name, make_state = std::move(make_state), queue = std::move(receiver)]() mutable {
        set_current_thread_name(name);
        try {
            State state = make_state();
            run_worker<State>(std::move(queue), state);
        } catch (...) {
            std::fputs("worker job panicked; continuing\n", stderr);
        }
    });
    if (!started) std::fprintf(stderr, "the %s worker could not start: %s\n", name.c_str(), started.error().text().c_str());
    return JobSender<State>(std::move(sender));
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
template <class State, class Body>
auto run_job(const JobSender<State>& jobs, Body body) {
    using Answer = std::invoke_result_t<Body&, State&>;
    using Reply = typename detail::Flatten<Answer>::type;
    auto [reply, answer] = make_channel<Reply>();
    jobs.submit([body = std::move(body), reply = std::move(reply)](State& state) mutable {
        if constexpr (std::is_void_v<Answer>) {
            body(state);
            reply.send(Reply());
        } else {
            reply.send(Reply(body(state)));
        }
        reply.reset();
    });
    if (auto got = answer.recv()) return std::move(*got);
    return Reply(job_crashed());
}

}  // namespace quorvel
