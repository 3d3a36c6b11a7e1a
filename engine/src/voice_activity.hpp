// Finding where speech starts and ends in a stream of 16 kHz samples.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace needle {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 160;  // 10 ms

// Tells speech from background one 10 ms frame at a time. A frame is speech
// when its energy stands well above the noise floor (the quietest frame of the
// last three seconds) and above an absolute floor, so digital silence and a
// steady hum never count as speech.
class SpeechDetector {
 public:
  bool is_speech(std::span<const std::int16_t, kFrameSamples> frame);

  static constexpr float kMarginDb = 10.0f;
  static constexpr float kAbsoluteFloorDb = -55.0f;  // dB relative to full scale
  static constexpr std::uint64_t kWindowFrames = 300;

 private:
  std::deque<std::pair<std::uint64_t, float>> minima_;  // (frame index, energy), rising
  std::uint64_t index_ = 0;
};

// Cuts a stream into utterances: a run of speech frames opens one, with a
// quarter second of the audio before it (all of it while the stream is less
// than a second old); a pause of 0.6 s ends it (the pause is part of it);
// 30 s of speech without a pause are cut. The sink sees the
// utterance's first sample position, its audio in order with each whole
// frame's verdict (1: speech), and its end.
class Segmenter {
 public:
  struct Sink {
    virtual void begin(std::uint64_t start_sample) = 0;
    // `speech` has one verdict per whole frame of `samples`; the last, partial
    // frame of a stream has none.
    virtual void audio(std::span<const std::int16_t> samples, std::span<const std::uint8_t> speech) = 0;
    virtual void end(bool by_pause) = 0;

   protected:
    ~Sink() = default;
  };

  static constexpr int kOnsetFrames = 6;
  static constexpr int kLeadFrames = 25;
  static constexpr std::uint64_t kLearningFrames = 100;
  static constexpr int kPauseFrames = 60;
  static constexpr std::uint64_t kMaxUtteranceFrames = 3000;

  void push(std::span<const std::int16_t> samples, Sink& sink);
  // Ends an open utterance (with the samples short of a whole frame) and
  // starts over at position 0.
  void finish(Sink& sink);
  bool in_utterance() const { return active_; }

 private:
  void start_utterance(Sink& sink);
  void flush(Sink& sink);

  SpeechDetector detector_;
  std::vector<std::int16_t> partial_frame_;
  std::deque<std::int16_t> lead_;  // recent audio while no utterance is open
  std::deque<std::uint8_t> lead_speech_;  // its frames' verdicts
  std::vector<std::int16_t> batch_;  // utterance audio not yet handed to the sink
  std::vector<std::uint8_t> batch_speech_;
  std::uint64_t position_ = 0;       // samples consumed as whole frames
  bool active_ = false;
  int speech_run_ = 0;
  int pause_run_ = 0;
  std::uint64_t utterance_frames_ = 0;
};

}  // namespace needle
