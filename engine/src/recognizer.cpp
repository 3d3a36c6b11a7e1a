#include "recognizer.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/jsgf.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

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
}

Decoder::~Decoder() {
  // An utterance still open holds lists that only its end releases.
  if (open_) ps_end_utt(ps_);
  ps_free(ps_);
}

void Decoder::begin() {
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

Recognizer::Recognizer(const ModelConfig& config) : decoder_(config) {}

std::vector<Utterance> Recognizer::feed(std::span<const float> samples) {
  to_pcm16(samples, pcm_);
  segmenter_.push(pcm_, *this);
  return std::exchange(done_, {});
}

std::vector<std::string> Recognizer::hypothesis() {
  if (!segmenter_.in_utterance()) return {};
  return decoder_.hypothesis();
}

std::vector<Utterance> Recognizer::finish() {
  segmenter_.finish(*this);
  return std::exchange(done_, {});
}

void Recognizer::reset() {
  segmenter_ = Segmenter();
  if (decoder_.open()) decoder_.end(0);
  done_.clear();
}

void Recognizer::begin(std::uint64_t start_sample) {
  start_sample_ = start_sample;
  decoder_.begin();
}

void Recognizer::audio(std::span<const std::int16_t> samples) { decoder_.feed(samples); }

void Recognizer::end(bool by_pause) {
  Utterance utterance{decoder_.end(start_sample_), by_pause};
  if (!utterance.words.empty()) done_.push_back(std::move(utterance));
}

}  // namespace needle
