#include "recognizer.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/genrand.h>
#include <sphinxbase/jsgf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace needle {
namespace {

// pocketsphinx reports through a process-wide logger. Its chatter is dropped;
// the last warning or error is kept to explain a failure.
thread_local std::string last_sphinx_message;

extern "C" void capture_sphinx_log(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_WARN) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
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
// is mostly wrong. With that front end the mean starts instead from the mean
// of espeak-ng's English voices: the ten phrases of the tests' grammar and
// four more sentences, each in en-us, en-gb, en-us+f4 and en-us+m2 at 150-185
// words a minute, 16 kHz; each recording's frames with c0 >= 0 averaged, then
// the recordings. None of needle_first_use's sentences is among them.
constexpr std::array<float, 13> kEnUsInitialMean = {41.00f, -5.29f, -0.12f, 5.09f,  2.48f,
                                                    -4.07f, -1.37f, -1.78f, -5.08f, -2.05f,
                                                    -6.45f, -1.42f, 1.17f};
constexpr std::array<float, 13> kEnUsSpeechMean = {55.77f, 3.23f,  -1.69f, 25.03f, -19.14f,
                                                   0.02f,  -1.70f, -16.10f, -2.42f, -9.02f,
                                                   7.96f,  -1.43f, -6.00f};
// The typical mean counts as this many frames (one second) beside the audio's own.
constexpr double kTypicalMeanFrames = 100;
// Every utterance dithers with the same noise, whatever was heard before.
constexpr std::uint32_t kDitherSeed = 1;

std::vector<float> typical_speech_mean(const cmn_t& cmn) {
  std::vector<float> model_mean(cmn.cmn_mean, cmn.cmn_mean + cmn.veclen);
  bool en_us_front_end =
      model_mean.size() == kEnUsInitialMean.size() &&
      std::equal(model_mean.begin(), model_mean.end(), kEnUsInitialMean.begin(),
                 [](float a, float b) { return std::abs(a - b) < 0.005f; });
  if (!en_us_front_end) return model_mean;
  return {kEnUsSpeechMean.begin(), kEnUsSpeechMean.end()};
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

  cmd_ln_t* args = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", config.acoustic_model.c_str(),
                               "-dict", config.dictionary.c_str(), "-samprate", "16000",
                               // The segmenter finds the speech. Dither keeps the noise
                               // estimate sound through digital silence.
                               "-remove_silence", "no", "-dither", "yes", "-seed", "1", nullptr);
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
  if (rc < 0 || ps_set_search(ps_, "main") < 0) {
    ps_free(ps_);
    throw RecognizerError(std::string(config.search == SearchKind::language_model
                                          ? "the language model could not be loaded: "
                                          : "the grammar could not be compiled: ") +
                          sphinx_says());
  }

  const cmn_t* cmn = ps_get_feat(ps_)->cmn_struct;
  fe_ = fe_init_auto_r(ps_get_config(ps_));
  if (!fe_ || !cmn || fe_get_output_size(fe_) != cmn->veclen) {
    if (fe_) fe_free(fe_);
    ps_free(ps_);
    throw RecognizerError("the recogniser's front end could not start: " + sphinx_says());
  }
  typical_mean_ = typical_speech_mean(*cmn);
}

Decoder::~Decoder() {
  // An utterance still open holds lists that only its end releases.
  if (open_) ps_end_utt(ps_);
  fe_free(fe_);
  ps_free(ps_);
}

void Decoder::set_mean(std::span<const std::int16_t> audio) {
  const std::size_t dims = typical_mean_.size();
  std::vector<double> sum(dims);
  for (std::size_t j = 0; j < dims; ++j) sum[j] = double(typical_mean_[j]) * kTypicalMeanFrames;
  double frames = kTypicalMeanFrames;

  cepstra_frames_ = 0;
  if (!audio.empty()) {
    auto failed = [] {
      return RecognizerError("the recogniser's front end failed on the audio: " + sphinx_says());
    };
    genrand_seed(kDitherSeed);
    fe_start_stream(fe_);  // forgets the noise it learnt from earlier audio
    if (fe_start_utt(fe_) < 0) throw failed();
    const std::int16_t* next = audio.data();
    std::size_t left = audio.size();
    int32 most = 0;  // frames the audio makes, less the last part frame
    if (fe_process_frames(fe_, &next, &left, nullptr, &most, nullptr) < 0) throw failed();
    cepstra_.resize((std::size_t(most) + 1) * dims);
    std::vector<mfcc_t*> rows(std::size_t(most) + 1);
    for (std::size_t f = 0; f < rows.size(); ++f) rows[f] = &cepstra_[f * dims];
    int32 count = most;
    if (fe_process_frames(fe_, &next, &left, rows.data(), &count, nullptr) < 0) throw failed();
    int32 last = 0;
    if (fe_end_utt(fe_, rows[std::size_t(count)], &last) < 0) throw failed();
    cepstra_frames_ = std::size_t(count + last);
    // As the decoder's live mean does, frames without energy are left out.
    for (std::size_t f = 0; f < cepstra_frames_; ++f) {
      if (rows[f][0] < 0) continue;
      for (std::size_t j = 0; j < dims; ++j) sum[j] += rows[f][j];
      ++frames;
    }
  }

  // The decoder's live mean weighs what it hears next against these frames.
  cmn_t* cmn = ps_get_feat(ps_)->cmn_struct;
  for (std::size_t j = 0; j < dims; ++j) {
    cmn->cmn_mean[j] = mfcc_t(sum[j] / frames);
    cmn->sum[j] = mfcc_t(sum[j]);
  }
  cmn->nframe = int32(frames);
}

void Decoder::feed_measured() {
  const std::size_t dims = typical_mean_.size();
  std::vector<mfcc_t*> rows(cepstra_frames_);
  for (std::size_t f = 0; f < rows.size(); ++f) rows[f] = &cepstra_[f * dims];
  if (!rows.empty() && ps_process_cep(ps_, rows.data(), int(rows.size()), FALSE, FALSE) < 0)
    throw RecognizerError("the recogniser failed on the audio: " + sphinx_says());
}

void Decoder::begin() {
  genrand_seed(kDitherSeed);
  // A new stream for every utterance numbers its frames from 0.
  if (ps_start_stream(ps_) < 0 || ps_start_utt(ps_) < 0) throw RecognizerError("the recogniser could not start an utterance: " + sphinx_says());
  open_ = true;
}

void Decoder::feed(std::span<const std::int16_t> samples) {
  if (ps_process_raw(ps_, samples.data(), samples.size(), FALSE, FALSE) < 0)
    throw RecognizerError("the recogniser failed on the audio: " + sphinx_says());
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

Recognizer::Recognizer(const ModelConfig& config, Audio kind) : decoder_(config), kind_(kind) {}

std::vector<Utterance> Recognizer::feed(std::span<const float> samples) {
  to_pcm16(samples, pcm_);
  segmenter_.push(pcm_, *this);
  return std::exchange(done_, {});
}

std::vector<std::string> Recognizer::hypothesis() {
  if (kind_ == Audio::complete || !segmenter_.in_utterance()) return {};
  return decoder_.hypothesis();
}

std::vector<Utterance> Recognizer::finish() {
  segmenter_.finish(*this);
  stream_started_ = false;
  return std::exchange(done_, {});
}

void Recognizer::reset() {
  segmenter_ = Segmenter();
  stream_started_ = false;
  utterance_.clear();
  if (decoder_.open()) decoder_.end(0);
  done_.clear();
}

void Recognizer::begin(std::uint64_t start_sample) {
  start_sample_ = start_sample;
  if (kind_ == Audio::complete) {
    utterance_.clear();
    return;
  }
  if (!stream_started_) decoder_.set_mean({});
  stream_started_ = true;
  decoder_.begin();
}

void Recognizer::audio(std::span<const std::int16_t> samples) {
  if (kind_ == Audio::complete)
    utterance_.insert(utterance_.end(), samples.begin(), samples.end());
  else
    decoder_.feed(samples);
}

void Recognizer::end(bool by_pause) {
  if (kind_ == Audio::complete) {
    // The decoder hears the frames its mean was measured on.
    decoder_.set_mean(utterance_);
    decoder_.begin();
    decoder_.feed_measured();
    utterance_.clear();
  }
  Utterance utterance{decoder_.end(start_sample_), by_pause};
  if (!utterance.words.empty()) done_.push_back(std::move(utterance));
}

}  // namespace needle
