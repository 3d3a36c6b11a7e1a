// Word error rate of the needle engine on spoken sentences, for the first use
// of a fresh engine and for the use after it: each sentence, spoken by
// espeak-ng in one of several voices and speeds, is recognised twice in a
// process of its own (whole, as a file or a hold-to-talk recording is, and
// streamed in one-second steps, as a dictation is); then all of them once in
// one process, one after the other.
//
//   needle_first_use [MODEL_FILE]    (default: the general model)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace {

struct Spoken {
  std::string text;
  std::vector<float> audio;
};

std::vector<Spoken> corpus() {
  static const char* const sentences[] = {
      "the quick brown fox jumps over the lazy dog",
      "please send me the report before the meeting",
      "i will call you when i get home tonight",
      "the weather will be cold and windy tomorrow",
      "we need to buy milk bread and eggs",
      "my brother lives in a small town near the river",
      "can you tell me where the nearest hospital is",
      "the children played in the park all afternoon",
      "she opened the window to let in some fresh air",
      "the train to the city leaves at nine in the morning",
      "he forgot his keys in the car again",
      "our company will open a new office next year",
      "the doctor said i should drink more water",
      "they watched a movie and went to bed early",
      "this book is about the history of the country",
      "the price of gas went up last week",
      "i would like to order a large pizza",
      "the students finished their homework on time",
      "turn left at the next street and keep going",
      "the music was too loud for the small room",
      "we are going to visit our parents this weekend",
      "the meeting has been moved to thursday afternoon",
      "there is a problem with my computer",
      "thank you very much for your help",
  };
  static const needle_test::Voice voices[] = {
      {"en-us", 175}, {"en-us+f3", 160}, {"en-us+m3", 190}, {"en-gb", 170},
      {"en-us+f2", 150}, {"en-us", 140}, {"en-us-nyc", 180}, {"en-gb-x-rp", 165},
  };
  std::vector<Spoken> spoken;
  std::size_t i = 0;
  for (const char* text : sentences)
    spoken.push_back({text, needle_test::speak(text, voices[i++ % std::size(voices)])});
  return spoken;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += char(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

// Word edits (substitutions, insertions, deletions) from `said` to `heard`.
std::size_t word_errors(const std::string& said, const std::string& heard) {
  auto ref = words_of(said), hyp = words_of(heard);
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t k = 0; k <= hyp.size(); ++k) row[k] = k;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t k = 1; k <= hyp.size(); ++k) {
      std::size_t next = std::min({row[k] + 1, row[k - 1] + 1, diagonal + (ref[i - 1] != hyp[k - 1])});
      diagonal = row[k];
      row[k] = next;
    }
  }
  return row[hyp.size()];
}

std::vector<char> out(262144);

std::string field(const char* key) {
  return nlohmann::json::parse(out.data())[key].get<std::string>();
}

std::string transcribe(const std::vector<float>& audio) {
  if (needle_transcribe(audio.data(), std::uint32_t(audio.size()), "en", nullptr, 0, out.data(),
                        std::uint32_t(out.size())) < 0)
    return std::string("(failed: ") + needle_last_error() + ")";
  return field("text");
}

std::string stream(const std::vector<float>& audio) {
  std::string text;
  auto add = [&] {
    std::string piece = field("text");
    if (!piece.empty()) text += (text.empty() ? "" : " ") + piece;
  };
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    auto n = std::uint32_t(std::min<std::size_t>(16000, audio.size() - at));
    if (needle_stream_transcribe_process(audio.data() + at, n, "en", nullptr, out.data(),
                                         std::uint32_t(out.size())) < 0)
      return std::string("(failed: ") + needle_last_error() + ")";
    add();
  }
  if (needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size())) < 0)
    return std::string("(failed: ") + needle_last_error() + ")";
  add();
  return text;
}

// Runs `body` in a child process that loads the model first; returns the
// lines it printed.
std::vector<std::string> in_fresh_process(const std::string& model_path,
                                          const std::function<void()>& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) < 0) throw std::runtime_error("no pipe");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    close(pipe_ends[0]);
    dup2(pipe_ends[1], STDOUT_FILENO);
    auto model = needle_test::read_bytes(model_path);
    if (needle_load(model.data(), model.size()) < 0) {
      std::printf("(load failed: %s)\n", needle_last_error());
    } else {
      body();
    }
    std::fflush(stdout);
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string printed;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) printed.append(buffer, std::size_t(n));
    else if (errno != EINTR) break;
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Tally {
  std::size_t words = 0, errors = 0, right = 0;
  void add(const std::string& said, const std::string& heard) {
    words += words_of(said).size();
    std::size_t e = word_errors(said, heard);
    errors += e;
    right += e == 0;
  }
  std::string show(std::size_t of) const {
    char text[96];
    std::snprintf(text, sizeof text, "WER %.3f, %zu of %zu right", words ? double(errors) / double(words) : 0.0,
                  right, of);
    return text;
  }
};

void first_and_second(const char* title, const std::string& model, const std::vector<Spoken>& spoken,
                      std::string (*recognise)(const std::vector<float>&), bool verbose) {
  Tally first, second;
  std::size_t same = 0;
  for (const auto& s : spoken) {
    auto heard = in_fresh_process(model, [&] {
      for (int round = 0; round < 2; ++round) std::printf("%s\n", recognise(s.audio).c_str());
    });
    heard.resize(2);
    first.add(s.text, heard[0]);
    second.add(s.text, heard[1]);
    same += heard[0] == heard[1];
    if (verbose)
      std::printf("    %s\n      1: %s\n      2: %s\n", s.text.c_str(), heard[0].c_str(), heard[1].c_str());
  }
  std::printf("  %-28s first: %s; second: %s; %zu of %zu alike\n", title,
              first.show(spoken.size()).c_str(), second.show(spoken.size()).c_str(), same, spoken.size());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool verbose = argc > 1 && std::string(argv[1]) == "-v";
    std::string model = argc > 1 + verbose ? argv[1 + verbose] : NEEDLE_MODEL_FILE;
    auto spoken = corpus();
    std::printf("%s: %zu spoken sentences\n", model.c_str(), spoken.size());
    first_and_second("whole, fresh process each", model, spoken, transcribe, verbose);
    first_and_second("1 s steps, fresh process each", model, spoken, stream, verbose);

    auto heard = in_fresh_process(model, [&] {
      for (const auto& s : spoken) std::printf("%s\n", transcribe(s.audio).c_str());
    });
    heard.resize(spoken.size());
    Tally in_turn;
    for (std::size_t i = 0; i < spoken.size(); ++i) in_turn.add(spoken[i].text, heard[i]);
    std::printf("  %-28s %s\n", "whole, one process in turn", in_turn.show(spoken.size()).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_first_use: %s\n", e.what());
    return 1;
  }
}
