// What a user waits for and what it costs: for each voice family and each
// condition of the input (its level, a microphone's offset, noise of a room),
//   - files: each sentence transcribed whole;
//   - dictations: each sentence streamed in quarter-second steps as the
//     program feeds them, the keys let go 0.2, 0.6, 1.0 and 2.0 s after its last
//     word; the time from that release to the text (the last, shorter step
//     and the stop);
//   - Live: the sentences five to a stream with pauses between them, in
//     one-second steps; its longest step;
// each with its word error rate and the CPU seconds (of every thread of the
// process) per second of audio. Long dictations (three or six sentences
// spoken as one, with short pauses or none) give the release delay of
// sentences of 7 to 15 seconds.
//
// Each measurement runs in a child forked after the model's load: an engine
// that has heard nothing else. Noise: pink noise, or babble (six other
// sentences in other voices, spoken at once), at the given signal-to-noise
// ratio over the speech.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "needle/needle.h"
#include "speech_bench.hpp"
#include "speech_fixture.hpp"

namespace {

using namespace needle_bench;

const char kUsage[] =
    "usage: needle_release [--jobs N] [--voices LIST] [--conditions LIST] [--releases LIST]\n"
    "                      [--step S] [--no-long]\n"
    "                      [MODEL_FILE]\n"
    "\n"
    "For files, dictations released 0.2, 0.6, 1.0 and 2.0 s after the last word, and Live\n"
    "(five sentences a stream, 1 s steps): word error rate, CPU seconds per second of audio,\n"
    "the release-to-text delay (median and worst) and Live's longest step.\n"
    "\n"
    "  MODEL_FILE        a speech model file (default: the build's general English model)\n"
    "  --jobs N          run N engines at once (default 1: the delays are measured alone)\n"
    "  --voices LIST     comma-separated voice families: espeak, flite, recorded\n"
    "                    (default: every one installed; espeak-ng is the family the\n"
    "                    engine is tuned on, the others never were)\n"
    "  --conditions LIST comma-separated: a level in dB below full (0, 12, 20, 26),\n"
    "                    LEVEL+dcOFFSET (26+dc0.01: a DC offset of 0.01 of full scale),\n"
    "                    pinkSNR or babbleSNR (pink20, babble10: noise at that SNR in dB)\n"
    "                    (default 0,12,20,26,26+dc0.005,26+dc0.01,pink20,pink10,babble20,babble10)\n"
    "  --releases LIST   seconds from the last word to the release (default 0.2,0.6,1.0,2.0)\n"
    "  --step S          a dictation's steps in seconds (default 0.25, as the program's)\n"
    "  --no-long         leave out the long dictations\n"
    "  --help            this text\n";


struct Condition {
  std::string name;
  double db = 0;      // below full scale
  double dc = 0;      // offset, of full scale
  std::string noise;  // "", "pink" or "babble"
  double snr = 0;
};

Condition parse_condition(const std::string& text) {
  Condition c{text};
  if (text.rfind("pink", 0) == 0 || text.rfind("babble", 0) == 0) {
    c.noise = text[0] == 'p' ? "pink" : "babble";
    c.snr = std::stod(text.substr(c.noise.size()));
    return c;
  }
  auto plus = text.find("+dc");
  c.db = std::abs(std::stod(text.substr(0, plus)));
  if (plus != std::string::npos) c.dc = std::stod(text.substr(plus + 3));
  return c;
}

// The speech without the silence a synthesizer or a recording puts around it.
std::vector<float> trimmed(const std::vector<float>& audio) {
  float peak = 0;
  for (float s : audio) peak = std::max(peak, std::abs(s));
  auto loud = [&](float s) { return std::abs(s) > 0.02f * peak; };
  auto first = std::find_if(audio.begin(), audio.end(), loud);
  auto last = std::find_if(audio.rbegin(), audio.rend(), loud).base();
  return first < last ? std::vector<float>(first, last) : audio;
}

double power(const std::vector<float>& audio) {
  double sum = 0;
  for (float s : audio) sum += double(s) * s;
  return audio.empty() ? 0 : sum / double(audio.size());
}

// Pink noise (Paul Kellet's filter on white noise), the same every run.
std::vector<float> pink(std::size_t count) {
  std::mt19937 random(7);
  std::normal_distribution<float> white(0, 1);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<float> out(count);
  for (auto& s : out) {
    double w = white(random);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    s = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
    b6 = w * 0.115926;
  }
  return out;
}

// Six voices speaking other sentences at once, repeated to `count` samples.
std::vector<float> babble(std::size_t count) {
  static const char* const said[] = {
      "we walked along the beach and talked about the summer holidays",
      "the shop on the corner sells fresh fruit and vegetables every day",
      "my sister is learning to play the piano at her new school",
      "please remember to lock the door when you leave the house",
      "the bus was late again so we decided to take a taxi",
      "he reads the newspaper every morning with a cup of tea",
  };
  static const needle_test::Voice voices[] = {{"en-us+m1", 165}, {"en-gb+f2", 160}, {"en-us+m4", 180},
                                              {"en-us+f1", 170}, {"en-gb+m2", 150}, {"en-us+f4", 175}};
  static std::vector<float> mixed;
  if (mixed.empty()) {
    for (std::size_t v = 0; v < std::size(said); ++v) {
      auto speech = needle_test::speak(said[v], voices[v]);
      double gain = 1.0 / std::sqrt(power(speech) + 1e-12);
      if (mixed.size() < speech.size()) mixed.resize(speech.size());
      // Each voice starts at a different point of its sentence.
      for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] += float(gain * speech[(i + v * 7919) % speech.size()]);
    }
  }
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = mixed[i % mixed.size()];
  return out;
}

// `audio` (speech between `speech_from` and `speech_to`) as the condition has it.
std::vector<float> under(const Condition& c, std::vector<float> audio, double speech_power) {
  if (!c.noise.empty()) {
    auto noise = c.noise == "pink" ? pink(audio.size()) : babble(audio.size());
    double gain = std::sqrt(speech_power / (power(noise) + 1e-20) / std::pow(10.0, c.snr / 10));
    float peak = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      audio[i] += float(gain * noise[i]);
      peak = std::max(peak, std::abs(audio[i]));
    }
    if (peak > 0.89f)
      for (float& s : audio) s *= 0.89f / peak;
  }
  for (float& s : audio) s += float(c.dc);
  return audio;
}

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string joined(std::string text, const std::string& piece) {
  if (!piece.empty()) text += (text.empty() ? "" : " ") + piece;
  return text;
}

// A child's measurement, printed as one line: text \t CPU seconds \t
// milliseconds \t whether the text is the same clip's as a file \t CPU
// milliseconds of the release, or the CPU seconds of Live's audio as a file.
void print(const std::string& text, double cpu, double ms, int as_file = 1, double other = 0) {
  std::printf("%s\t%.6f\t%.3f\t%d\t%.6f\n", text.c_str(), cpu, ms, as_file, other);
}

// Quarter-second steps as the program feeds a dictation; the audio after the
// last whole step goes as one shorter step when the keys are let go, then the
// stop. Prints the text, the CPU seconds and the milliseconds from release to
// text.
std::size_t dictation_step = 4000;

void dictate(const std::vector<float>& audio) {
  const std::size_t kStep = dictation_step;
  double cpu = process_cpu();
  std::string text;
  std::size_t at = 0;
  for (; at + kStep <= audio.size(); at += kStep)
    text = joined(text, stream_step(audio.data() + at, kStep)["text"]);
  auto released = Clock::now();
  double release_cpu = thread_cpu();
  if (at < audio.size()) text = joined(text, stream_step(audio.data() + at, audio.size() - at)["text"]);
  text = joined(text, stream_stop()["text"]);
  double wait = ms_since(released);
  release_cpu = (thread_cpu() - release_cpu) * 1000;
  cpu = process_cpu() - cpu;
  // The same clip as a file, after the measurement.
  print(text, cpu, wait, transcribe(audio) == text ? 1 : 0, release_cpu);
}

// Live: one-second steps and a stop; prints each sentence's text (by the
// start of its words), then the CPU seconds and the longest step.
void live(const std::vector<float>& audio, const std::vector<double>& starts) {
  double cpu = process_cpu();
  double longest = 0;
  std::vector<std::string> texts(starts.size());
  auto add = [&](const nlohmann::json& update) {
    for (const auto& w : update["words"]) {
      double start = w["start"];
      std::size_t i = 0;
      while (i + 1 < starts.size() && start >= starts[i + 1] - 0.1) ++i;
      texts[i] = joined(texts[i], w["word"]);
    }
  };
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    auto began = Clock::now();
    auto update = stream_step(audio.data() + at, std::min<std::size_t>(16000, audio.size() - at));
    longest = std::max(longest, ms_since(began));
    add(update);
  }
  add(stream_stop());
  cpu = process_cpu() - cpu;
  // The same audio as a file, after the measurement.
  double file_cpu = process_cpu();
  transcribe(audio);
  file_cpu = process_cpu() - file_cpu;
  for (const auto& t : texts) std::printf("%s\n", t.c_str());
  print("", cpu, longest, 1, file_cpu);
}

struct Measured {
  std::string text;
  double cpu = 0, ms = 0;
  int as_file = 1;
  double other = 0;
};

Measured read_measured(const std::string& line) {
  Measured m;
  auto tab = line.find('\t');
  m.text = line.substr(0, tab);
  if (tab != std::string::npos) std::sscanf(line.c_str() + tab + 1, "%lf\t%lf\t%d\t%lf", &m.cpu, &m.ms, &m.as_file, &m.other);
  return m;
}

struct Timing {
  std::vector<double> ms, other;
  double cpu = 0, seconds = 0, other_sum = 0;
  std::size_t as_file = 0;
  void add(const Measured& m, double audio_seconds) {
    ms.push_back(m.ms);
    other.push_back(m.other);
    other_sum += m.other;
    as_file += std::size_t(m.as_file);
    cpu += m.cpu;
    seconds += audio_seconds;
  }
  static std::string median_worst(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%4.0f/%4.0f ms", v[v.size() / 2], v.back());
    return text;
  }
  std::string delays() const { return median_worst(ms); }
  std::string release_cpu() const { return median_worst(other); }
  std::string load() const {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds > 0 ? cpu / seconds : 0.0);
    return text;
  }
};

constexpr std::size_t kMaxReleases = 8;

struct Options {
  int jobs = 1;
  std::vector<std::string> voices;
  std::vector<Condition> conditions;
  std::vector<double> releases = {0.2, 0.6, 1.0, 2.0};
  bool long_dictations = true;
  std::string model = NEEDLE_MODEL_FILE;
};

double seconds(const std::vector<float>& audio) { return double(audio.size()) / 16000; }

void measure(const Family& family, const Condition& c, const Options& options, Children& children) {
  const auto& sentences = family.sentences;
  std::vector<std::vector<float>> speech;  // each sentence at the condition's level, trimmed
  for (const auto& s : sentences) speech.push_back(at_level(trimmed(s.audio), c.db));
  auto with_silence = [](const std::vector<float>& words, double before, double after) {
    auto audio = needle_test::silence(before);
    needle_test::append(audio, words);
    needle_test::append(audio, needle_test::silence(after));
    return audio;
  };

  std::vector<std::function<void()>> bodies;
  std::vector<double> durations;  // of each body's audio
  std::deque<std::vector<float>> audio;  // each body's audio, where the body finds it
  auto add_body = [&](std::vector<float> a, bool whole) {
    audio.push_back(std::move(a));
    const auto& held = audio.back();
    durations.push_back(seconds(held));
    if (whole)
      bodies.push_back([&held] {
        double cpu = process_cpu();
        auto began = Clock::now();
        auto text = transcribe(held);
        print(text, process_cpu() - cpu, ms_since(began));
      });
    else
      bodies.push_back([&held] { dictate(held); });
  };
  for (const auto& s : speech) {
    double p = power(s);
    add_body(under(c, with_silence(s, kLead, kTail), p), true);
    for (double r : options.releases) add_body(under(c, with_silence(s, kLead, r), p), false);
  }
  // Long dictations: three or six sentences spoken as one, a comma's pause
  // between them, or none at all.
  struct Long {
    std::size_t sentences;
    double gap;
    const char* name;
    std::vector<std::string> said;
  };
  std::vector<Long> longs;
  if (options.long_dictations)
    longs = {{3, 0.25, "with 0.25 s pauses"}, {3, 0.0, "without a pause"}, {6, 0.0, "without a pause"}};
  for (auto& kind : longs)
    for (std::size_t i = 0; i + kind.sentences <= speech.size() && kind.said.size() < 4; i += 6) {
      std::vector<float> words;
      std::string said;
      for (std::size_t k = i; k < i + kind.sentences; ++k) {
        needle_test::append(words, speech[k]);
        if (k + 1 < i + kind.sentences && kind.gap > 0) needle_test::append(words, needle_test::silence(kind.gap));
        said += (said.empty() ? "" : " ") + sentences[k].text;
      }
      kind.said.push_back(said);
      double p = power(words);
      add_body(under(c, with_silence(words, kLead, kTail), p), true);
      for (double r : options.releases) add_body(under(c, with_silence(words, kLead, r), p), false);
    }
  // Live: five sentences of one voice to a stream.
  std::deque<std::vector<double>> starts;
  for (std::size_t first = 0; first < sentences.size(); first += kPerStream) {
    std::vector<float> s = needle_test::silence(kLead);
    std::vector<double> at;
    double p = 0;
    std::size_t n = 0;
    for (std::size_t i = first; i < std::min(sentences.size(), first + kPerStream); ++i) {
      at.push_back(seconds(s));
      auto words = at_level(trimmed(sentences[i].in_stream), c.db);
      p += power(words);
      ++n;
      needle_test::append(s, words);
      needle_test::append(s, needle_test::silence(kPause));
    }
    audio.push_back(under(c, s, p / double(n)));
    durations.push_back(seconds(audio.back()));
    starts.push_back(at);
    const auto& held = audio.back();
    const auto& when = starts.back();
    bodies.push_back([&held, &when] { live(held, when); });
  }

  auto heard = children.run(bodies);
  Tally file, dictation[kMaxReleases], live_tally;
  Timing file_time, dictation_time[kMaxReleases], live_time;
  struct LongTally {
    Tally file, dictation[kMaxReleases];
    Timing time[kMaxReleases];
  };
  std::vector<LongTally> long_tally(longs.size());
  std::size_t k = 0;
  auto one = [&](std::size_t index) { return read_measured(heard[index].empty() ? "" : heard[index][0]); };
  for (const auto& s : sentences) {
    auto m = one(k);
    file.add(s.text, m.text);
    file_time.add(m, durations[k]);
    ++k;
    for (std::size_t r = 0; r < options.releases.size(); ++r, ++k) {
      m = one(k);
      dictation[r].add(s.text, m.text);
      dictation_time[r].add(m, durations[k]);
    }
  }
  for (std::size_t l = 0; l < longs.size(); ++l)
    for (const auto& said : longs[l].said) {
      auto m = one(k);
      long_tally[l].file.add(said, m.text);
      ++k;
      for (std::size_t r = 0; r < options.releases.size(); ++r, ++k) {
        m = one(k);
        long_tally[l].dictation[r].add(said, m.text);
        long_tally[l].time[r].add(m, durations[k]);
      }
    }
  for (std::size_t stream = 0; stream < starts.size(); ++stream, ++k) {
    auto& lines = heard[k];
    lines.resize(starts[stream].size() + 1);
    for (std::size_t i = 0; i < starts[stream].size(); ++i)
      live_tally.add(sentences[stream * kPerStream + i].text, lines[i]);
    live_time.add(read_measured(lines.back()), durations[k]);
  }

  std::printf("  %-12s file  WER %-14s CPU %s s/s\n", c.name.c_str(), file.show().c_str(), file_time.load().c_str());
  for (std::size_t r = 0; r < options.releases.size(); ++r)
    std::printf("  %-12s dictation released %.1f s after: WER %-14s CPU %s s/s, release to text %s (CPU %s), as the file %zu/%zu\n", "",
                options.releases[r], dictation[r].show().c_str(), dictation_time[r].load().c_str(),
                dictation_time[r].delays().c_str(), dictation_time[r].release_cpu().c_str(),
                dictation_time[r].as_file, dictation_time[r].ms.size());
  std::printf("  %-12s Live  WER %-14s CPU %s s/s (%.2fx the same audio as a file), longest 1 s step %s\n", "",
              live_tally.show().c_str(), live_time.load().c_str(),
              live_time.other_sum > 0 ? live_time.cpu / live_time.other_sum : 0.0, live_time.delays().c_str());
  for (std::size_t l = 0; l < longs.size(); ++l) {
    const auto& t = long_tally[l];
    const std::size_t n = longs[l].said.size();
    if (n == 0) continue;
    std::printf("  %-12s long %s (%zu of about %.0f s): file WER %s\n", "", longs[l].name, n,
                t.time[0].seconds / double(n) - kLead - options.releases[0], t.file.show().c_str());
    for (std::size_t r = 0; r < options.releases.size(); ++r)
      std::printf("  %-12s   released %.1f s after: WER %-14s release to text %s (CPU %s), as the file %zu/%zu\n", "",
                  options.releases[r], t.dictation[r].show().c_str(), t.time[r].delays().c_str(),
                  t.time[r].release_cpu().c_str(), t.time[r].as_file, t.time[r].ms.size());
  }

  std::fflush(stdout);
}

Options parse(int argc, char** argv) {
  Options o;
  bool model_given = false;
  std::string conditions = "0,12,20,26,26+dc0.005,26+dc0.01,pink20,pink10,babble20,babble10";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--jobs") {
      o.jobs = std::stoi(value());
    } else if (a == "--voices") {
      o.voices = split(value());
      for (const auto& v : o.voices)
        if (v != "espeak" && v != "flite" && v != "recorded")
          throw std::invalid_argument("unknown voice family '" + v + "'");
    } else if (a == "--conditions") {
      conditions = value();
    } else if (a == "--releases") {
      o.releases.clear();
      for (const auto& r : split(value())) o.releases.push_back(std::stod(r));
      if (o.releases.empty() || o.releases.size() > kMaxReleases)
        throw std::invalid_argument("--releases takes 1 to 8 times");
    } else if (a == "--step") {
      double step = std::stod(value());
      if (!(step >= 0.01 && step <= 10)) throw std::invalid_argument("--step takes 0.01 to 10 seconds");
      dictation_step = std::size_t(step * 16000);
    } else if (a == "--no-long") {
      o.long_dictations = false;
    } else if (!a.empty() && a[0] == '-') {
      throw std::invalid_argument("unknown option '" + a + "'");
    } else if (!model_given) {
      o.model = a;
      model_given = true;
    } else {
      throw std::invalid_argument("more than one model file given");
    }
  }
  for (const auto& c : split(conditions)) o.conditions.push_back(parse_condition(c));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_release: %s\n\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    auto model = needle_test::read_bytes(options.model);
    if (needle_load(model.data(), model.size()) < 0)
      throw std::runtime_error(options.model + ": " + needle_last_error());
    auto voices = families(options.voices);
    babble(1);  // made once, before the children are forked
    std::printf("%s\nword error rate (sentences right of all); CPU seconds per second of audio;\n"
                "release to text and Live's longest step: median/worst\n",
                options.model.c_str());
    Children children(options.jobs);
    for (const auto& family : voices) {
      std::printf("\n%s: %zu sentences\n", family.name.c_str(), family.sentences.size());
      for (const auto& c : options.conditions) measure(family, c, options, children);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_release: %s\n", e.what());
    return 1;
  }
}
