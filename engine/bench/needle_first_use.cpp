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
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "needle/needle.h"
#include "speech_bench.hpp"
#include "speech_fixture.hpp"

namespace {

using namespace needle_bench;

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
