// The memory a model takes: its weights are packed for the products where they were read,
// so loading a model holds about one copy of its file.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cpu.hpp"
#include "model.hpp"
#include "model_writer.hpp"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or nullopt.
std::optional<std::int64_t> status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return std::nullopt;
}

// Restarts the count of the process's peak resident memory (VmHWM) from its resident memory now.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The peak resident memory, in bytes, that loading the model in `dir` adds to the process.
std::optional<std::int64_t> memory_of_load(const std::string& dir, nmt::cpu::Int8Kernel kernel) {
  malloc_trim(0);  // memory freed before is not there to reuse
  if (!reset_peak()) return std::nullopt;
  const auto before = status_kib("VmRSS");
  const auto model = nmt::load_model(dir, kernel);
  const auto peak = status_kib("VmHWM");
  if (!before || !peak) return std::nullopt;
  return (*peak - *before) * 1024;
}

// Packing the weights in a memory of their own would hold the weights twice while the model
// is built; where they were read, the load holds about the file.
TEST(LoadMemory, WeightsArePackedWhereTheyWereRead) {
  for (const auto weights : {nmt::testing::Weights::int8, nmt::testing::Weights::f32}) {
    const bool int8 = weights == nmt::testing::Weights::int8;
    SCOPED_TRACE(int8 ? "int8" : "float32");
    nmt::testing::TempDir dir;
    nmt::testing::TransformerOptions o;
    o.weights = weights;
    o.depth = 384;
    o.heads = 4;
    o.ffn = 1536;
    o.encoder_layers = o.decoder_layers = int8 ? 4 : 1;
    o.vocabulary = {"<blank>", "<s>", "</s>"};
    for (int i = 0; o.vocabulary.size() < 8000; ++i) o.vocabulary.push_back("w" + std::to_string(i));
    nmt::testing::write_random_transformer(dir.path(), o);
    const auto file = static_cast<std::int64_t>(std::filesystem::file_size(dir.path() / "model.bin"));
    ASSERT_GT(file, 12 << 20) << "the weights are most of what a load holds";

    const auto kernel = nmt::cpu::plan().int8;
    const auto grown = memory_of_load(dir.str(), kernel);
    if (!grown) GTEST_SKIP() << "this system does not tell a process's peak memory (/proc/self/clear_refs)";
    EXPECT_LT(*grown, file + file / 4) << "loading " << file << " bytes of model.bin on " << nmt::cpu::name(kernel);
  }
}

}  // namespace
