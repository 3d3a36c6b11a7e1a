// Speech to words with pocketsphinx: the utterances found by the segmenter are
// decoded one by one, each from a cepstral mean that depends on nothing heard
// before it (complete audio) or before its stream (live audio).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_file.hpp"
#include "voice_activity.hpp"

struct ps_decoder_s;
struct fe_s;

namespace needle {

// A failure of the recogniser itself; what() is the text for the user.
class RecognizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TimedWord {
  std::string text;  // as in the dictionary, lower case
  double start = 0;  // seconds from the start of the stream
  double end = 0;
};

struct Utterance {
  std::vector<TimedWord> words;
  bool ended_by_pause = false;  // else cut at the length limit, or by the end of the audio
};

// One pocketsphinx decoder set up from a model configuration.
class Decoder {
 public:
  explicit Decoder(const ModelConfig& config);  // throws RecognizerError
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Sets the cepstral mean the next utterance is heard with: the mean of
  // `audio`'s frames, drawn toward the mean of typical speech as if that
  // were one more second of frames. With no audio it is that typical mean.
  void set_mean(std::span<const std::int16_t> audio);
  void begin();
  void feed(std::span<const std::int16_t> samples);
  // Feeds the frames of the audio that the last set_mean measured.
  void feed_measured();
  std::vector<std::string> hypothesis();
  // Ends the utterance; word times count from `start_sample`.
  std::vector<TimedWord> end(std::uint64_t start_sample);
  bool open() const { return open_; }

 private:
  ps_decoder_s* ps_ = nullptr;
  fe_s* fe_ = nullptr;  // measures the mean, apart from the decoder's own front end
  std::vector<float> typical_mean_;
  std::vector<float> cepstra_;  // the measured frames, one after another
  std::size_t cepstra_frames_ = 0;
  int samples_per_frame_ = 160;
  bool open_ = false;
};

class Recognizer : private Segmenter::Sink {
 public:
  // Complete audio is decoded an utterance at a time once it has ended, from
  // the utterance's own mean. Live audio is decoded while it is spoken: a
  // stream starts from the mean of typical speech and adapts as it goes.
  enum class Audio { complete, live };

  Recognizer(const ModelConfig& config, Audio kind);

  // Feeds samples; returns the utterances that ended in them.
  std::vector<Utterance> feed(std::span<const float> samples);
  // The tentative words of the utterance being spoken (live audio only).
  std::vector<std::string> hypothesis();
  // Ends the audio: returns the open utterance, if any, and starts over at time 0.
  std::vector<Utterance> finish();
  // Starts over at time 0, dropping whatever was open.
  void reset();

 private:
  void begin(std::uint64_t start_sample) override;
  void audio(std::span<const std::int16_t> samples) override;
  void end(bool by_pause) override;

  Decoder decoder_;
  Audio kind_;
  bool stream_started_ = false;
  Segmenter segmenter_;
  std::uint64_t start_sample_ = 0;
  std::vector<std::int16_t> pcm_;
  std::vector<std::int16_t> utterance_;  // complete audio: the open utterance's samples
  std::vector<Utterance> done_;
};

// Converts float samples to 16-bit PCM, clipping; NaN becomes 0.
void to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out);

}  // namespace needle
