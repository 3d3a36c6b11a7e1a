// Real-time factor of the needle engine on a minute of spoken English:
// processing time (wall clock and CPU) divided by the audio's duration, for
// whole 30-second windows and for one-second streaming steps; and the time a
// dictation waits for its text once the keys are let go.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "needle/needle.h"
#include "speech_fixture.hpp"

namespace {

const char kUsage[] =
    "usage: needle_rtf [MODEL_FILE...]\n"
    "\n"
    "Real-time factor of the speech engine on a minute of spoken phrases, each followed by a\n"
    "pause: wall-clock and CPU seconds per second of audio, for whole 30-second windows and for\n"
    "one-second streaming steps. Then dictations: each phrase streamed alone in one-second\n"
    "steps; the keys are let go as it ends, and the time from there to the text (the last\n"
    "step and the stop) is shown.\n"
    "\n"
    "  MODEL_FILE   speech model files (default: the build's phrases model and general model)\n"
    "  --help       this text\n";

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system time during a run cannot bend the
// figures.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds this thread has used.
double cpu_seconds() {
  // This clock counts only the calling thread; work done on other threads would not show in the
  // CPU figures.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// How many of the spoken sentences the text holds, in order (the longest
// common subsequence of its sentences and theirs).
int sentences_found(const std::string& text, const std::vector<std::string>& spoken) {
  // A sentence is what stands before a full stop. Text after the last stop is dropped: "Turn left.
  // Go on" yields only "turn left". Lower-casing is needed because the engine writes a capital
  // first letter.
  std::vector<std::string> heard;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('.', from)) != std::string::npos; from = end + 1) {
    std::string sentence = text.substr(from, end - from);
    // When there is nothing but spaces, find_first_not_of gives npos and erase clears the whole
    // string.
    sentence.erase(0, sentence.find_first_not_of(' '));
    for (char& c : sentence) c = char(std::tolower(static_cast<unsigned char>(c)));
    heard.push_back(sentence);
  }
  // best[i][k] is the answer for the first i spoken and first k heard sentences; row and column 0
  // stay 0. Spoken a, b, c against heard a, c gives 2, and a sentence heard out of order does not
  // add to the count.
  std::vector<std::vector<int>> best(spoken.size() + 1, std::vector<int>(heard.size() + 1));
  for (std::size_t i = 1; i <= spoken.size(); ++i)
    for (std::size_t k = 1; k <= heard.size(); ++k)
      best[i][k] = spoken[i - 1] == heard[k - 1] ? best[i - 1][k - 1] + 1
                                                 : std::max(best[i - 1][k], best[i][k - 1]);
  return best[spoken.size()][heard.size()];
}

using Dictations = std::vector<std::pair<std::string, std::vector<float>>>;

// Measures one model and prints its figures only once all its passes have run. A failed load or
// recognition step prints the engine's reason and returns false, so the caller can go on with the
// next model.
bool run(const std::string& model_path, const std::vector<float>& audio,
         const std::vector<std::string>& spoken, const Dictations& dictations) {
  std::vector<char> out(262144);
  // The file is read before the clock starts, so the load time leaves out the disk.
  auto model = needle_test::read_bytes(model_path);
  auto start = Clock::now();
  if (needle_load(model.data(), model.size()) < 0) {
    std::printf("%s: %s\n", model_path.c_str(), needle_last_error());
    return false;
  }
  double load = seconds_since(start);
  double duration = double(audio.size()) / 16000;

  std::string whole_text;
  start = Clock::now();
  double cpu = cpu_seconds();
  // 480000 samples are 30 seconds at 16 kHz. Audio of 984000 samples goes in as 480000, 480000 and
  // 24000, with `more` true, true and false, so speech cut at a window's edge is not closed as a
  // sentence there.
  for (std::size_t at = 0; at < audio.size(); at += 480000) {
    std::size_t n = std::min<std::size_t>(480000, audio.size() - at);
    bool more = at + n < audio.size();
    if (needle_transcribe(audio.data() + at, std::uint32_t(n), "en", nullptr, more ? 1 : 0,
                          out.data(), std::uint32_t(out.size())) < 0) {
      std::printf("transcribe failed: %s\n", needle_last_error());
      return false;
    }
    // The engine ends its JSON with a NUL, which is where parsing stops, whatever an earlier,
    // longer result left behind it in the buffer. Parsing counts towards the measured time.
    whole_text += nlohmann::json::parse(out.data())["text"].get<std::string>() + " ";
  }
  double whole = seconds_since(start);
  double whole_cpu = cpu_seconds() - cpu;

  std::string stream_text;
  // Ends any open stream before the clock starts, so the first step below begins a new one at time
  // 0.
  needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size()));
  start = Clock::now();
  cpu = cpu_seconds();
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    std::size_t n = std::min<std::size_t>(16000, audio.size() - at);
    if (needle_stream_transcribe_process(audio.data() + at, std::uint32_t(n), "en", nullptr,
                                         out.data(), std::uint32_t(out.size())) < 0) {
      std::printf("stream step failed: %s\n", needle_last_error());
      return false;
    }
    stream_text += nlohmann::json::parse(out.data())["text"].get<std::string>() + " ";
  }
  // The stop turns the speech still pending into final text; without it the last sentence could be
  // missing from the count.
  needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size()));
  stream_text += nlohmann::json::parse(out.data())["text"].get<std::string>();
  double streamed = seconds_since(start);
  double streamed_cpu = cpu_seconds() - cpu;

  // Dictations: the text comes once the last step and the stop have run.
  std::vector<double> waits;
  double dictated = 0, dictation_cpu = 0;
  for (const auto& [phrase, speech] : dictations) {
    std::vector<float> held = needle_test::silence(0.3);
    needle_test::append(held, speech);
    needle_test::append(held, needle_test::silence(0.2));
    dictated += double(held.size()) / 16000;
    cpu = cpu_seconds();
    // Start of the final step, which is never empty. For 40000 samples it is 39999 / 16000 * 16000
    // = 32000, leaving 8000; for exactly 32000 it is 16000, leaving a full second.
    std::size_t last = (held.size() - 1) / 16000 * 16000;
    for (std::size_t at = 0; at < last; at += 16000)
      if (needle_stream_transcribe_process(held.data() + at, 16000, "en", nullptr, out.data(),
                                           std::uint32_t(out.size())) < 0) {
        std::printf("stream step failed: %s\n", needle_last_error());
        return false;
      }
    // The earlier steps have returned by now, so the wait holds just the work left at release: the
    // final step and the stop.
    auto released = Clock::now();
    if (needle_stream_transcribe_process(held.data() + last, std::uint32_t(held.size() - last), "en",
                                         nullptr, out.data(), std::uint32_t(out.size())) < 0 ||
        needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size())) < 0) {
      std::printf("dictation failed: %s\n", needle_last_error());
      return false;
    }
    waits.push_back(seconds_since(released) * 1000);
    // Unlike the wait, the CPU time covers the steps before the release too, and is later divided
    // by the length of all dictations, silence included.
    dictation_cpu += cpu_seconds() - cpu;
  }
  // Sorting puts the median in the middle and the longest wait at the back. With an even number,
  // such as 6, index 3 is the upper of the two middle values.
  std::sort(waits.begin(), waits.end());

  std::printf("%s\n", model_path.c_str());
  std::printf("  load                 %8.0f ms\n", load * 1000);
  // A factor below 1 is faster than real time: 1500 ms for 60 s of audio shows as 0.0250.
  std::printf("  whole 30 s windows   RTF %.4f, CPU %.4f s per s (%.0f ms for %.1f s), %d of %zu sentences found\n",
              whole / duration, whole_cpu / duration, whole * 1000, duration,
              sentences_found(whole_text, spoken), spoken.size());
  std::printf("  1 s streaming steps  RTF %.4f, CPU %.4f s per s (%.0f ms for %.1f s), %d of %zu sentences found\n",
              streamed / duration, streamed_cpu / duration, streamed * 1000, duration,
              sentences_found(stream_text, spoken), spoken.size());
  // Indexing the middle and taking the back both need at least one dictation.
  std::printf("  %zu dictations       CPU %.4f s per s; from release to text: median %.1f ms, max %.1f ms\n",
              waits.size(), dictation_cpu / dictated, waits[waits.size() / 2], waits.back());
  return true;
}

}  // namespace

// Exits with 0 when all models ran, 1 when one failed or something threw, and 2 for an unknown
// option. The audio is made once and shared, so the models are compared on the same samples.
int main(int argc, char** argv) {
  try {
    std::vector<std::string> models(argv + 1, argv + argc);
    // Arguments are looked at in order, so the first help or unknown option decides, before any
    // speech is made.
    for (const auto& m : models)
      if (m == "--help" || m == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (!m.empty() && m[0] == '-') {
        std::fprintf(stderr, "needle_rtf: unknown option '%s'\n\n%s", m.c_str(), kUsage);
        return 2;
      }
    if (models.empty()) models = {NEEDLE_PHRASES_MODEL_FILE, NEEDLE_MODEL_FILE};

    // A minute of the grammar's phrases, each followed by a pause.
    std::vector<float> audio = needle_test::silence(0.5);
    std::vector<std::string> spoken;
    const auto& phrases = needle_test::grammar_phrases();
    // Phrases repeat in turn until 960000 samples are reached; the last phrase and its pause may
    // carry the audio past the minute.
    for (std::size_t i = 0; audio.size() < 60 * 16000; ++i) {
      const auto& phrase = phrases[i % phrases.size()];
      needle_test::append(audio, needle_test::speak(phrase));
      // The pause runs through 0.8, 0.9, 1.0 and 1.1 seconds, so the sentence ends do not all look
      // alike to the engine.
      needle_test::append(audio, needle_test::silence(0.8 + 0.1 * double(i % 4)));
      spoken.push_back(phrase);
    }
    Dictations dictations;
    const needle_test::Voice voices[] = {{"en-us", 175}, {"en-gb", 170}, {"en-us+f3", 160}};
    // Each phrase is spoken once by each voice, so 10 phrases would give 30 dictations. The bound
    // must stay within the length of `voices`.
    for (int round = 0; round < 3; ++round)
      for (const auto& phrase : phrases) dictations.emplace_back(phrase, needle_test::speak(phrase, voices[round]));
    bool all_ran = true;
    // run stands on the left of && so that it is called even after an earlier model has failed.
    for (const auto& model : models) all_ran = run(model, audio, spoken, dictations) && all_ran;
    return all_ran ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_rtf: %s\n", e.what());
    return 1;
  }
}
