#pragma once
// A speech engine for session tests: the test answers each call (one
// responder per entry point), the calls are recorded with their sample count
// and language, and a call can be made to wait until the test lets it go.
// Thread-safe: the engine runs on the "stt" worker, the test reads from its
// own thread. One engine per test program.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/engine_binding.hpp"

namespace quorvel::testing {

struct SessionCall {
    std::string function;  // "transcribe", "stream_process", "stream_stop"
    std::size_t samples = 0;
    std::optional<std::string> language;
};

struct SessionAnswer {
    std::string json = "{}";
    std::optional<std::string> failure = std::nullopt;  // the engine's error text: the call fails
};

class SessionEngine {
public:
    // `index`: how many calls of the same function came before this one.
    using Responder = std::function<SessionAnswer(const SessionCall& call, std::size_t index)>;

    static SessionEngine& get() {
        static SessionEngine engine;
        return engine;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        transcribe_ = stream_ = stop_ = nullptr;
        calls_.clear();
        gate_closed_ = false;
    }
    void on_transcribe(Responder r) { set(transcribe_, std::move(r)); }
    void on_stream(Responder r) { set(stream_, std::move(r)); }
    void on_stop(Responder r) { set(stop_, std::move(r)); }

    // While closed, every call waits inside the engine (the "stt" worker is busy).
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_closed_ = true;
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        gate_closed_ = false;
        changed_.notify_all();
    }

    std::vector<SessionCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<SessionCall> calls_of(const std::string& function) const {
        std::vector<SessionCall> out;
        for (auto& c : calls())
            if (c.function == function) out.push_back(c);
        return out;
    }
    // Waits until `count` calls of `function` have been made.
    bool wait_calls(const std::string& function, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(function) >= count; });
    }

    const EngineEntryPoints* entry_points() const { return &table_; }

private:
    SessionEngine() = default;

    void set(Responder& slot, Responder r) {
        std::lock_guard lock(mutex_);
        slot = std::move(r);
    }
    std::size_t count_locked(const std::string& function) const {
        std::size_t n = 0;
        for (auto& c : calls_) n += c.function == function;
        return n;
    }

    static std::int32_t call(SessionCall call, char* out, std::uint32_t size) {
        SessionEngine& self = get();
        std::unique_lock lock(self.mutex_);
        const std::size_t index = self.count_locked(call.function);
        self.calls_.push_back(call);
        self.changed_.notify_all();
        self.changed_.wait(lock, [&] { return !self.gate_closed_; });
        Responder& responder = call.function == "transcribe" ? self.transcribe_
                               : call.function == "stream_process" ? self.stream_ : self.stop_;
        SessionAnswer answer = responder ? responder(call, index) : SessionAnswer{};
        if (answer.failure) {
            self.last_error_ = *answer.failure;
            return -1;
        }
        if (answer.json.size() + 1 > size) return -4;
        std::memcpy(out, answer.json.c_str(), answer.json.size() + 1);
        return 0;
    }
    static std::optional<std::string> language_of(const char* language) {
        return language ? std::optional<std::string>(language) : std::nullopt;
    }

    static std::int32_t load(const std::uint8_t*, std::uint64_t) { return 0; }
    static std::int32_t transcribe(const float*, std::uint32_t count, const char* language, const void*,
                                   std::uint32_t, char* out, std::uint32_t size) {
        return call({"transcribe", count, language_of(language)}, out, size);
    }
    static std::int32_t stream_process(const float*, std::uint32_t count, const char* language, const void*,
                                       char* out, std::uint32_t size) {
        return call({"stream_process", count, language_of(language)}, out, size);
    }
    static std::int32_t stream_stop(char* out, std::uint32_t size) { return call({"stream_stop", 0, {}}, out, size); }
    static const char* last_error() { return get().last_error_.c_str(); }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Responder transcribe_, stream_, stop_;
    std::vector<SessionCall> calls_;
    bool gate_closed_ = false;
    std::string last_error_;
    EngineEntryPoints table_{&load, &transcribe, &stream_process, &stream_stop, &last_error};
};

}  // namespace quorvel::testing
