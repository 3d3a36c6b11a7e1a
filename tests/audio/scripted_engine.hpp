#pragma once
// A speech engine whose answers the test writes: each needle_transcribe call
// is recorded (sample count, first sample, language, continuation flag) and
// answered by the test's responder with a JSON text, or a failure.

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/engine_binding.hpp"

namespace quorvel::testing {

struct EngineCall {
    std::size_t samples = 0;
    float first = 0;  // the window's first sample (tests number their samples)
    std::optional<std::string> language;
    bool more_follows = false;
};

struct EngineAnswer {
    std::string json;
    std::optional<std::string> failure = std::nullopt;  // the engine's error text: the call fails
};

class ScriptedEngine {
public:
    using Responder = std::function<EngineAnswer(const EngineCall& call, std::size_t index)>;

    // One engine for the whole test program: the entry points are plain functions.
    static ScriptedEngine& get() {
        static ScriptedEngine engine;
        return engine;
    }

    void reset(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
        calls_.clear();
    }
    std::vector<EngineCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    const EngineEntryPoints& entry_points() const { return table_; }

private:
    ScriptedEngine() = default;

    static std::int32_t transcribe(const float* samples, std::uint32_t count, const char* language, const void*,
                                   std::uint32_t more_follows, char* out, std::uint32_t out_size) {
        ScriptedEngine& self = get();
        std::lock_guard lock(self.mutex_);
        EngineCall call{count, count ? samples[0] : 0.0f,
                        language ? std::optional<std::string>(language) : std::nullopt, more_follows != 0};
        self.calls_.push_back(call);
        EngineAnswer answer = self.responder_ ? self.responder_(call, self.calls_.size() - 1) : EngineAnswer{"{}"};
        if (answer.failure) {
            self.last_error_ = *answer.failure;
            return -1;
        }
        if (answer.json.size() + 1 > out_size) return -1;
        std::memcpy(out, answer.json.c_str(), answer.json.size() + 1);
        return 0;
    }
    static std::int32_t load(const std::uint8_t*, std::uint64_t) { return 0; }
    static std::int32_t stream_process(const float*, std::uint32_t, const char*, const void*, char* out, std::uint32_t) {
        std::strcpy(out, "{}");
        return 0;
    }
    static std::int32_t stream_stop(char* out, std::uint32_t) {
        std::strcpy(out, "{}");
        return 0;
    }
    static const char* last_error() { return get().last_error_.c_str(); }

    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<EngineCall> calls_;
    std::string last_error_;
    EngineEntryPoints table_{&load, &transcribe, &stream_process, &stream_stop, &last_error};
};

}  // namespace quorvel::testing
