#pragma once

#include <cstddef>
#include <memory>

namespace quorvel {

struct EngineEntryPoints;  // speech/engine_binding.hpp

// The "stt" worker's state: the engine's output buffer, allocated once on
// that thread and reused by every engine call, and whether the engine has
// accepted the speech model.
struct SpeechEngine {
    static constexpr std::size_t kBufferSize = 262'144;

    std::unique_ptr<char[]> output_buffer = std::make_unique<char[]>(kBufferSize);  // zero-filled
    bool loaded = false;
    const EngineEntryPoints* entry_points = nullptr;  // the engine's functions; null: the linked library
};

}  // namespace quorvel
