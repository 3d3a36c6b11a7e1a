#pragma once
// A speech engine whose streaming answers a test scripts in turn, and whose
// file transcription windows wait until the test allows them, recording every
// call; and an "stt" worker running it. One script per process.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "speech/engine_binding.hpp"
#include "worker/worker.hpp"

namespace quorvel::testing {

class StreamScript {
public:
    struct Answer {
        std::int32_t code = 0;
        std::string json = "{}";
    };
    struct Call {
        std::string function;  // "step", "stop" or "transcribe" (a file transcription's window)
        std::size_t samples = 0;
        std::optional<std::string> language = std::nullopt;
        friend bool operator==(const Call&, const Call&) = default;
    };

    static StreamScript& get() {
        static StreamScript script;
        return script;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        steps_.clear();
        stops_.clear();
        calls_.clear();
        windows_allowed_ = 0;
    }
    // A file transcription's window waits until it is allowed, as a long one
    // would, and then recognises "window" (with no words).
    void allow_windows(int n) {
        {
            std::lock_guard lock(mutex_);
            windows_allowed_ += n;
        }
        changed_.notify_all();
    }
    // The windows that have started so far.
    int windows_started() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                              [](const Call& c) { return c.function == "transcribe"; }));
    }
    // The answers of the next steps / stops (the first stop is a dictation's reset).
    void step(Answer answer) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(answer));
    }
    void stop(Answer answer) {
        std::lock_guard lock(mutex_);
        stops_.push_back(std::move(answer));
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    static Answer update(const std::string& text, const std::string& pending = "", const std::string& language = "") {
        Json json = Json::object();
        json["text"] = text;
        json["pending"] = pending;
        json["language"] = language;
        return {0, json.dump()};
    }

    // An "stt" worker whose engine is this script and holds a model or not;
    // `model` (the state's) tells at once.
    static JobSender<SpeechEngine> worker(const std::shared_ptr<SpeechModelState>& model, bool loaded) {
        model->set_loaded(loaded);
        return start_worker<SpeechEngine>("stt", [model] {
            SpeechEngine engine;
            engine.model = model;
            static const EngineEntryPoints functions{load, transcribe, stream_process, stream_stop, last_error};
            engine.entry_points = &functions;
            return engine;
        });
    }

private:
    static std::int32_t answer(std::deque<Answer>& queue, Call call, char* out, std::uint32_t size) {
        StreamScript& s = get();
        std::lock_guard lock(s.mutex_);
        s.calls_.push_back(std::move(call));
        Answer a;
        if (!queue.empty()) {
            a = queue.front();
            queue.pop_front();
        }
        if (a.code >= 0 && a.json.size() < size) std::memcpy(out, a.json.c_str(), a.json.size() + 1);
        return a.code;
    }
    static std::int32_t load(const std::uint8_t*, std::uint64_t) { return 0; }
    static std::int32_t transcribe(const float*, std::uint32_t count, const char*, const void*, std::uint32_t,
                                   char* out, std::uint32_t size) {
        StreamScript& s = get();
        std::unique_lock lock(s.mutex_);
        s.calls_.push_back(Call{"transcribe", count});
        s.changed_.notify_all();
        s.changed_.wait(lock, [&] { return s.windows_allowed_ > 0; });
        --s.windows_allowed_;
        const std::string json = R"({"text":"window","language":"en","ttft_ms":1,"words":[]})";
        if (json.size() >= size) return -1;
        std::memcpy(out, json.c_str(), json.size() + 1);
        return 0;
    }
    static std::int32_t stream_process(const float*, std::uint32_t count, const char* language, const void*, char* out,
                                       std::uint32_t size) {
        Call call{"step", count, language ? std::optional<std::string>(language) : std::nullopt};
        return answer(get().steps_, std::move(call), out, size);
    }
    static std::int32_t stream_stop(char* out, std::uint32_t size) { return answer(get().stops_, Call{"stop"}, out, size); }
    static const char* last_error() { return "engine broke"; }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Answer> steps_, stops_;
    std::vector<Call> calls_;
    int windows_allowed_ = 0;
};

}  // namespace quorvel::testing
