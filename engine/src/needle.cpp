// The five entry points: argument checks, the engine's one model and stream,
// and the translation of every failure into a code and a text.
#include "needle/needle.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "model_file.hpp"
#include "recognizer.hpp"
#include "results.hpp"

namespace needle {
namespace {

// Each code is negative, so a caller can tell a failure from needle_load's 0 on success.
enum Code : std::int32_t {
  kBadArgument = -1,
  kNotLoaded = -2,
  kUnsupportedLanguage = -3,
  kBufferTooSmall = -4,
  kModelRefused = -5,
  kRecognizerFailed = -6,
  kInternal = -7,
};

// Carries its code from a check deep in a call up to guarded, which returns it. It is a
// std::runtime_error, so guarded has to catch it before std::exception, or the code would be lost
// to kInternal.
class Failure : public std::runtime_error {
 public:
  Failure(std::int32_t code, const std::string& text) : std::runtime_error(text), code(code) {}
  std::int32_t code;
};

// Two recognisers are built from one configuration, so that transcribing a clip in the middle of a
// stream leaves the stream's open utterance alone.
struct Model {
  explicit Model(const ModelConfig& config)
      : clip(config, Recognizer::Audio::complete), stream(config, Recognizer::Audio::live) {}

  Recognizer clip;
  Recognizer stream;
  SentenceWriter stream_sentences;
  std::vector<ResultWord> stream_unsent;  // final words whose result did not reach the caller
};

// The mutex guards both the model and the error text; guarded holds it for a whole call.
struct Engine {
  std::mutex mutex;
  std::unique_ptr<Model> model;
  std::string last_error;
};

// Never destroyed, so that a thread still calling in while the process exits
// finds it intact.
Engine& engine() {
  static Engine* instance = new Engine;
  return *instance;
}

// The buffer is emptied before the other checks run, so a call refused by one of them leaves an
// empty string rather than old text.
void check_output(char* out, std::uint32_t out_size) {
  if (!out || out_size == 0) throw Failure(kBadArgument, "no output buffer was given");
  out[0] = '\0';
}

// A null pointer with a count of 0 is accepted.
void check_audio(const float* samples, std::uint32_t count, const void* reserved) {
  if (!samples && count > 0) throw Failure(kBadArgument, "the samples are a null pointer");
  if (reserved) throw Failure(kBadArgument, "the reserved argument must be a null pointer");
}

Model& loaded_model(Engine& e) {
  if (!e.model) throw Failure(kNotLoaded, "no speech model is loaded");
  return *e.model;
}

// Null stands for English. The match is exact, so "EN" and "en-US" are refused. The echoed text
// stops at 32 bytes and turns each byte outside printable ASCII into '?', which keeps the message
// plain whatever was passed.
void check_language(const char* language) {
  if (!language || std::string_view(language) == "en") return;
  std::string shown;
  for (const char* p = language; *p && shown.size() < 32; ++p)
    shown += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
  throw Failure(kUnsupportedLanguage,
                "language '" + shown + "' is not supported: this engine recognises English ('en') only");
}

// Runs one entry point's body under the engine's lock, so calls from several threads take turns,
// and a long transcription holds up the others. What the body throws becomes a code and
// last_error; success leaves the previous error text in place.
template <class Body>
std::int32_t guarded(Body&& body) {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  auto fail = [&](std::int32_t code, std::string text) {
    e.last_error = std::move(text);
    return code;
  };
  try {
    return body(e);
  } catch (const Failure& f) {
    return fail(f.code, f.what());
  } catch (const ModelFormatError& f) {
    return fail(kModelRefused, f.what());
  } catch (const BufferTooSmall& f) {
    return fail(kBufferTooSmall, f.what());
  } catch (const RecognizerError& f) {
    return fail(kRecognizerFailed, f.what());
  } catch (const std::bad_alloc&) {
    return fail(kInternal, "out of memory");
  } catch (const std::exception& f) {
    return fail(kInternal, std::string("internal failure: ") + f.what());
  } catch (...) {
    return fail(kInternal, "internal failure");
  }
}

// Final words are kept until a result carrying them reaches the caller.
std::int32_t write_stream_update(Model& model, const std::string& pending, char* out,
                                 std::uint32_t out_size) {
  std::int32_t written = write_result(stream_update_json(model.stream_unsent, pending), out, out_size);
  // Reached only if write_result did not throw. Otherwise the words stay and go out with the next
  // result; the samples of that step have been consumed by then, so passing them again would have
  // them heard twice.
  model.stream_unsent.clear();
  return written;
}

}  // namespace
}  // namespace needle

using namespace needle;

extern "C" {

NEEDLE_API int32_t needle_load(const uint8_t* data, uint64_t length) {
  return guarded([&](Engine& e) {
    if (!data && length > 0) throw Failure(kBadArgument, "the model data is a null pointer");
    // Where size_t has 32 bits, the conversion below would silently cut a longer length.
    if (length > SIZE_MAX) throw ModelFormatError("the model file is too large");
    ModelConfig config = decode_model({data, std::size_t(length)});
    std::unique_ptr<Model> model;
    try {
      // The new model is complete before the old one is let go: a failed load keeps the old model
      // and its stream, but both models are in memory for a while.
      model = std::make_unique<Model>(config);
    } catch (const RecognizerError& err) {
      // Rethrown so that a failure while loading is reported as kModelRefused, not as guarded's
      // kRecognizerFailed.
      throw Failure(kModelRefused, err.what());
    }
    // The old stream goes with the old model, including final words not yet delivered.
    e.model = std::move(model);
    return 0;
  });
}

NEEDLE_API int32_t needle_transcribe(const float* samples, uint32_t count, const char* language,
                                     const void* reserved, uint32_t more_follows, char* out,
                                     uint32_t out_size) {
  return guarded([&](Engine& e) {
    check_output(out, out_size);
    check_audio(samples, count, reserved);
    if (more_follows > 1) throw Failure(kBadArgument, "the continuation flag must be 0 or 1");
    Model& model = loaded_model(e);
    check_language(language);

    auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    // Clears whatever an earlier clip left behind if it failed halfway.
    model.clip.reset();
    SentenceWriter sentences;
    std::vector<ResultWord> words;
    double ttft_ms = -1;
    // Feeding a tenth of a second at a time lets the time to the first sentence be taken while the
    // clip is still being decoded.
    constexpr std::uint32_t kBlock = kSampleRate / 10;
    for (std::uint32_t at = 0; at < count; at += kBlock) {
      for (const auto& u : model.clip.feed({samples + at, std::min(kBlock, count - at)}))
        sentences.write(u.words, u.ended_by_pause, words);
      if (ttft_ms < 0 && !words.empty()) ttft_ms = elapsed_ms();  // the first sentence decoded
    }
    // Without more_follows the clip's end closes the last sentence as a pause would.
    for (const auto& u : model.clip.finish())
      sentences.write(u.words, u.ended_by_pause || !more_follows, words);
    // Still negative when no sentence came out before finish: the time is then taken here, or is 0
    // if there are no words at all.
    if (ttft_ms < 0) ttft_ms = words.empty() ? 0.0 : elapsed_ms();
    return write_result(transcript_json(words, ttft_ms), out, out_size);
  });
}

NEEDLE_API int32_t needle_stream_transcribe_process(const float* samples, uint32_t count,
                                                    const char* language, const void* reserved,
                                                    char* out, uint32_t out_size) {
  return guarded([&](Engine& e) {
    check_output(out, out_size);
    check_audio(samples, count, reserved);
    Model& model = loaded_model(e);
    check_language(language);
    std::vector<Utterance> utterances;
    try {
      utterances = model.stream.feed({samples, count});
    } catch (...) {
      model.stream.reset();  // a failed decoder starts the next step afresh
      throw;
    }
    // Finished utterances add to stream_unsent; words still being decoded are reported only as
    // pending and may change with the next step.
    for (const auto& u : utterances)
      model.stream_sentences.write(u.words, u.ended_by_pause, model.stream_unsent);
    return write_stream_update(model, model.stream_sentences.pending(model.stream.hypothesis()),
                               out, out_size);
  });
}

NEEDLE_API int32_t needle_stream_transcribe_stop(char* out, uint32_t out_size) {
  return guarded([&](Engine& e) {
    check_output(out, out_size);
    Model& model = loaded_model(e);
    std::vector<Utterance> utterances;
    try {
      utterances = model.stream.finish();
    } catch (...) {
      // The sentence state is dropped too, so the next stream starts clean; words already in
      // stream_unsent are kept.
      model.stream.reset();
      model.stream_sentences.reset();
      throw;
    }
    // Passing true closes the last sentence, since nothing will follow it.
    for (const auto& u : utterances) model.stream_sentences.write(u.words, true, model.stream_unsent);
    model.stream_sentences.reset();
    return write_stream_update(model, "", out, out_size);
  });
}

// The text belongs to the engine and the lock ends with this call, so copy it before another call
// can fail and replace it.
NEEDLE_API const char* needle_last_error(void) {
  Engine& e = engine();
  std::lock_guard lock(e.mutex);
  return e.last_error.c_str();
}

}  // extern "C"
