/*
 * Turns the speech engine's C calls into typed results or errors. A call first checks the model
 * and, where one is given, the language; it then empties the engine's output buffer, lets the
 * engine write JSON there, and reads that text into a Transcript or a StreamUpdate. The buffer is
 * shared by all calls on one SpeechEngine, so a result is copied out of it before the next call
 * may run. The job functions queue this work through run_job and hand its answer back to the
 * caller.
 */
#include "speech/engine_binding.hpp"

#include <needle/needle.h>

#include <cstring>
#include <utility>

#include "context/languages.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace quorvel {
namespace {

// The entry points take the buffer's size as 32 bits; 262,144 fits.
constexpr std::uint32_t kBufferSize = SpeechEngine::kBufferSize;

// The result text up to its NUL. A result without a NUL inside the buffer is a failure.
Result<std::string_view> result_text(const SpeechEngine& engine) {
    const char* begin = engine.output_buffer.get();
    // The search stops at the buffer's size, so 262,144 bytes without a NUL give an error, not a
    // read past the end.
    const void* nul = std::memchr(begin, '\0', kBufferSize);
    if (!nul) return Error("speech engine error", Error("the result does not end inside the output buffer"));
    // The view points into the engine's buffer and holds only until the next engine call writes
    // there. Its length leaves out the NUL: for the text {} it is 2.
    return std::string_view(begin, static_cast<std::size_t>(static_cast<const char*>(nul) - begin));
}

// Reads the engine's last failure, so it must directly follow the call that failed, before another
// call can replace that text.
Error engine_failure(const SpeechEngine& engine) { return Error("speech engine error", Error(last_engine_error(engine))); }

Status check_call(const SpeechEngine& engine, const std::optional<std::string>& language) {
    if (!engine.loaded()) return Error("the Quorvel model is not loaded");
    // A missing language passes; the engine then gets a null pointer in its place.
    if (language && !is_supported_speech_language(*language))
        return Error("Quorvel does not support language '" + *language + "'");
    return {};
}

// Field readers in the wording of the JSON reader's type errors.
Result<std::string> read_text(const Json& value) {
    if (!value.is_string()) return Error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<float> read_f32(const Json& value) {
    if (!value.is_number()) return Error(invalid_type(value, "f32"));
    return static_cast<float>(value.get<double>());
}

Result<Word> read_word(const Json& value) {
    if (!value.is_object()) return Error(invalid_type(value, "struct Word"));
    // Optionals tell an absent field from a zero or empty one: a word that starts at 0 is valid, a
    // word without `start` is not.
    std::optional<std::string> word;
    std::optional<float> start, end;
    for (const auto& [key, field] : value.items()) {
        if (key == "word") {
            auto text = read_text(field);
            if (!text) return text.error();
            word = std::move(*text);
        } else if (key == "start" || key == "end") {
            auto number = read_f32(field);
            if (!number) return number.error();
            (key == "start" ? start : end) = *number;
        }
    }
    // All three fields are required, unlike those of the records that hold the words. With several
    // missing, the first in this order is the one reported.
    if (!word) return Error("missing field `word`");
    if (!start) return Error("missing field `start`");
    if (!end) return Error("missing field `end`");
    return Word{std::move(*word), *start, *end};
}

Result<std::vector<Word>> read_words(const Json& value) {
    if (!value.is_array()) return Error(invalid_type(value, "a sequence"));
    std::vector<Word> words;
    words.reserve(value.size());
    for (const auto& entry : value) {
        // One bad entry fails the whole list, and the words read before it are dropped.
        auto word = read_word(entry);
        if (!word) return word.error();
        words.push_back(std::move(*word));
    }
    return words;
}

// Parses one JSON object and hands each of its keys, in order, to `field`,
// which answers an error for a value of the wrong type.
template <class Field>
Status read_record(std::string_view json, std::string_view record, Field field) {
    auto parsed = parse_json_strict(json, "field");
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return Error(invalid_type(*parsed, "struct " + std::string(record)));
    for (const auto& [key, value] : parsed->items()) {
        // The first error ends the reading. Fields set before it stay set in the caller's record,
        // so the callers return the error and not the half-filled record.
        Status status = field(key, value);
        if (!status) return status;
    }
    return {};
}

// Stores a value in its field, or passes the error on and leaves the field as it was. T is deduced
// from both arguments, so a field must have exactly the type its reader returns.
template <class T>
Status assign(Result<T> read, T& target) {
    if (!read) return read.error();
    target = std::move(*read);
    return {};
}

void release(std::vector<float>& samples, std::optional<std::string>& language) {
    // clear() would keep the allocation. The swap hands it to a temporary that frees it at the end
    // of the statement: 480,000 samples take 1.92 MB.
    std::vector<float>().swap(samples);
    language.reset();
}

}  // namespace

const EngineEntryPoints& linked_engine() {
    // Built on the first call and kept until the program ends, so the reference stays valid. The
    // order must be that of the members of EngineEntryPoints.
    static const EngineEntryPoints entry_points{needle_load, needle_transcribe, needle_stream_transcribe_process,
                                                needle_stream_transcribe_stop, needle_last_error};
    return entry_points;
}

const EngineEntryPoints& entry_points(const SpeechEngine& engine) {
    return engine.entry_points ? *engine.entry_points : linked_engine();
}

std::string last_engine_error(const SpeechEngine& engine) {
    const char* text = entry_points(engine).last_error();
    return text ? to_valid_utf8(text) : std::string();
}

Result<Transcript> read_transcript(std::string_view json) {
    Transcript transcript;
    Status status = read_record(json, "Transcript", [&](const std::string& key, const Json& value) -> Status {
        if (key == "text") return assign(read_text(value), transcript.text);
        if (key == "language") return assign(read_text(value), transcript.language);
        if (key == "ttft_ms") return assign(read_f32(value), transcript.ttft_ms);
        if (key == "words") return assign(read_words(value), transcript.words);
        // Unknown keys are ignored, and absent ones leave the defaults: an object with only `text`
        // gives no words and a ttft_ms of 0.
        return {};
    });
    if (!status) return status.error();
    return transcript;
}

Result<StreamUpdate> read_stream_update(std::string_view json) {
    StreamUpdate update;
    Status status = read_record(json, "StreamUpdate", [&](const std::string& key, const Json& value) -> Status {
        if (key == "text") return assign(read_text(value), update.text);
        if (key == "words") return assign(read_words(value), update.words);
        if (key == "pending") return assign(read_text(value), update.pending);
        if (key == "language") return assign(read_text(value), update.language);
        return {};
    });
    if (!status) return status.error();
    return update;
}

Result<Transcript> transcribe_utterance(SpeechEngine& engine, std::span<const float> samples,
                                        const std::optional<std::string>& language, bool more_follows) {
    if (!engine.loaded()) return Error("the Quorvel model is not loaded");
    // Exactly 480,000 samples pass, 480,001 do not. The limit also keeps the 32-bit count below
    // exact.
    if (samples.size() > kMaxUtteranceSamples) return Error("audio longer than 30 s must be split first");
    if (Status checked = check_call(engine, language); !checked) return checked.error();

    // Without this, a call that succeeds but writes nothing would leave the previous call's JSON
    // to be read as a new result.
    engine.output_buffer[0] = '\0';
    const std::int32_t code = entry_points(engine).transcribe(
        samples.data(), static_cast<std::uint32_t>(samples.size()), language ? language->c_str() : nullptr, nullptr,
        more_follows ? 1 : 0, engine.output_buffer.get(), kBufferSize);
    // Only a negative code is a failure; zero and positive codes go on to the buffer.
    if (code < 0) return engine_failure(engine);
    auto text = result_text(engine);
    if (!text) return text.error();
    return read_transcript(*text);
}

Result<StreamUpdate> stream_step(SpeechEngine& engine, std::span<const float> samples,
                                 const std::optional<std::string>& language) {
    if (Status checked = check_call(engine, language); !checked) return checked.error();
    // A stream step is not limited in length; a count past 32 bits cannot be passed.
    if (samples.size() > UINT32_MAX) return Error("audio longer than 30 s must be split first");

    engine.output_buffer[0] = '\0';
    const std::int32_t code = entry_points(engine).stream_process(
        samples.data(), static_cast<std::uint32_t>(samples.size()), language ? language->c_str() : nullptr, nullptr,
        engine.output_buffer.get(), kBufferSize);
    return parse_stream_update(engine, code);
}

// Steps and stops answer with the same JSON record, so both end here. It reads the shared buffer
// and the last error, so no other engine call may come between.
Result<StreamUpdate> parse_stream_update(const SpeechEngine& engine, std::int32_t code) {
    if (code < 0) return engine_failure(engine);
    auto text = result_text(engine);
    if (!text) return text.error();
    return read_stream_update(*text);
}

Result<Transcript> transcribe_clip(const JobSender<SpeechEngine>& stt_jobs, std::vector<float> samples,
                                   std::optional<std::string> language) {
    // The job owns its audio and language, and is mutable so that release can empty them. The
    // transcript holds its own strings and does not depend on either.
    return run_job(stt_jobs, [samples = std::move(samples), language = std::move(language)](SpeechEngine& engine) mutable {
        auto transcript = transcribe_utterance(engine, samples, language, false);
        release(samples, language);
        return transcript;
    });
}

Result<StreamUpdate> stream_step_job(const JobSender<SpeechEngine>& stt_jobs, std::vector<float> samples,
                                     std::optional<std::string> language, const std::function<void(bool)>& waiting) {
    return run_job(
        stt_jobs,
        [samples = std::move(samples), language = std::move(language)](SpeechEngine& engine) mutable {
            auto update = stream_step(engine, samples, language);
            release(samples, language);
            return update;
        },
        waiting);
}

Result<bool> is_model_ready(const JobSender<SpeechEngine>& stt_jobs) {
    return run_job(stt_jobs, [](SpeechEngine& engine) { return engine.loaded(); });
}

Result<StreamUpdate> stop_stream_job(const JobSender<SpeechEngine>& stt_jobs, const std::function<void(bool)>& waiting) {
    return run_job(
        stt_jobs,
        [](SpeechEngine& engine) -> Result<StreamUpdate> {
            // A stop takes no language, so only the model is checked here.
            if (!engine.loaded()) return Error("the Quorvel model is not loaded");
            engine.output_buffer[0] = '\0';
            const std::int32_t code = entry_points(engine).stream_stop(engine.output_buffer.get(), kBufferSize);
            return parse_stream_update(engine, code);
        },
        waiting);
}

}  // namespace quorvel
