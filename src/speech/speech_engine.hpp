#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quorvel {

struct EngineEntryPoints;  // speech/engine_binding.hpp

// Whether the engine holds the speech model. The "stt" worker writes it;
// any thread reads it at once, without queueing behind the worker's jobs (a
// file transcription can keep the worker busy for minutes). A load that is
// queued or running while no model is loaded can be waited for: its outcome
// is the answer.
class SpeechModelState {
public:
    // Marks a queued load job until it is dropped: once the job has run, or
    // when the job was dropped unrun.
    class PendingLoad {
    public:
        PendingLoad() = default;
        explicit PendingLoad(std::shared_ptr<SpeechModelState> state) : state_(std::move(state)) {
            if (state_) state_->change(+1);
        }
        PendingLoad(PendingLoad&& other) noexcept = default;
        PendingLoad& operator=(PendingLoad&&) = delete;
        ~PendingLoad() { release(); }
        void release() {
            if (auto state = std::move(state_)) state->change(-1);
        }

    private:
        std::shared_ptr<SpeechModelState> state_;
    };

    enum class Readiness { loaded, loading, absent };

    bool loaded() const {
        std::lock_guard lock(mutex_);
        return loaded_;
    }
    // On "stt", by the load job.
    void set_loaded(bool loaded) {
        {
            std::lock_guard lock(mutex_);
            loaded_ = loaded;
        }
        changed_.notify_all();
    }

    Readiness readiness() const {
        std::lock_guard lock(mutex_);
        return loaded_ ? Readiness::loaded : pending_loads_ > 0 ? Readiness::loading : Readiness::absent;
    }
    // Waits while no model is loaded and a load is still queued or running;
    // then whether a model is loaded.
    bool wait_loaded() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return loaded_ || pending_loads_ == 0; });
        return loaded_;
    }

private:
    void change(int pending) {
        {
            std::lock_guard lock(mutex_);
            pending_loads_ += pending;
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool loaded_ = false;
    int pending_loads_ = 0;
};

// The "stt" worker's state: the engine's output buffer, allocated once on
// that thread and reused by every engine call, and whether the engine has
// accepted the speech model (shared with those who ask without a job).
struct SpeechEngine {
    static constexpr std::size_t kBufferSize = 262'144;

    std::unique_ptr<char[]> output_buffer = std::make_unique<char[]>(kBufferSize);  // zero-filled
    std::shared_ptr<SpeechModelState> model = std::make_shared<SpeechModelState>();
    const EngineEntryPoints* entry_points = nullptr;  // the engine's functions; null: the linked library

    bool loaded() const { return model->loaded(); }
};

}  // namespace quorvel
