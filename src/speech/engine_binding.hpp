#pragma once
// The program's contact with the speech engine: its five entry points, the
// checks made before each call, the reading of its JSON results, and the
// recognition jobs of the "stt" worker.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "speech/speech_engine.hpp"
#include "worker/worker.hpp"

namespace quorvel {

// The engine's entry points as called. The program uses the linked library;
// tests put a scripted engine in SpeechEngine::entry_points.
struct EngineEntryPoints {
    std::int32_t (*load)(const std::uint8_t* data, std::uint64_t length);
    std::int32_t (*transcribe)(const float* samples, std::uint32_t count, const char* language,
                               const void* reserved, std::uint32_t more_follows, char* out,
                               std::uint32_t out_size);
    std::int32_t (*stream_process)(const float* samples, std::uint32_t count, const char* language,
                                   const void* reserved, char* out, std::uint32_t out_size);
    std::int32_t (*stream_stop)(char* out, std::uint32_t out_size);
    const char* (*last_error)();
};

const EngineEntryPoints& linked_engine();
const EngineEntryPoints& entry_points(const SpeechEngine& engine);

struct Word {
    std::string word;
    float start = 0;  // seconds from the start of the audio given to the engine
    float end = 0;
    friend bool operator==(const Word&, const Word&) = default;
};

struct Transcript {
    std::string text;
    std::string language;
    float ttft_ms = 0;
    std::vector<Word> words;
    friend bool operator==(const Transcript&, const Transcript&) = default;
};

struct StreamUpdate {
    std::string text;  // made final by this step
    std::vector<Word> words;
    std::string pending;  // the tentative tail
    std::string language;
    friend bool operator==(const StreamUpdate&, const StreamUpdate&) = default;
};

inline constexpr std::size_t kMaxUtteranceSamples = 480'000;  // 30 s at 16 kHz

// The engine's text for its last failure, with every invalid UTF-8 sequence
// replaced by U+FFFD; a null text reads as empty.
std::string last_engine_error(const SpeechEngine& engine);

// One utterance of at most 480,000 samples of 16 kHz audio.
Result<Transcript> transcribe_utterance(SpeechEngine& engine, std::span<const float> samples,
                                        const std::optional<std::string>& language, bool more_follows);

// Feeds new samples to the engine's stream.
Result<StreamUpdate> stream_step(SpeechEngine& engine, std::span<const float> samples,
                                 const std::optional<std::string>& language);

// The result of a streaming call that answered `code`.
Result<StreamUpdate> parse_stream_update(const SpeechEngine& engine, std::int32_t code);

// The strict readers of the engine's JSON results.
Result<Transcript> read_transcript(std::string_view json);
Result<StreamUpdate> read_stream_update(std::string_view json);

// The recognition jobs, each run on "stt" and awaited. The samples and the
// language are released as soon as the engine call returns. `waiting`, when
// given, hears whether the job waits behind other work (run_job).
Result<Transcript> transcribe_clip(const JobSender<SpeechEngine>& stt_jobs, std::vector<float> samples,
                                   std::optional<std::string> language);
Result<StreamUpdate> stream_step_job(const JobSender<SpeechEngine>& stt_jobs, std::vector<float> samples,
                                     std::optional<std::string> language,
                                     const std::function<void(bool)>& waiting = nullptr);
// Asks the "stt" worker for its `loaded` flag, behind every job queued before.
Result<bool> is_model_ready(const JobSender<SpeechEngine>& stt_jobs);

// Ends the engine's stream; its update carries the rest of the text.
Result<StreamUpdate> stop_stream_job(const JobSender<SpeechEngine>& stt_jobs,
                                     const std::function<void(bool)>& waiting = nullptr);

}  // namespace quorvel
