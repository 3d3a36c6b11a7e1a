/*
 * Makes the benchmarks' test speech, passes it through the engine and scores the text that comes
 * back. Synthesised or recorded sentences are paired with their known words, and a word-level edit
 * distance against the recognised text feeds the running totals. The engine wrappers share one
 * output buffer, so a result has to be parsed before the next call overwrites it, and a model must
 * be loaded in the same process first. Work can be spread over forked children, each with its own
 * copy of the engine's state, whose printed lines the parent gathers through pipes and returns in
 * the order of the bodies.
 */
#include "speech_bench.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace needle_bench {

namespace {

// A sentence's position decides its voice and its stream, so inserting or reordering lines changes
// which speaker says what. With five sentences to a stream, these 24 make four full streams and
// one of four.
const char* const kSentences[] = {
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

// Recorded prompts of asterisk-core-sounds-en: file name and what is said.
const char* const kRecorded[][2] = {
    {"agent-incorrect", "login incorrect please enter your agent number followed by the pound key"},
    {"conf-getchannel", "please enter the channel number followed by the pound key"},
    {"conf-invalid", "that is not a valid conference number please try again"},
    {"conf-onlyone", "there is currently one other participant in the conference"},
    {"conf-roll-callcomplete", "playback of the list of people attending is complete"},
    {"confbridge-only-participant", "you are currently the only participant in the conference"},
    {"confbridge-pin-bad",
     "you have entered too many invalid personal identification numbers"},
    {"auth-incorrect", "password incorrect please enter your password followed by the pound key"},
    {"conf-getconfno", "please enter your conference number followed by the pound key"},
    {"confbridge-begin-leader", "the conference will begin when the leader arrives"},
    {"confbridge-only-one", "there is currently one other participant in the conference"},
    {"agent-user", "agent login please enter your agent number followed by the pound key"},
};
const char kRecordedFolder[] = "/usr/share/asterisk/sounds/en";

// Looks for an executable in the folders of PATH, in order. Empty entries are skipped, and an
// unset PATH counts as having no folders.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace


// The result is in the fixed order espeak, flite, recorded, whatever the order in `wanted`. A name
// that matches none of them is ignored, so the list can come back empty.
std::vector<Family> families(const std::vector<std::string>& wanted) {
  auto want = [&](const std::string& name) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  std::vector<Family> all;
  if (want("espeak")) {
    static const needle_test::Voice voices[] = {
        {"en-us", 175},    {"en-us+f3", 160}, {"en-us+m3", 190},  {"en-gb", 170},
        {"en-us+f2", 150}, {"en-us", 140},    {"en-us-nyc", 180}, {"en-gb-x-rp", 165},
    };
    Family f{"espeak-ng", {}};
    std::size_t i = 0;
    for (const char* text : kSentences) {
      // The first voice changes with each sentence, the second with each stream. Sentence 7 is
      // spoken by voice 7 alone, but by voice 7 / 5 = 1 in its stream.
      f.sentences.push_back({text, needle_test::speak(text, voices[i % std::size(voices)]),
                             needle_test::speak(text, voices[i / kPerStream % std::size(voices)])});
      ++i;
    }
    all.push_back(std::move(f));
  }
  if (want("flite")) {
    if (!on_path("flite")) {
      std::printf("flite is not installed: its voices are left out (apt-get install flite)\n");
    } else {
      static const char* const voices[] = {"slt", "rms", "awb", "kal16"};
      Family f{"flite", {}};
      std::size_t i = 0;
      for (const char* text : kSentences) {
        // There are four voices here, so the fifth stream (sentences 20 to 23) comes back to the
        // first: 20 / 5 % 4 = 0.
        f.sentences.push_back({text, needle_test::speak_flite(text, voices[i % std::size(voices)]),
                               needle_test::speak_flite(text, voices[i / kPerStream % std::size(voices)])});
        ++i;
      }
      all.push_back(std::move(f));
    }
  }
  if (want("recorded")) {
    if (!std::filesystem::is_directory(kRecordedFolder)) {
      std::printf("%s is missing: the recorded prompts are left out "
                  "(apt-get install asterisk-core-sounds-en-wav)\n", kRecordedFolder);
    } else {
      Family f{"recorded (8 kHz)", {}};
      for (const auto& [file, text] : kRecorded) {
        auto audio = needle_test::read_audio(std::string(kRecordedFolder) + "/" + file + ".wav");
        // A prompt exists in one recording only, so it serves both alone and in a stream, and such
        // a stream does not keep to a chosen voice.
        f.sentences.push_back({text, audio, audio});
      }
      all.push_back(std::move(f));
    }
  }
  return all;
}

// The audio with its peak at `db` below full scale (full scale less 1 dB at 0).
std::vector<float> at_level(std::vector<float> audio, double db) {
  float peak = 0;
  for (float s : audio) peak = std::max(peak, std::abs(s));
  // Silence has no peak to scale, and dividing by it would give an infinite gain.
  if (peak == 0) return audio;
  // The target peak is 10^(-(1 + db) / 20): about 0.891 at 0 dB and 0.0891 at 20 dB. Audio peaking
  // at 0.5 is thus raised about 1.78 times for 0 dB.
  auto gain = float(std::pow(10.0, -(1.0 + db) / 20.0) / peak);
  for (float& s : audio) s *= gain;
  return audio;
}

// Letters, digits and apostrophes make up words; any other byte separates them. "Don't stop-now."
// gives don't, stop, now. This lets plain reference sentences be compared with the engine's
// capitals and full stops.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The added space closes a word that runs to the end of the text.
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += char(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  return words;
}

// Word edits (substitutions, insertions, deletions) from `said` to `heard`.
std::size_t word_errors(const std::string& said, const std::string& heard) {
  // Edit distance with a single row: after round i, row[k] is the least number of edits between
  // the first i said and first k heard words. "turn left now" heard as "turn right" gives 2, one
  // substitution and one deletion.
  auto ref = words_of(said), hyp = words_of(heard);
  std::vector<std::size_t> row(hyp.size() + 1);
  // With nothing said, each heard word is an insertion.
  for (std::size_t k = 0; k <= hyp.size(); ++k) row[k] = k;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    // Holds the previous round's row[k - 1], which the loop has already overwritten by the time a
    // substitution needs it.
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

namespace {
// Filled by each engine call made here and read by result(). A forked child has its own copy, so
// children do not disturb one another.
std::vector<char> out(262144);
}  // namespace

// The engine's message describes the latest failure and lasts only until the next call, so it is
// copied into the exception at once.
void check(std::int32_t rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + needle_last_error());
}

// The parsed object owns its data and stays usable after the buffer is overwritten. Calling this
// is only meaningful after a successful engine call.
nlohmann::json result() { return nlohmann::json::parse(out.data()); }

// Leaves the stream open: samples of the next step continue this one until stream_stop is called.
nlohmann::json stream_step(const float* samples, std::size_t count) {
  check(needle_stream_transcribe_process(samples, std::uint32_t(count), "en", nullptr, out.data(),
                                         std::uint32_t(out.size())),
        "needle_stream_transcribe_process");
  return result();
}

nlohmann::json stream_stop() {
  check(needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size())), "needle_stream_transcribe_stop");
  return result();
}

// Passes 0 for more_follows, so speech running into the end is closed as a sentence. The audio
// goes in as one piece, whatever its length.
std::string transcribe(const std::vector<float>& audio) {
  check(needle_transcribe(audio.data(), std::uint32_t(audio.size()), "en", nullptr, 0, out.data(),
                          std::uint32_t(out.size())),
        "needle_transcribe");
  return result()["text"].get<std::string>();
}

// Streams `audio` in one-second steps and a stop; returns the final words.
std::vector<HeardWord> stream_words(const std::vector<float>& audio) {
  std::vector<HeardWord> words;
  // Takes the words of the latest update; the tentative text under "pending" is not read, since
  // later steps may change it.
  auto add = [&] {
    nlohmann::json update = result();
    for (const auto& w : update["words"]) words.push_back({w["word"], w["start"]});
  };
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    // The last step holds what is left: 40000 samples go in as 16000, 16000 and 8000.
    auto n = std::uint32_t(std::min<std::size_t>(16000, audio.size() - at));
    check(needle_stream_transcribe_process(audio.data() + at, n, "en", nullptr, out.data(),
                                           std::uint32_t(out.size())),
          "needle_stream_transcribe_process");
    add();
  }
  // Speech not yet final comes out with the stop, so its words have to be added as well.
  check(needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size())), "needle_stream_transcribe_stop");
  add();
  return words;
}

std::string stream(const std::vector<float>& audio) {
  std::string text;
  for (const auto& w : stream_words(audio)) text += (text.empty() ? "" : " ") + w.word;
  return text;
}

// Keeps up to jobs_ children going and gathers their output by body index, so results stay in
// order whichever child ends first. After a failure no further child is started, but those running
// are read to their end and reaped before the first failure is thrown.
std::vector<std::vector<std::string>> Children::run(const std::vector<std::function<void()>>& bodies) {
  std::vector<std::string> printed(bodies.size());
  std::vector<Running> running;
  std::size_t next = 0;
  std::string failure;
  while (next < bodies.size() || !running.empty()) {
    // With two jobs and three bodies, the first two start at once and the third when either of
    // them has ended.
    while (failure.empty() && next < bodies.size() && int(running.size()) < jobs_) {
      running.push_back(start(bodies[next], next));
      ++next;
    }
    // After a failure some bodies may never start, which would keep the outer condition true for
    // good; this ends the loop once the last child is reaped.
    if (running.empty()) break;
    std::vector<pollfd> fds;
    // Entry k of fds belongs to entry k of running, so both are rebuilt together on each round.
    for (const auto& r : running) fds.push_back({r.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    // Going backwards lets a finished child be erased without shifting the entries still to be
    // visited.
    for (std::size_t k = fds.size(); k-- > 0;) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(running[k].fd, buffer, sizeof buffer);
      // Output is taken as it arrives, because a child writing to a full pipe would block and
      // never finish.
      if (n > 0) {
        printed[running[k].index].append(buffer, std::size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the write end is closed, normally because the child has exited; waitpid
      // then collects its status and leaves no zombie.
      close(running[k].fd);
      int status = 0;
      while (waitpid(running[k].pid, &status, 0) < 0 && errno == EINTR) {
      }
      if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && failure.empty())
        failure = "an engine process failed" +
                  (WIFEXITED(status) ? " with status " + std::to_string(WEXITSTATUS(status))
                                     : " on signal " + std::to_string(WTERMSIG(status)));
      running.erase(running.begin() + std::ptrdiff_t(k));
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  std::vector<std::vector<std::string>> lines(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::istringstream in(printed[i]);
    for (std::string line; std::getline(in, line);) lines[i].push_back(line);
  }
  return lines;
}

// Forks a child whose standard output is a pipe, and hands the read end to the caller, who must
// close it and wait for the child.
Children::Running Children::start(const std::function<void()>& body, std::size_t index) {
  int ends[2];
  // Close-on-exec keeps both ends out of programs a body may launch; an inherited write end could
  // hold off the end of the output.
  if (pipe2(ends, O_CLOEXEC) < 0) throw std::runtime_error("no pipe");
  // Text still in the buffer would be copied by fork and appear again as the child's own output.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    dup2(ends[1], STDOUT_FILENO);
    int status = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "needle_first_use: %s\n", e.what());
      status = 1;
    } catch (...) {
      status = 1;
    }
    // _exit skips the flush of stdio as well as exit handlers and static destructors, so the
    // child's lines must be pushed out by hand first.
    std::fflush(stdout);
    _exit(status);
  }
  // While the parent held a write end, its read would never report the end; children forked later
  // would inherit it too.
  close(ends[1]);
  return {pid, ends[0], index};
}

// Errors are summed over all words before dividing, so long sentences weigh more than short ones.
// Extra heard words count as errors without adding to `words`, so the rate can pass 1.
void Tally::add(const std::string& said, const std::string& heard) {
  words += words_of(said).size();
  std::size_t e = word_errors(said, heard);
  errors += e;
  right += e == 0;
  ++count;
}

// Three errors in 40 words with 4 of 6 sentences fully right show as "0.075 ( 4/6)".
std::string Tally::show() const {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f (%2zu/%zu)", wer(), right, count);
  return text;
}


// One second of speech becomes 1.6 seconds, with 0.3 of silence on either side.
std::vector<float> padded(const std::vector<float>& speech) {
  auto audio = needle_test::silence(kLead);
  needle_test::append(audio, speech);
  needle_test::append(audio, needle_test::silence(kTail));
  return audio;
}
// Empty items are dropped: "a,,b" gives a and b. An empty list gives no items, which families()
// takes as a wish for all.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}
}  // namespace needle_bench
