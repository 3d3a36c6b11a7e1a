#pragma once
// The engine's one stream and the loop that feeds it.
//
// A stream is the sequence of steps between two stops. One user at a time
// holds it, from its reset to its final stop: a Live or Meeting recording or
// a dictation. A user takes its place in line when it is accepted (which
// never waits) and its recognition thread waits for its turn before the
// reset, so a newcomer never cuts into the tail (last step, final stop) of
// the user before it. Only those threads wait; the GTK main thread never
// does.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture.hpp"
#include "common/turns.hpp"
#include "speech/engine_binding.hpp"

namespace quorvel {

// A place in line for the stream. Destroying it unused gives it up.
using StreamPlace = TurnQueue::Ticket;

// Takes the next place in line for the stream of `turns` (AppState::stream_turns).
inline StreamPlace reserve_stream(const std::shared_ptr<TurnQueue>& turns) { return turns->draw(); }

// For work on the engine that can wait (a file's next window): blocks while
// a recording or a dictation holds the stream of `turns`, or waits for it.
// Those take the engine's audio as it is spoken; this work goes on once they
// are done.
inline void wait_until_no_stream(const std::shared_ptr<TurnQueue>& turns) {
    if (turns) turns->wait_until_idle();
}

// What a user of the stream does with its audio and results. Every call
// comes from the thread running stream_audio.
class StreamListener {
public:
    virtual ~StreamListener() = default;
    // A chunk as it arrives, at the capture rate.
    virtual void chunk(std::span<const float> samples) { (void)samples; }
    // The audio has ended; the remainder and the final stop follow.
    virtual void audio_ended() {}
    // `true` when the audio has to wait behind other work on the engine
    // (another user's turn on the stream, jobs queued or running on "stt"
    // before this user's reset, step or final stop); `false` once that wait
    // is over. Nothing while the engine takes this user's jobs as they come.
    virtual void engine_wait(bool waiting) { (void)waiting; }
    // One result of the engine, in order; `final` for the stop's. `language`:
    // the hint given, else the first language the engine reported (pinned
    // before this call), else nullopt.
    virtual void update(StreamUpdate update, bool final, const std::optional<std::string>& language) = 0;
};

struct StreamRequest {
    JobSender<SpeechEngine> stt_jobs;
    StreamPlace place;             // this user's place in line
    Receiver<AudioChunk> chunks;   // closes when the audio ends
    std::uint32_t sample_rate = 0;  // of the chunks
    std::optional<std::string> language;  // the spoken language, when known
    // The audio a step carries at least. A dictation's are short, so that
    // little is left to recognise once the keys are up.
    std::chrono::milliseconds step{1000};
};

// Waits for the place's turn, resets the stream, then sends every `step` or
// more of audio through resample_to_16k as one step; once the chunks end, a
// remainder over a tenth of a second as one more step, then the final stop.
// The turn ends when this returns. A failed step ends it at once (no final
// stop; the next user's reset closes the stream) and drops the chunks.
Status stream_audio(StreamRequest request, StreamListener& listener);

}  // namespace quorvel
