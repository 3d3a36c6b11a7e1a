// Word error rate of the needle engine on spoken sentences at several input
// levels, for the first use of a fresh engine and for the use after it.
//
// Each sentence is made louder or quieter (its peak at full scale less 1 dB,
// then 12, 20 and 26 dB below that) and recognised in an engine that has
// heard nothing yet (a process forked from one that has just loaded the
// model): whole, as a file or a hold-to-talk recording is, and streamed in
// one-second steps, as Live and a dictation are; each twice, first and second
// use. Then sentences are streamed five at a time with pauses between them,
// as Live hears them, each stream in one voice: the first sentence of a
// stream against the later ones.
// Last, every sentence whole in one process, one after the other.
//
// The voices: espeak-ng's English in eight voices and speeds; flite's voices
// (when flite is installed); Allison Smith's recorded telephone prompts from
// asterisk-core-sounds-en-wav (when installed; 8 kHz speech, so heard less
// well at any level). None of these sentences or flite's voices were used to
// set the engine's constants.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace {

const char kUsage[] =
    "usage: needle_first_use [-v] [--jobs N] [--voices LIST] [--levels LIST] [MODEL_FILE]\n"
    "\n"
    "Word error rates of the speech engine at input levels full (peak at -1 dBFS), -12, -20\n"
    "and -26 dB: each sentence whole and in one-second streaming steps, in a fresh engine\n"
    "(first use) and once more (second use); the first sentence of a stream against the\n"
    "later ones; all sentences in turn in one process.\n"
    "\n"
    "  MODEL_FILE      a speech model file (default: the build's general English model)\n"
    "  -v              print every sentence's text\n"
    "  --jobs N        run N engines at once (default 2)\n"
    "  --voices LIST   comma-separated voice families: espeak, flite, recorded\n"
    "                  (default: every one installed)\n"
    "  --levels LIST   comma-separated levels in dB below full (default 0,12,20,26)\n"
    "  --help          this text\n";

constexpr std::size_t kPerStream = 5;  // sentences in one stream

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

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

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
  if (peak == 0) return audio;
  auto gain = float(std::pow(10.0, -(1.0 + db) / 20.0) / peak);
  for (float& s : audio) s *= gain;
  return audio;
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

// The engine calls of a child process; a failure ends the child with status 1.
std::vector<char> out(262144);

void check(std::int32_t rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + needle_last_error());
}

nlohmann::json result() { return nlohmann::json::parse(out.data()); }

std::string transcribe(const std::vector<float>& audio) {
  check(needle_transcribe(audio.data(), std::uint32_t(audio.size()), "en", nullptr, 0, out.data(),
                          std::uint32_t(out.size())),
        "needle_transcribe");
  return result()["text"].get<std::string>();
}

struct HeardWord {
  std::string word;
  double start;
};

// Streams `audio` in one-second steps and a stop; returns the final words.
std::vector<HeardWord> stream_words(const std::vector<float>& audio) {
  std::vector<HeardWord> words;
  auto add = [&] {
    nlohmann::json update = result();
    for (const auto& w : update["words"]) words.push_back({w["word"], w["start"]});
  };
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    auto n = std::uint32_t(std::min<std::size_t>(16000, audio.size() - at));
    check(needle_stream_transcribe_process(audio.data() + at, n, "en", nullptr, out.data(),
                                           std::uint32_t(out.size())),
          "needle_stream_transcribe_process");
    add();
  }
  check(needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size())), "needle_stream_transcribe_stop");
  add();
  return words;
}

std::string stream(const std::vector<float>& audio) {
  std::string text;
  for (const auto& w : stream_words(audio)) text += (text.empty() ? "" : " ") + w.word;
  return text;
}

// Runs bodies in child processes forked from this one, at most `jobs` at
// once; returns the lines each printed. A child that fails ends the run.
class Children {
 public:
  explicit Children(int jobs) : jobs_(std::max(1, jobs)) {}

  std::vector<std::vector<std::string>> run(const std::vector<std::function<void()>>& bodies) {
    std::vector<std::string> printed(bodies.size());
    std::vector<Running> running;
    std::size_t next = 0;
    std::string failure;
    while (next < bodies.size() || !running.empty()) {
      while (failure.empty() && next < bodies.size() && int(running.size()) < jobs_) {
        running.push_back(start(bodies[next], next));
        ++next;
      }
      if (running.empty()) break;
      std::vector<pollfd> fds;
      for (const auto& r : running) fds.push_back({r.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      for (std::size_t k = fds.size(); k-- > 0;) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        ssize_t n = read(running[k].fd, buffer, sizeof buffer);
        if (n > 0) {
          printed[running[k].index].append(buffer, std::size_t(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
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

 private:
  struct Running {
    pid_t pid;
    int fd;
    std::size_t index;
  };

  static Running start(const std::function<void()>& body, std::size_t index) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) throw std::runtime_error("no pipe");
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
      std::fflush(stdout);
      _exit(status);
    }
    close(ends[1]);
    return {pid, ends[0], index};
  }

  int jobs_;
};

struct Tally {
  std::size_t words = 0, errors = 0, right = 0, count = 0;
  void add(const std::string& said, const std::string& heard) {
    words += words_of(said).size();
    std::size_t e = word_errors(said, heard);
    errors += e;
    right += e == 0;
    ++count;
  }
  double wer() const { return words ? double(errors) / double(words) : 0.0; }
  std::string show() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%2zu/%zu)", wer(), right, count);
    return text;
  }
};

// Pieces of silence around each sentence: a dictation starts a little before
// the speech and ends a little after it.
constexpr double kLead = 0.3, kTail = 0.3, kPause = 1.2;

std::vector<float> padded(const std::vector<float>& speech) {
  auto audio = needle_test::silence(kLead);
  needle_test::append(audio, speech);
  needle_test::append(audio, needle_test::silence(kTail));
  return audio;
}

struct Options {
  bool verbose = false;
  int jobs = 2;
  std::vector<std::string> voices;
  std::vector<double> levels = {0, 12, 20, 26};
  std::string model = NEEDLE_MODEL_FILE;
};

void measure(const Family& family, const Options& options, Children& children) {
  const auto& sentences = family.sentences;
  std::printf("\n%s: %zu sentences\n", family.name.c_str(), sentences.size());
  std::printf("  %-6s %-16s %-16s %-16s %-16s %-16s %-16s\n", "level", "whole, first", "whole, second",
              "stream, first", "stream, second", "1st of stream", "later of stream");
  for (double db : options.levels) {
    std::vector<std::vector<float>> audio;
    for (const auto& s : sentences) audio.push_back(padded(at_level(s.audio, db)));

    std::vector<std::function<void()>> bodies;
    for (const auto& a : audio) {
      bodies.push_back([&a] { for (int use = 0; use < 2; ++use) std::printf("%s\n", transcribe(a).c_str()); });
      bodies.push_back([&a] { for (int use = 0; use < 2; ++use) std::printf("%s\n", stream(a).c_str()); });
    }
    // Streams of several sentences with pauses: each final word belongs to the
    // sentence being spoken when it starts.
    std::vector<std::vector<float>> streams;
    std::vector<std::vector<double>> starts;
    for (std::size_t first = 0; first < sentences.size(); first += kPerStream) {
      std::vector<float> s = needle_test::silence(kLead);
      std::vector<double> at;
      for (std::size_t i = first; i < std::min(sentences.size(), first + kPerStream); ++i) {
        at.push_back(double(s.size()) / 16000);
        needle_test::append(s, at_level(sentences[i].in_stream, db));
        needle_test::append(s, needle_test::silence(kPause));
      }
      streams.push_back(std::move(s));
      starts.push_back(std::move(at));
    }
    for (std::size_t k = 0; k < streams.size(); ++k) {
      bodies.push_back([&, k] {
        auto words = stream_words(streams[k]);
        std::vector<std::string> texts(starts[k].size());
        for (const auto& w : words) {
          std::size_t i = 0;
          while (i + 1 < starts[k].size() && w.start >= starts[k][i + 1] - 0.1) ++i;
          texts[i] += (texts[i].empty() ? "" : " ") + w.word;
        }
        for (const auto& t : texts) std::printf("%s\n", t.c_str());
      });
    }

    auto heard = children.run(bodies);
    Tally whole[2], streamed[2], first_of_stream, later_of_stream;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      auto& w = heard[2 * i];
      auto& s = heard[2 * i + 1];
      w.resize(2);
      s.resize(2);
      for (int use = 0; use < 2; ++use) {
        whole[use].add(sentences[i].text, w[use]);
        streamed[use].add(sentences[i].text, s[use]);
      }
      if (options.verbose)
        std::printf("    %3.0f dB  %s\n      whole:  %s | %s\n      stream: %s | %s\n", -db,
                    sentences[i].text.c_str(), w[0].c_str(), w[1].c_str(), s[0].c_str(), s[1].c_str());
    }
    for (std::size_t k = 0; k < streams.size(); ++k) {
      auto& texts = heard[2 * sentences.size() + k];
      texts.resize(starts[k].size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& said = sentences[k * kPerStream + i].text;
        (i == 0 ? first_of_stream : later_of_stream).add(said, texts[i]);
        if (options.verbose) std::printf("    %3.0f dB  stream %zu.%zu: %s\n", -db, k, i, texts[i].c_str());
      }
    }
    char level[16];
    std::snprintf(level, sizeof level, db == 0 ? "full" : "-%g dB", db);
    std::printf("  %-6s %-16s %-16s %-16s %-16s %-16s %-16s\n", level, whole[0].show().c_str(),
                whole[1].show().c_str(), streamed[0].show().c_str(), streamed[1].show().c_str(),
                first_of_stream.show().c_str(), later_of_stream.show().c_str());
    std::fflush(stdout);
  }

  // Every sentence at full level, whole, one after the other in one engine.
  std::vector<std::function<void()>> in_turn = {[&] {
    for (const auto& s : sentences) std::printf("%s\n", transcribe(padded(at_level(s.audio, 0))).c_str());
  }};
  auto heard = children.run(in_turn)[0];
  heard.resize(sentences.size());
  Tally tally;
  for (std::size_t i = 0; i < sentences.size(); ++i) tally.add(sentences[i].text, heard[i]);
  std::printf("  full level, whole, all in turn in one engine: %s\n", tally.show().c_str());
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

Options parse(int argc, char** argv) {
  Options o;
  bool model_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "-v") {
      o.verbose = true;
    } else if (a == "--jobs") {
      o.jobs = std::stoi(value());
    } else if (a == "--voices") {
      o.voices = split(value());
      for (const auto& v : o.voices)
        if (v != "espeak" && v != "flite" && v != "recorded")
          throw std::invalid_argument("unknown voice family '" + v + "'");
    } else if (a == "--levels") {
      o.levels.clear();
      for (const auto& l : split(value())) o.levels.push_back(std::abs(std::stod(l)));
    } else if (!a.empty() && a[0] == '-') {
      throw std::invalid_argument("unknown option '" + a + "'");
    } else if (!model_given) {
      o.model = a;
      model_given = true;
    } else {
      throw std::invalid_argument("more than one model file given");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_first_use: %s\n\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    // The children are forked from this process after the load: each starts
    // with an engine that has heard nothing.
    auto model = needle_test::read_bytes(options.model);
    if (needle_load(model.data(), model.size()) < 0)
      throw std::runtime_error(options.model + ": " + needle_last_error());
    auto voices = families(options.voices);
    std::printf("%s\nword error rate (sentences right of all)\n", options.model.c_str());
    Children children(options.jobs);
    for (const auto& family : voices) measure(family, options, children);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_first_use: %s\n", e.what());
    return 1;
  }
}
