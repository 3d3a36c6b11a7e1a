#include "recognizer.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/jsgf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>
#include <type_traits>

namespace needle {
namespace {

// pocketsphinx reports through a process-wide logger. Its chatter is dropped;
// the last warning or error is kept to explain a failure.
thread_local std::string last_sphinx_message;

extern "C" void capture_sphinx_log(void*, err_lvl_t level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (level < ERR_WARN) return;
  std::string_view message(text);
  // Drop the 'ERROR: "file.c", line 12: ' prefix.
  if (auto line = message.find(", line "); line != std::string_view::npos)
    if (auto colon = message.find(": ", line); colon != std::string_view::npos)
      message.remove_prefix(colon + 2);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.remove_suffix(1);
  if (!message.empty()) last_sphinx_message.assign(message);
}

void install_log_capture() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);  // also silences the settings dump
    err_set_callback(capture_sphinx_log, nullptr);
  });
}

std::string sphinx_says() {
  std::string text = last_sphinx_message.empty() ? "no details given" : last_sphinx_message;
  last_sphinx_message.clear();
  return text;
}

void check_exists(const std::string& path, const char* what, bool folder) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  bool ok = folder ? std::filesystem::is_directory(status) : std::filesystem::is_regular_file(status);
  if (!ok)
    throw RecognizerError(std::string("the ") + what + " '" + path + "' is not " +
                          (folder ? "a folder" : "a file"));
}

static_assert(std::is_same_v<mfcc_t, float>, "the measured frames are kept as floats");

// Debian's en-us model starts its features' mean at its -cmninit, which is far
// from the mean of speech as it comes in, so that the first utterance heard
// is mostly wrong. With that front end the mean is drawn instead toward the
// mean of espeak-ng's English voices: the ten phrases of the tests' grammar
// and four more sentences, each in en-us, en-gb, en-us+f4 and en-us+m2 at
// 150-185 words a minute, 16 kHz, as espeak-ng writes them (peaks about 2.5 dB
// below full scale); each recording's frames with c0 >= 0 averaged, then the
// recordings. Their level (see CepstralMean::level) was measured on the same
// voices: those recordings and sixteen more sentences, averaged. None of
// needle_first_use's sentences is among them.
constexpr std::array<float, 13> kEnUsInitialMean = {41.00f, -5.29f, -0.12f, 5.09f,  2.48f,
                                                    -4.07f, -1.37f, -1.78f, -5.08f, -2.05f,
                                                    -6.45f, -1.42f, 1.17f};
constexpr std::array<float, 13> kEnUsSpeechMean = {55.77f, 3.23f,  -1.69f, 25.03f, -19.14f,
                                                   0.02f,  -1.70f, -16.10f, -2.42f, -9.02f,
                                                   7.96f,  -1.43f, -6.00f};
constexpr float kEnUsSpeechLevel = 72.4f;
// The level: this fraction of the frames have a lower c0.
constexpr double kLevelPercentile = 0.9;
// The speaker's level is taken from at least this many speech frames; until
// then it is the typical level.
constexpr std::size_t kLevelSpeechFrames = 10;
// The typical mean counts as this many frames (one second) beside the audio's own.
constexpr double kTypicalMeanFrames = 100;
// The search's bounds: the models it keeps active in a frame, and the words
// that may end in one.
constexpr const char* kMaxModelsPerFrame = "5000";
constexpr const char* kMaxWordEndsPerFrame = "10";
// Every utterance dithers with the same noise, whatever was heard before.
constexpr std::uint32_t kDitherSeed = 1;

bool en_us_front_end(const cmn_t& cmn) {
  return std::size_t(cmn.veclen) == kEnUsInitialMean.size() &&
         std::equal(cmn.cmn_mean, cmn.cmn_mean + cmn.veclen, kEnUsInitialMean.begin(),
                    [](float a, float b) { return std::abs(a - b) < 0.005f; });
}

bool is_filler(std::string_view word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+' ||
         word.front() == '(';
}

// "read(2)" is the second pronunciation of "read".
std::string_view base_word(std::string_view word) {
  if (auto paren = word.find('('); paren != std::string_view::npos && paren > 0)
    word = word.substr(0, paren);
  return word;
}

}  // namespace

void to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out) {
  out.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    float v = in[i] * 32767.0f;
    if (!(v > -32768.0f)) v = std::isnan(v) ? 0.0f : -32768.0f;
    if (v > 32767.0f) v = 32767.0f;
    out[i] = std::int16_t(std::lrint(v));
  }
}

Decoder::Decoder(const ModelConfig& config) {
  install_log_capture();
  last_sphinx_message.clear();
  check_exists(config.acoustic_model, "acoustic model folder", true);
  check_exists(config.acoustic_model + "/mdef", "acoustic model definition", false);
  check_exists(config.dictionary, "dictionary", false);
  if (config.search == SearchKind::language_model)
    check_exists(config.search_value, "language model", false);
  if (config.search == SearchKind::grammar_file)
    check_exists(config.search_value, "grammar file", false);

  // The segmenter finds the speech. The front end's dither draws on a random
  // generator the whole process shares; the engine's FrontEnd dithers on its
  // own, and takes a microphone's offset away before. Speech the model fits
  // badly (in noise, with other voices behind it) keeps the search wide open:
  // a frame's models and word ends are bounded, so that it costs about what
  // clean speech does.
  cmd_ln_t* args = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", config.acoustic_model.c_str(),
                               "-dict", config.dictionary.c_str(), "-samprate", "16000",
                               "-remove_silence", "no", "-dither", "no", "-maxhmmpf", kMaxModelsPerFrame,
                               "-maxwpf", kMaxWordEndsPerFrame, nullptr);
  if (!args) throw RecognizerError("the recogniser's settings were refused: " + sphinx_says());
  ps_ = ps_init(args);
  samples_per_frame_ = kSampleRate / std::max(1, int(cmd_ln_int32_r(args, "-frate")));
  cmd_ln_free_r(args);
  if (!ps_) throw RecognizerError("the recogniser could not start: " + sphinx_says());

  int rc = -1;
  switch (config.search) {
    case SearchKind::language_model:
      rc = ps_set_lm_file(ps_, "main", config.search_value.c_str());
      break;
    case SearchKind::grammar_file:
    case SearchKind::grammar_text: {
      // Built here rather than by ps_set_jsgf_*, which keep the parsed grammar forever.
      float lw = float(cmd_ln_float32_r(ps_get_config(ps_), "-lw"));
      fsg_model_t* fsg =
          config.search == SearchKind::grammar_file
              ? jsgf_read_file(config.search_value.c_str(), ps_get_logmath(ps_), lw)
              : jsgf_read_string(config.search_value.c_str(), ps_get_logmath(ps_), lw);
      if (fsg) {
        rc = ps_set_fsg(ps_, "main", fsg);
        fsg_model_free(fsg);
      }
      break;
    }
  }
  const cmn_t* cmn = ps_get_feat(ps_)->cmn_struct;
  if (rc < 0 || ps_set_search(ps_, "main") < 0 || !cmn) {
    std::string reason = !cmn ? "the recogniser's features have no cepstral mean"
                              : (config.search == SearchKind::language_model
                                     ? "the language model could not be loaded: "
                                     : "the grammar could not be compiled: ") +
                                    sphinx_says();
    ps_free(ps_);
    throw RecognizerError(reason);
  }
  if (en_us_front_end(*cmn)) {
    typical_mean_.assign(kEnUsSpeechMean.begin(), kEnUsSpeechMean.end());
    typical_level_ = kEnUsSpeechLevel;
  } else {
    typical_mean_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    typical_level_ = std::nanf("");
  }
}

Decoder::~Decoder() {
  // An utterance still open holds lists that only its end releases.
  if (open_) ps_end_utt(ps_);
  ps_free(ps_);
}

void Decoder::begin() {
  // A new stream for every utterance numbers its frames from 0.
  if (ps_start_stream(ps_) < 0 || ps_start_utt(ps_) < 0)
    throw RecognizerError("the recogniser could not start an utterance: " + sphinx_says());
  open_ = true;
}

void Decoder::decode(std::span<float> frames, std::span<const float> mean) {
  const std::size_t dims = typical_mean_.size();
  // The decoder subtracts its live mean from what it hears and moves that mean
  // once it has counted enough frames; a count of one, reset before every
  // block, keeps it where it is set.
  constexpr std::size_t kBlockFrames = 256;
  cmn_t* cmn = ps_get_feat(ps_)->cmn_struct;
  std::vector<mfcc_t*> rows;
  for (std::size_t first = 0; first * dims < frames.size(); first += kBlockFrames) {
    std::size_t count = std::min(kBlockFrames, frames.size() / dims - first);
    for (std::size_t j = 0; j < dims; ++j) {
      cmn->cmn_mean[j] = mean[j];
      cmn->sum[j] = mean[j];
    }
    cmn->nframe = 1;
    rows.resize(count);
    for (std::size_t f = 0; f < count; ++f) rows[f] = &frames[(first + f) * dims];
    if (ps_process_cep(ps_, rows.data(), int(count), FALSE, FALSE) < 0)
      throw RecognizerError("the recogniser failed on the audio: " + sphinx_says());
  }
}

std::vector<std::string> Decoder::hypothesis() {
  std::vector<std::string> words;
  const char* hyp = open_ ? ps_get_hyp(ps_, nullptr) : nullptr;
  std::string_view rest = hyp ? hyp : "";
  while (!rest.empty()) {
    auto space = rest.find(' ');
    auto word = base_word(rest.substr(0, space));
    if (!is_filler(word)) words.emplace_back(word);
    rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
  }
  return words;
}

std::vector<TimedWord> Decoder::end(std::uint64_t start_sample) {
  open_ = false;
  if (ps_end_utt(ps_) < 0) throw RecognizerError("the recogniser could not end an utterance: " + sphinx_says());
  std::vector<TimedWord> words;
  for (ps_seg_t* seg = ps_seg_iter(ps_); seg; seg = ps_seg_next(seg)) {
    const char* raw = ps_seg_word(seg);
    auto word = base_word(raw ? raw : "");
    if (is_filler(word)) continue;
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    auto seconds = [&](int frame) {
      return double(start_sample + std::uint64_t(std::max(frame, 0)) * samples_per_frame_) / kSampleRate;
    };
    words.push_back({std::string(word), seconds(first), seconds(last + 1)});
  }
  return words;
}

Decoder::SearchBounds Decoder::search_bounds() const {
  cmd_ln_t* config = ps_get_config(ps_);
  return {int(cmd_ln_int32_r(config, "-maxhmmpf")), int(cmd_ln_int32_r(config, "-maxwpf"))};
}

FrontEnd::FrontEnd(const Decoder& decoder) : dims_(decoder.dims()) {
  fe_ = fe_init_auto_r(ps_get_config(decoder.ps_));
  if (!fe_ || fe_get_output_size(fe_) != int(dims_)) {
    if (fe_) fe_free(fe_);
    throw RecognizerError("the recogniser's front end could not start: " + sphinx_says());
  }
}

FrontEnd::~FrontEnd() { fe_free(fe_); }

void FrontEnd::begin() {
  dither_.seed(kDitherSeed);
  offset_started_ = false;
  fe_start_stream(fe_);  // forgets the noise it learnt from earlier audio
  if (fe_start_utt(fe_) < 0) throw RecognizerError("the recogniser's front end could not start an utterance: " + sphinx_says());
}

namespace {

RecognizerError front_end_failed() {
  return RecognizerError("the recogniser's front end failed on the audio: " + sphinx_says());
}

}  // namespace

void FrontEnd::add(std::span<const std::int16_t> samples, std::vector<float>& cepstra) {
  // A microphone's offset is taken away by a high-pass filter (a DC blocker,
  // its corner near 13 Hz, far below the lowest filter of the features). It
  // starts from the utterance's first sample, so that an offset is no step
  // at the start, which the front end's noise tracking would take for sound
  // for half a second. In doubles, which hold the 16-bit samples and their
  // differences exactly: audio on an offset of whole steps gives the same
  // samples as without it.
  dithered_.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i];
    if (!offset_started_) {
      offset_started_ = true;
      previous_ = x;
      filtered_ = 0;
    }
    filtered_ = x - previous_ + kOffsetPole * filtered_;
    previous_ = x;
    dithered_[i] = std::int16_t(std::lrint(std::clamp(filtered_, -32768.0, 32767.0)));
  }
  // The least bit is raised in a quarter of the samples, so that digital
  // silence still has some energy.
  for (std::int16_t& s : dithered_)
    if ((dither_() >> 1) % 4 == 0 && s < INT16_MAX) ++s;
  const std::int16_t* next = dithered_.data();
  std::size_t left = dithered_.size();
  int32 most = 0;
  if (fe_process_frames(fe_, &next, &left, nullptr, &most, nullptr) < 0) throw front_end_failed();
  std::size_t first = cepstra.size();
  cepstra.resize(first + (std::size_t(most) + 1) * dims_);
  rows_.resize(std::size_t(most) + 1);
  for (std::size_t f = 0; f < rows_.size(); ++f) rows_[f] = &cepstra[first + f * dims_];
  int32 count = most + 1;
  if (fe_process_frames(fe_, &next, &left, rows_.data(), &count, nullptr) < 0) throw front_end_failed();
  cepstra.resize(first + std::size_t(count) * dims_);
}

void FrontEnd::end(std::vector<float>& cepstra) {
  std::size_t first = cepstra.size();
  cepstra.resize(first + dims_);
  int32 count = 0;
  if (fe_end_utt(fe_, &cepstra[first], &count) < 0) throw front_end_failed();
  cepstra.resize(first + std::size_t(count) * dims_);
}

CepstralMean::CepstralMean(std::vector<float> typical, float typical_level)
    : typical_(std::move(typical)), typical_level_(typical_level), sum_(typical_.size()) {}

void CepstralMean::clear() {
  std::fill(sum_.begin(), sum_.end(), 0.0);
  frames_with_energy_ = 0;
  frames_ = 0;
  levels_.clear();
}

void CepstralMean::add(std::span<const float> frames, std::span<const std::uint8_t> speech) {
  const std::size_t dims = typical_.size();
  for (std::size_t at = 0; at + dims <= frames.size(); at += dims) {
    const std::size_t frame = at / dims;
    if (frame < speech.size() && speech[frame]) levels_.push_back(frames[at]);
    ++frames_;
    // As the decoder's own live mean does, frames without energy are left out.
    if (frames[at] < 0) continue;
    for (std::size_t j = 0; j < dims; ++j) sum_[j] += frames[at + j];
    ++frames_with_energy_;
  }
}

float CepstralMean::level() const {
  // A few frames tell little: the segmenter's first verdicts, made before it
  // knows the noise floor, may call a quiet frame speech.
  if (levels_.size() < kLevelSpeechFrames) return typical_level_;
  std::vector<float> sorted(levels_.begin(), levels_.end());
  auto at = sorted.begin() + std::ptrdiff_t(double(sorted.size() - 1) * kLevelPercentile);
  std::nth_element(sorted.begin(), at, sorted.end());
  return *at;
}

std::vector<float> CepstralMean::value() const {
  // Louder or quieter audio moves c0 alone: the typical mean is moved with it.
  std::vector<float> prior = typical_;
  if (!std::isnan(typical_level_)) prior[0] += level() - typical_level_;
  std::vector<float> mean(typical_.size());
  for (std::size_t j = 0; j < mean.size(); ++j)
    mean[j] = float((sum_[j] + kTypicalMeanFrames * prior[j]) / (frames_with_energy_ + kTypicalMeanFrames));
  return mean;
}

Recognizer::Recognizer(const ModelConfig& config, Audio kind)
    : decoder_(config), front_end_(decoder_), kind_(kind), mean_(decoder_.typical_mean(), decoder_.typical_level()) {}

std::vector<Utterance> Recognizer::feed(std::span<const float> samples) {
  to_pcm16(samples, pcm_);
  segmenter_.push(pcm_, *this);
  return std::exchange(done_, {});
}

std::vector<std::string> Recognizer::hypothesis() {
  if (kind_ == Audio::complete || !segmenter_.in_utterance()) return {};
  std::vector<std::string> words;
  for (const auto& w : words_) words.push_back(w.text);
  for (auto& w : decoder_.hypothesis()) words.push_back(std::move(w));
  return words;
}

std::vector<Utterance> Recognizer::finish() {
  segmenter_.finish(*this);
  return std::exchange(done_, {});
}

void Recognizer::reset() {
  segmenter_ = Segmenter();
  mean_.clear();
  cepstra_.clear();
  speech_.clear();
  words_.clear();
  decoded_ = 0;
  if (decoder_.open()) decoder_.end(0);
  done_.clear();
}

void Recognizer::begin(std::uint64_t start_sample) {
  start_sample_ = start_sample;
  front_end_.begin();
  cepstra_.clear();
  speech_.clear();
  mean_.clear();
  words_.clear();
  decoded_ = piece_from_ = verdicts_ = quiet_run_ = 0;
  piece_has_speech_ = true;
}

void Recognizer::audio(std::span<const std::int16_t> samples, std::span<const std::uint8_t> speech) {
  // Frame by frame, so that what is decoded when does not depend on how the
  // audio was cut into calls.
  for (std::uint8_t is_speech : speech) {
    front_end_.add(samples.first(kFrameSamples), cepstra_);
    samples = samples.subspan(kFrameSamples);
    ++verdicts_;
    speech_.push_back(is_speech);
    quiet_run_ = is_speech ? 0 : quiet_run_ + 1;
    if (is_speech) piece_has_speech_ = true;
    if (quiet_run_ == kGapFrames && verdicts_ - kGapFrames / 2 >= piece_from_ + kPieceFrames) {
      decode_until(verdicts_ - kGapFrames / 2, true);
      end_piece();
    }
    decode_until(cepstra_.size() / decoder_.dims(), false);
    if (decoder_.open() && decoded_ - piece_from_ >= kMaxPieceFrames) split_piece();
  }
  if (!samples.empty()) front_end_.add(samples, cepstra_);
}

void Recognizer::decode_until(std::size_t last, bool now) {
  const std::size_t dims = decoder_.dims();
  const std::size_t heard = cepstra_.size() / dims;
  last = std::min(last, heard);
  // A piece that is all pause so far waits for speech.
  if (!piece_has_speech_) return;
  while (decoded_ < last) {
    // The block's mean hears the utterance's frames up to the block's end:
    // what a stream has heard then, and what a file has then too.
    std::size_t until = decoded_ + kBlockFrames;
    if (until > heard) {
      if (!now) return;
      until = heard;
    }
    if (const std::size_t from = mean_.frames(); from < until) {
      const std::size_t verdicts = speech_.size();
      mean_.add(std::span<const float>(cepstra_).subspan(from * dims, (until - from) * dims),
                std::span<const std::uint8_t>(speech_).subspan(std::min(from, verdicts), std::min(until, verdicts) - std::min(from, verdicts)));
    }
    std::size_t end = std::min(last, decoded_ + kBlockFrames);
    if (!decoder_.open()) decoder_.begin();
    scratch_.assign(cepstra_.begin() + std::ptrdiff_t(decoded_ * dims), cepstra_.begin() + std::ptrdiff_t(end * dims));
    decoder_.decode(scratch_, mean_.value());
    count_.frames += end - decoded_;
    decoded_ = end;
  }
}

void Recognizer::end_piece() {
  std::size_t padding = 0;
  if (decoder_.open() && decoded_ - piece_from_ < kMinPieceFrames) {
    // pocketsphinx can fail an assertion (and abort) on the lattice of a few
    // frames: a short piece is made longer with its quietest frame, as if the
    // audio went on in silence.
    const std::size_t dims = decoder_.dims();
    std::size_t quietest = piece_from_;
    for (std::size_t f = piece_from_; f < decoded_; ++f)
      if (cepstra_[f * dims] < cepstra_[quietest * dims]) quietest = f;
    padding = kMinPieceFrames - (decoded_ - piece_from_);
    scratch_.clear();
    for (std::size_t f = 0; f < padding; ++f)
      scratch_.insert(scratch_.end(), cepstra_.begin() + std::ptrdiff_t(quietest * dims),
                      cepstra_.begin() + std::ptrdiff_t((quietest + 1) * dims));
    decoder_.decode(scratch_, mean_.value());
    count_.frames += padding;
  }
  if (decoder_.open()) {
    auto words = decoder_.end(start_sample_ + std::uint64_t(piece_from_) * kFrameSamples);
    ++count_.pieces;
    count_.frames_again += decoded_ - piece_from_ + padding;
    words_.insert(words_.end(), words.begin(), words.end());
  }
  piece_from_ = decoded_;
  piece_has_speech_ = false;
}

std::size_t Recognizer::frame_at(double seconds) const {
  const double sample = seconds * kSampleRate - double(start_sample_);
  return sample > 0 ? std::size_t(std::llround(sample)) / kFrameSamples : 0;
}

PieceSplit split_point(std::span<const WordFrames> words, std::size_t piece_from, std::size_t decoded) {
  // The words at a piece's end are decoded as if the speech ended there: those
  // that end in its last frames are heard again with what follows them. The
  // piece ends in the widest gap between words in its last two seconds, where
  // one phrase ends and the next begins; the next piece starts in that gap.
  const std::size_t settled = decoded - std::min(decoded, Recognizer::kSettleFrames);
  PieceSplit split{0, 0};
  std::size_t widest = 0;
  for (std::size_t i = 0; i < words.size() && words[i].end <= settled; ++i) {
    if (words[i].end + Recognizer::kPieceFrames < decoded) continue;
    const std::size_t next = i + 1 < words.size() ? words[i + 1].start : decoded;
    const std::size_t gap = next > words[i].end ? next - words[i].end : 0;
    if (split.kept == 0 || gap >= widest) {
      widest = gap;
      split = {i + 1, words[i].end + std::min(gap / 2, Recognizer::kGapFrames / 2)};
    }
  }
  if (split.kept == 0) {
    // No word ends there: the piece ends before the first word that goes on
    // past it, or, where one word would take the whole piece (speech has no
    // such words), just before its last frames.
    while (split.kept < words.size() && words[split.kept].end <= settled) ++split.kept;
    split.cut = split.kept < words.size() ? words[split.kept].start : settled;
    if (split.cut <= piece_from || split.cut > settled) split.cut = settled;
  }
  return split;
}

void Recognizer::split_piece() {
  auto words = decoder_.end(start_sample_ + std::uint64_t(piece_from_) * kFrameSamples);
  ++count_.pieces;
  count_.frames_again += decoded_ - piece_from_;
  std::vector<WordFrames> frames;
  for (const auto& w : words) frames.push_back({frame_at(w.start), frame_at(w.end)});
  const PieceSplit split = split_point(frames, piece_from_, decoded_);
  words_.insert(words_.end(), words.begin(), words.begin() + std::ptrdiff_t(split.kept));
  piece_from_ = decoded_ = split.cut;
  piece_has_speech_ = true;
}

void Recognizer::end(bool by_pause) {
  front_end_.end(cepstra_);
  decode_until(cepstra_.size() / decoder_.dims(), true);
  end_piece();
  Utterance utterance{std::exchange(words_, {}), by_pause};
  cepstra_.clear();
  speech_.clear();
  decoded_ = 0;
  if (!utterance.words.empty()) done_.push_back(std::move(utterance));
}

}  // namespace needle
