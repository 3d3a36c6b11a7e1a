/*
 * needle: an offline English speech recogniser behind five C functions.
 *
 * The engine holds one loaded model and one streaming session inside itself;
 * no handle is passed. Calls are serialised internally, but the engine is meant
 * to be driven from one thread: the text of needle_last_error describes the
 * failure of the call made just before it.
 *
 * Audio is mono, 16 kHz, 32-bit float samples in [-1, 1] (values outside are
 * clipped). Language codes are NUL-terminated; a null pointer means "detect".
 * This engine recognises English only: "en" or a null pointer are accepted,
 * every other code fails.
 *
 * Results are UTF-8 JSON text ended by a NUL, written into the caller's buffer.
 * A result that does not fit the buffer together with its NUL fails the call.
 *
 *   needle_transcribe:
 *     {"text": "...", "language": "en", "ttft_ms": 12.5,
 *      "words": [{"word": "Hello", "start": 0.31, "end": 0.62}, ...]}
 *   needle_stream_transcribe_process / needle_stream_transcribe_stop:
 *     {"text": "...", "words": [...], "pending": "...", "language": "en"}
 *
 * Times are seconds from the start of the audio given to needle_transcribe, or
 * from the start of the stream. Every sentence (speech ended by a pause) is
 * written with a capital first letter and a closing full stop.
 *
 * Result codes: zero or positive means success (the length of the JSON text
 * written, without its NUL); negative means failure, and needle_last_error
 * tells why:
 *   -1  bad argument            -5  the model file is refused
 *   -2  no model is loaded      -6  the recogniser failed
 *   -3  unsupported language    -7  internal failure (out of memory)
 *   -4  the result does not fit the output buffer
 */
#ifndef NEEDLE_NEEDLE_H
#define NEEDLE_NEEDLE_H

#include <stdint.h>

#if defined(NEEDLE_BUILDING_LIBRARY)
#define NEEDLE_API __attribute__((visibility("default")))
#else
#define NEEDLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Loads a model from the bytes of a model file (quorvel.nmod). The engine is
 * done with the bytes when the call returns. A refused model leaves the
 * previously loaded model, if any, in place; an accepted one replaces it and
 * ends the open stream.
 */
NEEDLE_API int32_t needle_load(const uint8_t *data, uint64_t length);

/*
 * Recognises one stretch of audio. `reserved` must be a null pointer.
 * `more_follows` is 1 when the audio continues after these samples: the
 * speech running into the end is then not closed as a sentence.
 */
NEEDLE_API int32_t needle_transcribe(const float *samples, uint32_t count, const char *language,
                                     const void *reserved, uint32_t more_follows, char *out,
                                     uint32_t out_size);

/*
 * Feeds the stream. `text` holds the sentences this call made final, `pending`
 * the tentative words of the sentence being spoken. `reserved` must be null.
 */
NEEDLE_API int32_t needle_stream_transcribe_process(const float *samples, uint32_t count,
                                                    const char *language, const void *reserved,
                                                    char *out, uint32_t out_size);

/* Ends the stream: its remaining speech becomes final `text`; the next
 * needle_stream_transcribe_process starts a new stream at time 0. */
NEEDLE_API int32_t needle_stream_transcribe_stop(char *out, uint32_t out_size);

/* Describes the last failure; never null. Valid until the next call. */
NEEDLE_API const char *needle_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* NEEDLE_NEEDLE_H */
