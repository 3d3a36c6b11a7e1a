// What the speech engine's benchmarks share: the spoken sentences of each
// voice family, levels, word error rates, the engine calls of a child
// process, and the children that run them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace needle_bench {

inline constexpr std::size_t kPerStream = 5;  // sentences in one stream

struct Spoken {
  std::string text;  // lower case words
  std::vector<float> audio;
  // The same sentence in the voice of the stream it is heard in: each stream
  // of sentences has one speaker.
  std::vector<float> in_stream;
};

struct Family {
  std::string name;
  std::vector<Spoken> sentences;
};

// The families asked for (espeak, flite, recorded; all when `wanted` is
// empty); one whose program or files are not installed is left out with a line
// that says so.
std::vector<Family> families(const std::vector<std::string>& wanted);

// The audio with its peak at `db` below full scale (full scale less 1 dB at 0).
std::vector<float> at_level(std::vector<float> audio, double db);

std::vector<std::string> words_of(const std::string& text);
// Word edits (substitutions, insertions, deletions) from `said` to `heard`.
std::size_t word_errors(const std::string& said, const std::string& heard);

struct Tally {
  std::size_t words = 0, errors = 0, right = 0, count = 0;
  void add(const std::string& said, const std::string& heard);
  double wer() const { return words ? double(errors) / double(words) : 0.0; }
  std::string show() const;
};

// The engine calls of a child process; a failure throws.
void check(std::int32_t rc, const char* what);
nlohmann::json result();  // the last call's result
std::string transcribe(const std::vector<float>& audio);
// One step of the stream, and its stop: each gives its update.
nlohmann::json stream_step(const float* samples, std::size_t count);
nlohmann::json stream_stop();

struct HeardWord {
  std::string word;
  double start;
};

// Streams `audio` in one-second steps and a stop; returns the final words.
std::vector<HeardWord> stream_words(const std::vector<float>& audio);
std::string stream(const std::vector<float>& audio);

// Runs bodies in child processes forked from this one, at most `jobs` at
// once; returns the lines each printed. A child that fails ends the run.
class Children {
 public:
  explicit Children(int jobs) : jobs_(jobs < 1 ? 1 : jobs) {}
  std::vector<std::vector<std::string>> run(const std::vector<std::function<void()>>& bodies);

 private:
  struct Running {
    pid_t pid;
    int fd;
    std::size_t index;
  };
  static Running start(const std::function<void()>& body, std::size_t index);
  int jobs_;
};

// Pieces of silence around each sentence: a dictation starts a little before
// the speech and ends a little after it.
inline constexpr double kLead = 0.3, kTail = 0.3, kPause = 1.2;
std::vector<float> padded(const std::vector<float>& speech);

std::vector<std::string> split(const std::string& list);

}  // namespace needle_bench
