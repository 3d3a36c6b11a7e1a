// Benchmark of the translation runtime on a generated model of Argos size (6+6 layers,
// width 512, feed-forward 2048, 8 heads, 32k vocabulary, shared embeddings and tied
// projection, written in the current converter layout: binary version 6, embeddings_0,
// int8 or float32): load time, one and three sentences with the model loaded (the first
// call, then the median of --repeat calls 0.3 s apart, for one sentence also its CPU time),
// generated tokens per second with beam 4 over a batch of 50 sentences, and peak memory.
// Random weights make hypotheses run to the length cap, so caps 256 and 64 are reported.
// Each measurement runs in a child process of its own so that peak memory is its own, with
// NMT_KERNEL set to each of --kernels in turn ("default": unset); --rounds repeats the whole
// grid, so that the kernels and thread counts compared run alternately on a machine whose
// load changes, and reports medians. --keep DIR writes the model to DIR and the sentences to
// DIR/sentences.txt (pieces separated by spaces), for runs of other runtimes on the same.
// It says which int8 kernel and float code the default chose on this processor.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu.hpp"
#include "model_writer.hpp"
#include "nmt/translator.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: nmt_bench [--sentences 50] [--caps 256,64] [--threads 1,4] [--repeat 3] [--weights int8|float32]\n"
    "                 [--kernels default,avx2,...] [--rounds 1] [--model DIR | --keep DIR]\n"
    "  --sentences 0 measures only one and three sentences; --kernels names values of NMT_KERNEL\n"
    "  (default: unset); --rounds repeats every measurement in turn and reports medians.\n";

constexpr std::size_t kMaxRepeat = 100;
constexpr auto kPause = std::chrono::milliseconds(300);

struct Measure {
  double load_seconds = 0, first_seconds = 0, one_seconds = 0, one_cpu_seconds = 0, three_seconds = 0,
         translate_seconds = 0, cpu_seconds = 0;
  long tokens = 0;
  long peak_kib = 0;
  nmt::cpu::Plan plan;  // what ran
};

std::vector<std::string> parse_names(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::vector<std::size_t> parse_list(const std::string& s) {
  std::vector<std::size_t> out;
  for (const auto& item : parse_names(s)) out.push_back(std::stoul(item));
  return out;
}

// The machine's load average over the last minute.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return in ? one : "?";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the process (all its threads), user and system.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `texts` holds at least three sentences; the first `batch_size` make the batch.
Measure run(const std::string& model, std::size_t threads, std::size_t cap, std::size_t repeat,
            const std::vector<std::vector<std::string>>& texts, std::size_t batch_size) {
  Measure m;
  const auto t0 = Clock::now();
  const nmt::Translator translator(model, {threads});
  m.load_seconds = seconds_since(t0);
  nmt::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = cap;
  // A typed or spoken text: one sentence, then three, as the program sends them. The
  // first call after loading is reported on its own.
  const std::vector<std::vector<std::string>> one = {texts.at(0)}, three = {texts.at(0), texts.at(1), texts.at(2)};
  auto t = Clock::now();
  translator.translate_batch(one, options);
  m.first_seconds = seconds_since(t);
  std::vector<double> ones, one_cpus, threes;
  for (std::size_t i = 0; i < repeat; ++i) {
    // Sentences come a while apart, as when they are spoken or typed.
    std::this_thread::sleep_for(kPause);
    t = Clock::now();
    const double cpu = cpu_seconds();
    translator.translate_batch(one, options);
    ones.push_back(seconds_since(t));
    one_cpus.push_back(cpu_seconds() - cpu);
    std::this_thread::sleep_for(kPause);
    t = Clock::now();
    translator.translate_batch(three, options);
    threes.push_back(seconds_since(t));
  }
  m.one_seconds = median(ones);
  m.one_cpu_seconds = median(one_cpus);
  m.three_seconds = median(threes);
  if (batch_size > 0) {
    const std::vector<std::vector<std::string>> batch(texts.begin(), texts.begin() + batch_size);
    const double cpu = cpu_seconds();
    t = Clock::now();
    const auto results = translator.translate_batch(batch, options);
    m.translate_seconds = seconds_since(t);
    for (const auto& r : results) m.tokens += static_cast<long>(r.hypotheses.at(0).size());
    m.cpu_seconds = cpu_seconds() - cpu;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  m.peak_kib = usage.ru_maxrss;
  m.plan = nmt::cpu::plan();
  return m;
}

// Runs `run` in a child process with NMT_KERNEL set to `kernel` ("default": unset) and reads
// its measure back through a pipe.
bool run_isolated(const std::string& kernel, const std::string& model, std::size_t threads, std::size_t cap,
                  std::size_t repeat, const std::vector<std::vector<std::string>>& texts, std::size_t batch_size,
                  Measure& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    if (kernel == "default")
      unsetenv("NMT_KERNEL");
    else
      setenv("NMT_KERNEL", kernel.c_str(), 1);
    int status = 0;
    try {
      const Measure m = run(model, threads, cap, repeat, texts, batch_size);
      if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) status = 1;
    } catch (const std::exception& e) {
      std::cerr << "nmt_bench: " << e.what() << '\n';
      status = 1;
    }
    close(fds[1]);
    _exit(status);
  }
  close(fds[1]);
  const bool ok = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sentences = 50, repeat = 3;
  std::size_t rounds = 1;
  std::vector<std::size_t> caps = {256, 64}, thread_counts = {1, 4};
  std::vector<std::string> kernels = {"default"};
  std::string model, keep, weights = "int8";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  if (argc % 2 == 0) {
    std::cerr << kUsage;
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--sentences") sentences = std::stoul(value);
    else if (arg == "--repeat") repeat = std::stoul(value);
    else if (arg == "--rounds") rounds = std::stoul(value);
    else if (arg == "--kernels") kernels = parse_names(value);
    else if (arg == "--keep") keep = value;
    else if (arg == "--caps") caps = parse_list(value);
    else if (arg == "--threads") thread_counts = parse_list(value);
    else if (arg == "--model") model = value;
    else if (arg == "--weights" && (value == "int8" || value == "float32")) weights = value;
    else {
      std::cerr << kUsage;
      return 2;
    }
  }

  if (repeat == 0 || repeat > kMaxRepeat || rounds == 0 || rounds > kMaxRepeat || kernels.empty() ||
      (!model.empty() && !keep.empty())) {
    std::cerr << kUsage;
    return 2;
  }

  std::vector<std::string> vocabulary = {"<blank>", "<s>", "</s>"};
  for (int i = 0; vocabulary.size() < 32000; ++i) vocabulary.push_back("w" + std::to_string(i));
  nmt::testing::TempDir dir;
  if (model.empty()) {
    nmt::testing::TransformerOptions o;
    o.weights = weights == "int8" ? nmt::testing::Weights::int8 : nmt::testing::Weights::f32;
    o.encoder_layers = o.decoder_layers = 6;
    o.depth = 512;
    o.heads = 8;
    o.ffn = 2048;
    o.vocabulary = vocabulary;
    o.shared_embeddings = o.tied_projection = true;
    std::cerr << "writing a random 6+6 layer " << weights << " model...\n";
    model = keep.empty() ? dir.str() : keep;
    std::filesystem::create_directories(model);
    nmt::testing::write_random_transformer(model, o);
  }

  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> length(10, 40), token(3, vocabulary.size() - 1);
  std::vector<std::vector<std::string>> texts(std::max<std::size_t>(sentences, 3));
  for (auto& s : texts)
    for (std::size_t n = length(rng); n > 0; --n) s.push_back(vocabulary[token(rng)]);
  if (!keep.empty()) {
    std::ofstream out(std::filesystem::path(keep) / "sentences.txt");
    for (const auto& s : texts) {
      for (std::size_t i = 0; i < s.size(); ++i) out << (i ? " " : "") << s[i];
      out << '\n';
    }
    if (!out) {
      std::cerr << "nmt_bench: cannot write the sentences to " << keep << '\n';
      return 1;
    }
  }

  // Every measurement of the grid once per round, in the same order each round.
  struct Cell {
    std::string kernel;
    std::size_t threads, cap;
    std::vector<Measure> measures;
  };
  std::vector<Cell> cells;
  for (auto cap : caps)
    for (auto threads : thread_counts)
      for (const auto& kernel : kernels) cells.push_back({kernel, threads, cap, {}});
  const std::string load_before = load_average();
  for (std::size_t round = 0; round < rounds; ++round)
    for (auto& cell : cells) {
      Measure m;
      if (!run_isolated(cell.kernel, model, cell.threads, cell.cap, repeat, texts, sentences, m)) {
        std::cerr << "nmt_bench: the measurement failed\n";
        return 1;
      }
      cell.measures.push_back(m);
    }

  // tokens per CPU-second, and the CPU time of one sentence, tell the work done apart from
  // how busy the machine is.
  std::printf("load average %s before, %s after; medians of %zu round%s\n", load_before.c_str(),
              load_average().c_str(), rounds, rounds == 1 ? "" : "s");
  for (const auto& cell : cells)
    if (cell.kernel == "default") {
      const auto& plan = cell.measures.front().plan;
      std::printf("default: the %s int8 kernel, %s float code\n", nmt::cpu::name(plan.int8), nmt::cpu::name(plan.floats));
      break;
    }
  std::printf("%-11s %-8s %-4s %8s %9s %10s %9s %14s %9s %10s %9s %10s %9s %11s\n", "kernel", "threads", "cap", "tokens",
              "seconds", "tokens/s", "cpu (s)", "tokens/cpu-s", "load (s)", "first (s)", "1 sent(s)", "1 sent cpu",
              "3 sent(s)", "peak (MiB)");
  for (const auto& cell : cells) {
    const auto med = [&](auto field) {
      std::vector<double> values;
      for (const auto& m : cell.measures) values.push_back(field(m));
      return median(values);
    };
    const bool batch_run = sentences > 0;
    std::printf("%-11s %-8zu %-4zu %8.0f %9.2f %10.1f %9.2f %14.1f %9.3f %10.3f %9.3f %10.3f %9.3f %11.1f\n",
                cell.kernel.c_str(), cell.threads, cell.cap, med([](const Measure& m) { return double(m.tokens); }),
                med([](const Measure& m) { return m.translate_seconds; }),
                batch_run ? med([](const Measure& m) { return m.tokens / m.translate_seconds; }) : 0.,
                med([](const Measure& m) { return m.cpu_seconds; }),
                batch_run ? med([](const Measure& m) { return m.tokens / m.cpu_seconds; }) : 0.,
                med([](const Measure& m) { return m.load_seconds; }), med([](const Measure& m) { return m.first_seconds; }),
                med([](const Measure& m) { return m.one_seconds; }), med([](const Measure& m) { return m.one_cpu_seconds; }),
                med([](const Measure& m) { return m.three_seconds; }),
                med([](const Measure& m) { return m.peak_kib / 1024.0; }));
  }
  return 0;
}
