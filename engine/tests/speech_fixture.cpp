/*
 * Makes test audio by running command-line programs and reading back the files they write. A speak
 * call builds a cache key and a command. On a miss the synthesizer writes a WAV file, sox turns it
 * into raw floats, and the samples are kept under the key until the process ends. The intermediate
 * files have fixed names in one scratch folder and the cache has no lock, so calls must come one
 * at a time. A program that fails, or a file that cannot be opened, ends in a std::runtime_error.
 */
#include "speech_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

extern char** environ;

namespace needle_test {
namespace {

namespace fs = std::filesystem;

// The pointers in `args` point into the strings of `argv`, so `argv` must stay unchanged until the
// child is started.
void run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With all three streams on /dev/null the child can't wait for input or mix its output with the
  // test's; its exit status is all that reports a failure.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status: on Linux an exit code of 1 reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")");
}

// A private folder for the synthesised files, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "needle-speech-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& scratch_folder() {
  static Scratch scratch;
  return scratch.path;
}

}  // namespace

const std::vector<std::string>& grammar_phrases() {
  static const std::vector<std::string> phrases = {
      "turn on the kitchen light",        "what time is it",
      "open the front door",              "please call my sister tomorrow",
      "the weather is nice today",        "i would like a cup of coffee",
      "where is the train station",       "send the report to the office",
      "close all the windows",            "play some music in the living room",
  };
  return phrases;
}

// The samples of an audio file sox reads, as 16 kHz mono floats.
std::vector<float> read_audio(const std::string& path) {
  fs::path raw = scratch_folder() / "speech.f32";
  run({"sox", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-r", "16000",
       raw.string()});
  auto bytes = read_bytes(raw.string());
  // Each sample is 4 bytes, so 64,000 bytes give 16,000 samples, one second.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

namespace {

// The speech a synthesizer writes to a WAV file, once per key.
std::vector<float> synthesised(const std::vector<std::string>& key,
                               const std::function<std::vector<std::string>(const std::string&)>& command) {
  // Keys start with the program's name, so the same text from two synthesizers gets two entries.
  static std::map<std::vector<std::string>, std::vector<float>> cache;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  fs::path wav = scratch_folder() / "speech.wav";
  run(command(wav.string()));
  return cache.emplace(key, read_audio(wav.string())).first->second;
}

}  // namespace

std::vector<float> speak(const std::string& text, const Voice& voice) {
  std::string speed = std::to_string(voice.words_per_minute);
  return synthesised({"espeak-ng", text, voice.name, speed}, [&](const std::string& wav) {
    return std::vector<std::string>{"espeak-ng", "-v", voice.name, "-s", speed, "-w", wav, text};
  });
}

std::vector<float> speak_flite(const std::string& text, const std::string& voice) {
  return synthesised({"flite", text, voice}, [&](const std::string& wav) {
    return std::vector<std::string>{"flite", "-voice", voice, "-t", text, "-o", wav};
  });
}

std::vector<float> silence(double seconds) { return std::vector<float>(std::size_t(seconds * 16000)); }

void append(std::vector<float>& all, const std::vector<float>& more) {
  all.insert(all.end(), more.begin(), more.end());
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace needle_test
