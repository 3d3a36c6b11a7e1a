#pragma once
// A speech engine whose answers a test scripts, behind the engine's five
// entry points, recording every call. One engine per process: tests reset it.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "session/engine_binding.hpp"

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
    };

    // The answer of every call: its code, and on success the result text
    // written with its NUL (or, with `fill_without_nul`, filling the buffer).
    std::int32_t code = 0;
    std::string result = "{}";
    bool write_nothing = false;
    bool fill_without_nul = false;
    std::optional<std::string> error_text = std::string();  // nullopt: last_error returns null

    std::vector<Call> calls;

    static ScriptedEngine& get() {
        static ScriptedEngine engine;
        return engine;
    }
    static void reset() { get() = ScriptedEngine(); }

    static const EngineEntryPoints* entry_points() {
        static const EngineEntryPoints functions{load, transcribe, stream_process, stream_stop, last_error};
        return &functions;
    }

    // A SpeechEngine that calls this engine.
    static SpeechEngine speech_engine(bool loaded) {
        SpeechEngine engine;
        engine.loaded = loaded;
        engine.entry_points = entry_points();
        return engine;
    }

private:
    static std::int32_t answer(Call call, char* out, std::uint32_t size) {
        ScriptedEngine& e = get();
        if (out) call.buffer_cleared = out[0] == '\0';
        call.out_size = size;
        e.calls.push_back(std::move(call));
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
        get().calls.push_back(std::move(call));
        return get().code;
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
};

}  // namespace quorvel::testing
