// Speech to words with pocketsphinx: the utterances found by the segmenter are
// decoded one by one as they are heard, each from a cepstral mean of its own
// frames that depends on nothing heard before it.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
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

// One pocketsphinx decoder set up from a model configuration. It hears
// cepstra, each utterance with the cepstral mean it is given.
class Decoder {
 public:
  explicit Decoder(const ModelConfig& config);  // throws RecognizerError
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Values in a frame of cepstra.
  std::size_t dims() const { return typical_mean_.size(); }
  // The mean of typical speech for this model's front end.
  const std::vector<float>& typical_mean() const { return typical_mean_; }
  // The level of typical speech (see CepstralMean::level), or NaN where unknown.
  float typical_level() const { return typical_level_; }

  void begin();
  // Decodes frames (dims() values each, one after another) from `mean`,
  // which it subtracts from them where they stand.
  void decode(std::span<float> frames, std::span<const float> mean);
  std::vector<std::string> hypothesis();
  // Ends the utterance; word times count from `start_sample`.
  std::vector<TimedWord> end(std::uint64_t start_sample);
  bool open() const { return open_; }
  // How much the search keeps a frame (a value below 1: no bound).
  struct SearchBounds {
    int models, word_ends;
  };
  SearchBounds search_bounds() const;

 private:
  friend class FrontEnd;
  ps_decoder_s* ps_ = nullptr;
  std::vector<float> typical_mean_;
  float typical_level_ = 0;
  int samples_per_frame_ = 160;
  bool open_ = false;
};

// The decoder's front end, apart from it: turns an utterance's samples into
// cepstra, without a microphone's offset. Each utterance starts with no noise
// learnt and the same dither.
class FrontEnd {
 public:
  explicit FrontEnd(const Decoder& decoder);  // throws RecognizerError
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  void begin();
  // Appends the frames that `samples` complete to `cepstra`.
  void add(std::span<const std::int16_t> samples, std::vector<float>& cepstra);
  // Appends the last, partial frame.
  void end(std::vector<float>& cepstra);

 private:
  // The DC blocker's pole: y[n] = x[n] - x[n-1] + kOffsetPole * y[n-1].
  static constexpr double kOffsetPole = 0.995;

  fe_s* fe_ = nullptr;
  std::size_t dims_ = 0;
  bool offset_started_ = false;
  double previous_ = 0, filtered_ = 0;  // the DC blocker's last input and output
  std::mt19937 dither_;
  std::vector<std::int16_t> dithered_;
  std::vector<float*> rows_;
};

// The cepstral mean of an utterance's frames (those with energy), drawn
// toward the mean of typical speech as if that were one more second of
// frames, with the typical mean's level (c0) moved to the frames' own.
class CepstralMean {
 public:
  CepstralMean(std::vector<float> typical, float typical_level);
  void clear();
  // `speech` holds the segmenter's verdict on each frame: only speech tells
  // how loud the speaker is.
  void add(std::span<const float> frames, std::span<const std::uint8_t> speech);
  std::size_t frames() const { return frames_; }
  std::vector<float> value() const;
  // How loud the speech is: a high percentile of the speech frames' c0.
  float level() const;

 private:
  std::vector<float> typical_;
  float typical_level_;
  std::vector<float> levels_;  // c0 of the speech frames
  std::size_t frames_ = 0;
  std::vector<double> sum_;
  double frames_with_energy_ = 0;
};

// What a recogniser has decoded, counted since it was made.
struct DecodingCount {
  std::uint64_t frames = 0;         // frames the decoder has heard
  std::uint64_t pieces = 0;         // pieces it has ended, each searched again whole
  std::uint64_t frames_again = 0;   // the frames of those pieces
};

class Recognizer : private Segmenter::Sink {
 public:
  // Complete audio (a file) and live audio (a stream) are decoded alike, once,
  // as they are heard: the same audio gives the same words either way. Live
  // audio also has the tentative words of the utterance being spoken.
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

  const DecodingCount& decoded() const { return count_; }

  // An utterance is decoded in blocks of this many frames as they come, each
  // from the mean of the utterance's frames up to the block's end.
  static constexpr std::size_t kBlockFrames = 10;
  // The decoder searches each piece of an utterance again once it has ended
  // (pocketsphinx's flat-lexicon pass). A long utterance is decoded in pieces,
  // so that ending it costs little: a pause of kGapFrames ends a piece of at
  // least kPieceFrames in its middle.
  static constexpr std::size_t kGapFrames = 20;
  static constexpr std::size_t kPieceFrames = 200;
  // Speech without such a pause is cut all the same once a piece is
  // kMaxPieceFrames long, in a gap between two words: the words after the gap
  // are decoded again in the next piece, and so are those that end in the
  // piece's last kSettleFrames.
  static constexpr std::size_t kMaxPieceFrames = 400;
  static constexpr std::size_t kSettleFrames = 50;
  // No piece is decoded shorter than this, the shortest utterance the
  // segmenter makes.
  static constexpr std::size_t kMinPieceFrames = 30;

 private:
  void begin(std::uint64_t start_sample) override;
  void audio(std::span<const std::int16_t> samples, std::span<const std::uint8_t> speech) override;
  void end(bool by_pause) override;
  // Decodes the frames before `last` whose mean is known; with `now`, all of
  // them, from the mean of what has been heard.
  void decode_until(std::size_t last, bool now);
  // Ends the piece being decoded; its words join the utterance's.
  void end_piece();
  // Ends a piece too long to wait for a pause; see kMaxPieceFrames.
  void split_piece();
  // The frame of the open utterance at which a word's time falls.
  std::size_t frame_at(double seconds) const;

  Decoder decoder_;
  FrontEnd front_end_;
  Audio kind_;
  CepstralMean mean_;
  Segmenter segmenter_;
  std::uint64_t start_sample_ = 0;
  std::vector<std::int16_t> pcm_;
  std::vector<float> cepstra_;   // the open utterance's frames
  std::vector<std::uint8_t> speech_;  // the segmenter's verdict on each of them
  std::size_t decoded_ = 0;      // frames of cepstra_ the decoder has heard
  std::size_t piece_from_ = 0;   // the first frame of the piece being decoded
  bool piece_has_speech_ = false;
  std::size_t verdicts_ = 0;     // frames of the open utterance the segmenter has judged
  std::size_t quiet_run_ = 0;    // of them, the last ones not speech
  std::vector<TimedWord> words_;  // the words of the open utterance's ended pieces
  std::vector<float> scratch_;   // what the decoder hears: frames less their mean
  std::vector<Utterance> done_;
  DecodingCount count_;
};

// Where a piece of an utterance that has found no pause ends (see
// Recognizer::kMaxPieceFrames): it keeps its first `kept` words, and the next
// piece starts at frame `cut`.
struct WordFrames {
  std::size_t start, end;  // frames of the utterance; `end` is the frame after the word
};
struct PieceSplit {
  std::size_t kept, cut;
};
PieceSplit split_point(std::span<const WordFrames> words, std::size_t piece_from, std::size_t decoded);

// Converts float samples to 16-bit PCM, clipping; NaN becomes 0.
void to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out);

}  // namespace needle
