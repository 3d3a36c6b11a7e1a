// Public interface of the nmt translation runtime.
//
// A Translator loads a CTranslate2-format model folder (model.bin, config.json and the
// vocabulary files) and translates batches of sentences given as piece strings on the CPU.
//
// Thread safety: a Translator may be moved between threads, but translate_batch must be
// called from one thread at a time. The call itself runs its work on up to
// TranslatorConfig::num_threads threads of its own and returns when the batch is done.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nmt {

// Every failure of the runtime: a model that cannot be read, an unsupported option, ...
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TranslatorConfig {
  std::size_t num_threads = 0;  // 0 = the runtime's default (4, or fewer cores)
};

// Defaults are those of the reference runtime. Options other than these defaults are
// honoured for beam_size, patience, length_penalty, disable_unk, max_input_length,
// max_decoding_length, min_decoding_length, num_hypotheses and return_scores; a
// coverage or repetition penalty or an n-gram rule throws nmt::Error("unsupported option ...").
struct TranslationOptions {
  std::size_t beam_size = 2;
  float patience = 1;
  float length_penalty = 1;
  float coverage_penalty = 0;
  float repetition_penalty = 1;
  std::size_t no_repeat_ngram_size = 0;
  bool disable_unk = false;
  std::size_t max_input_length = 1024;  // 0 = no limit
  std::size_t max_decoding_length = 256;
  std::size_t min_decoding_length = 1;
  std::size_t num_hypotheses = 1;
  bool return_scores = false;
};

struct TranslationResult {
  std::vector<std::vector<std::string>> hypotheses;  // best first, pieces without the end token
  std::vector<float> scores;                         // filled when return_scores is set
};

class Translator {
 public:
  // Loads the model folder; throws nmt::Error with a text that says what is wrong.
  explicit Translator(const std::string& model_dir, const TranslatorConfig& config = {});
  ~Translator();
  Translator(Translator&&) noexcept;
  Translator& operator=(Translator&&) noexcept;

  // One result per input sentence, in input order. Throws nmt::Error.
  std::vector<TranslationResult> translate_batch(const std::vector<std::vector<std::string>>& source,
                                                 const TranslationOptions& options = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nmt
