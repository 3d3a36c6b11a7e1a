// Real-time factor of the needle engine on a minute of spoken English:
// processing time divided by the audio's duration, for whole 30-second
// windows and for one-second streaming steps.
//
//   needle_rtf [MODEL_FILE...]    (default: the phrases model and the general model)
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many of the spoken sentences the text holds, in order (the longest
// common subsequence of its sentences and theirs).
int sentences_found(const std::string& text, const std::vector<std::string>& spoken) {
  std::vector<std::string> heard;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('.', from)) != std::string::npos; from = end + 1) {
    std::string sentence = text.substr(from, end - from);
    sentence.erase(0, sentence.find_first_not_of(' '));
    for (char& c : sentence) c = char(std::tolower(static_cast<unsigned char>(c)));
    heard.push_back(sentence);
  }
  std::vector<std::vector<int>> best(spoken.size() + 1, std::vector<int>(heard.size() + 1));
  for (std::size_t i = 1; i <= spoken.size(); ++i)
    for (std::size_t k = 1; k <= heard.size(); ++k)
      best[i][k] = spoken[i - 1] == heard[k - 1] ? best[i - 1][k - 1] + 1
                                                 : std::max(best[i - 1][k], best[i][k - 1]);
  return best[spoken.size()][heard.size()];
}

void run(const std::string& model_path, const std::vector<float>& audio,
         const std::vector<std::string>& spoken) {
  std::vector<char> out(262144);
  auto model = needle_test::read_bytes(model_path);
  auto start = Clock::now();
  if (needle_load(model.data(), model.size()) < 0) {
    std::printf("%s: %s\n", model_path.c_str(), needle_last_error());
    return;
  }
  double load = seconds_since(start);
  double duration = double(audio.size()) / 16000;

  std::string whole_text;
  start = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 480000) {
    std::size_t n = std::min<std::size_t>(480000, audio.size() - at);
    bool more = at + n < audio.size();
    if (needle_transcribe(audio.data() + at, std::uint32_t(n), "en", nullptr, more ? 1 : 0,
                          out.data(), std::uint32_t(out.size())) < 0) {
      std::printf("transcribe failed: %s\n", needle_last_error());
      return;
    }
    whole_text += nlohmann::json::parse(out.data())["text"].get<std::string>() + " ";
  }
  double whole = seconds_since(start);

  std::string stream_text;
  needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size()));
  start = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += 16000) {
    std::size_t n = std::min<std::size_t>(16000, audio.size() - at);
    if (needle_stream_transcribe_process(audio.data() + at, std::uint32_t(n), "en", nullptr,
                                         out.data(), std::uint32_t(out.size())) < 0) {
      std::printf("stream step failed: %s\n", needle_last_error());
      return;
    }
    stream_text += nlohmann::json::parse(out.data())["text"].get<std::string>() + " ";
  }
  needle_stream_transcribe_stop(out.data(), std::uint32_t(out.size()));
  stream_text += nlohmann::json::parse(out.data())["text"].get<std::string>();
  double streamed = seconds_since(start);

  std::printf("%s\n", model_path.c_str());
  std::printf("  load                 %8.0f ms\n", load * 1000);
  std::printf("  whole 30 s windows   RTF %.4f (%.0f ms for %.1f s), %d of %zu sentences found\n",
              whole / duration, whole * 1000, duration, sentences_found(whole_text, spoken), spoken.size());
  std::printf("  1 s streaming steps  RTF %.4f (%.0f ms for %.1f s), %d of %zu sentences found\n",
              streamed / duration, streamed * 1000, duration, sentences_found(stream_text, spoken),
              spoken.size());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> models(argv + 1, argv + argc);
    if (models.empty()) models = {NEEDLE_PHRASES_MODEL_FILE, NEEDLE_MODEL_FILE};

    // A minute of the grammar's phrases, each followed by a pause.
    std::vector<float> audio = needle_test::silence(0.5);
    std::vector<std::string> spoken;
    const auto& phrases = needle_test::grammar_phrases();
    for (std::size_t i = 0; audio.size() < 60 * 16000; ++i) {
      const auto& phrase = phrases[i % phrases.size()];
      needle_test::append(audio, needle_test::speak(phrase));
      needle_test::append(audio, needle_test::silence(0.8 + 0.1 * double(i % 4)));
      spoken.push_back(phrase);
    }
    for (const auto& model : models) run(model, audio, spoken);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "needle_rtf: %s\n", e.what());
    return 1;
  }
}
