// Turning recognised words into sentences and the JSON results of the API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recognizer.hpp"

namespace needle {

struct ResultWord {
  std::string word;  // as written in the text, with capital and full stop
  double start = 0;
  double end = 0;
};

// Writes utterances as sentences: a capital first letter where a sentence
// starts, "I" for the pronoun, and a full stop where a sentence is closed.
class SentenceWriter {
 public:
  void write(const std::vector<TimedWord>& words, bool closes_sentence,
             std::vector<ResultWord>& out);
  std::string pending(const std::vector<std::string>& words) const;
  void reset() { at_sentence_start_ = true; }

 private:
  bool at_sentence_start_ = true;
};

std::string join_words(const std::vector<ResultWord>& words);
std::string transcript_json(const std::vector<ResultWord>& words, double ttft_ms);
std::string stream_update_json(const std::vector<ResultWord>& words, const std::string& pending);

// Copies `json` and its NUL into the buffer, or throws BufferTooSmall.
std::int32_t write_result(const std::string& json, char* out, std::uint32_t out_size);

class BufferTooSmall : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace needle
