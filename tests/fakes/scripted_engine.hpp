#pragma once
// A speech engine whose answers a test scripts, behind the engine's five
// entry points, recording every call. One engine per process: tests reset it.
// A call is answered by the responder when one is set (a JSON text, or a
// failure with the engine's error text), else by `code` and `result`.

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/engine_binding.hpp"

namespace quorvel::testing {

struct ScriptedEngine {
    struct Call {
        std::string function;  // "load", "transcribe", "stream_process", "stream_stop"
        std::vector<float> samples;
        const float* samples_pointer = nullptr;
        std::optional<std::string> language;  // nullopt: a null pointer was passed
        const void* reserved = nullptr;
        std::uint32_t more_follows = 0;
        std::uint32_t out_size = 0;
        bool buffer_cleared = false;  // the first byte of the buffer was 0 on entry
        std::string model;            // the bytes given to load

        float first() const { return samples.empty() ? 0.0f : samples.front(); }  // tests number their samples
    };

    struct Answer {
        std::string json;
        std::optional<std::string> failure = std::nullopt;  // the engine's error text: the call fails
    };
    // Answers the call with the given index (counted from the last reset).
    using Responder = std::function<Answer(const Call& call, std::size_t index)>;

    // The answer of every call: its code, and on success the result text
    // written with its NUL (or, with `fill_without_nul`, filling the buffer).
    std::int32_t code = 0;
    std::string result = "{}";
    bool write_nothing = false;
    bool fill_without_nul = false;
    std::optional<std::string> error_text = std::string();  // nullopt: last_error returns null

    Responder responder;

    std::vector<Call> calls;

    static ScriptedEngine& get() {
        static ScriptedEngine engine;
        return engine;
    }
    static void reset(Responder responder = nullptr) {
        ScriptedEngine& e = get();
        std::lock_guard lock(e.mutex_);
        e.code = 0;
        e.result = "{}";
        e.write_nothing = false;
        e.fill_without_nul = false;
        e.error_text = std::string();
        e.responder = std::move(responder);
        e.calls.clear();
    }
    // A copy of the calls so far, taken under the engine's lock (for calls
    // made on another thread).
    static std::vector<Call> recorded() {
        std::lock_guard lock(get().mutex_);
        return get().calls;
    }

    static const EngineEntryPoints* entry_points() {
        static const EngineEntryPoints functions{load, transcribe, stream_process, stream_stop, last_error};
        return &functions;
    }

    // A SpeechEngine that calls this engine.
    static SpeechEngine speech_engine(bool loaded) {
        SpeechEngine engine;
        engine.model->set_loaded(loaded);
        engine.entry_points = entry_points();
        return engine;
    }

private:
    static std::int32_t answer(Call call, char* out, std::uint32_t size) {
        ScriptedEngine& e = get();
        std::lock_guard lock(e.mutex_);
        if (out) call.buffer_cleared = out[0] == '\0';
        call.out_size = size;
        e.calls.push_back(std::move(call));
        if (e.responder) {
            Answer reply = e.responder(e.calls.back(), e.calls.size() - 1);
            if (reply.failure) {
                e.error_text = *reply.failure;
                return -1;
            }
            if (!out || reply.json.size() + 1 > size) return -1;
            std::memcpy(out, reply.json.c_str(), reply.json.size() + 1);
            return 0;
        }
        if (e.code >= 0 && out && !e.write_nothing) {
            if (e.fill_without_nul) {
                std::memset(out, '{', size);
            } else {
                std::memcpy(out, e.result.c_str(), e.result.size() + 1);
            }
        }
        return e.code;
    }
    static Call audio_call(const char* function, const float* samples, std::uint32_t count, const char* language,
                           const void* reserved) {
        Call call;
        call.function = function;
        call.samples_pointer = samples;
        if (samples) call.samples.assign(samples, samples + count);
        if (language) call.language = language;
        call.reserved = reserved;
        return call;
    }

    static std::int32_t load(const std::uint8_t* data, std::uint64_t length) {
        Call call;
        call.function = "load";
        call.model.assign(reinterpret_cast<const char*>(data), length);
        std::lock_guard lock(get().mutex_);
        get().calls.push_back(std::move(call));
        return get().responder ? 0 : get().code;
    }
    static std::int32_t transcribe(const float* samples, std::uint32_t count, const char* language,
                                   const void* reserved, std::uint32_t more_follows, char* out, std::uint32_t size) {
        Call call = audio_call("transcribe", samples, count, language, reserved);
        call.more_follows = more_follows;
        return answer(std::move(call), out, size);
    }
    static std::int32_t stream_process(const float* samples, std::uint32_t count, const char* language,
                                       const void* reserved, char* out, std::uint32_t size) {
        return answer(audio_call("stream_process", samples, count, language, reserved), out, size);
    }
    static std::int32_t stream_stop(char* out, std::uint32_t size) {
        Call call;
        call.function = "stream_stop";
        return answer(std::move(call), out, size);
    }
    static const char* last_error() {
        const auto& text = get().error_text;
        return text ? text->c_str() : nullptr;
    }

    std::mutex mutex_;
};

}  // namespace quorvel::testing
