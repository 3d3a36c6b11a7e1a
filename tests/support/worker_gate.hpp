#pragma once
// Holds a worker until released, as a long job would, so that a test can look
// before its next job runs.

#include <future>

#include "worker/worker.hpp"

namespace quorvel::testing {

template <class State>
class WorkerGate {
public:
    explicit WorkerGate(const JobSender<State>& jobs) {
        submit_job<State>(jobs, [opened = opened_](State&) { opened.wait(); });
    }
    ~WorkerGate() { open(); }
    void open() {
        if (!done_) opened_promise_.set_value();
        done_ = true;
    }

private:
    std::promise<void> opened_promise_;
    std::shared_future<void> opened_ = opened_promise_.get_future().share();
    bool done_ = false;
};

}  // namespace quorvel::testing
