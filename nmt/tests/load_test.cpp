// Loading a model: its int8 and float32 matrices are packed for the products as they are
// read, into memory of the file's size, and translate as matrices packed after the read.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "beam_search.hpp"
#include "cpu.hpp"
#include "file_io.hpp"
#include "model.hpp"
#include "model_file.hpp"
#include "model_writer.hpp"
#include "page_filler.hpp"
#include "transformer.hpp"

namespace {

using nmt::testing::Weights;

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

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Anonymous memory in small pages, so that mincore tells page by page what is resident.
struct Mapping {
  explicit Mapping(std::size_t size) : size(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    begin = p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
    if (begin) madvise(begin, size, MADV_NOHUGEPAGE);
  }
  ~Mapping() {
    if (begin) munmap(begin, size);
  }
  // Whether the pages of [from, to) are all resident (true) or none is (false); nullopt: some are.
  std::optional<bool> resident(std::size_t from, std::size_t to) const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((to - from + page - 1) / page);
    if (mincore(begin + from, to - from, pages.data()) != 0) return std::nullopt;
    const auto in = std::count_if(pages.begin(), pages.end(), [](unsigned char c) { return c & 1; });
    if (in == static_cast<std::ptrdiff_t>(pages.size())) return true;
    if (in == 0) return false;
    return std::nullopt;
  }
  std::byte* begin;
  std::size_t size;
};

bool kernel_fills_pages() {
  Mapping probe(1 << 16);
  return probe.begin && madvise(probe.begin, probe.size, MADV_POPULATE_WRITE) == 0;
}

// The helpers make the pages of a region ready up to where they are asked, and no further.
TEST(PageFiller, MakesPagesReadyUpToWhereItIsAskedAndNoFurther) {
  if (!kernel_fills_pages()) GTEST_SKIP() << "this kernel does not populate pages on advice (MADV_POPULATE_WRITE)";
  constexpr std::size_t kMiB = 1 << 20;
  Mapping memory(24 * kMiB);
  ASSERT_TRUE(memory.begin);
  nmt::PageFiller filler(2);
  filler.region(memory.begin, memory.size);
  filler.reach(10 * kMiB + 100);  // pages are made ready whole
  const std::size_t ready = 10 * kMiB + 4096;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(240);  // against a hang only
  while (memory.resident(0, ready) != true && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(memory.resident(0, ready), true);
  EXPECT_EQ(filler.settle(), ready);
  EXPECT_EQ(memory.resident(ready, memory.size), false);
  // Leaving the region for another: the first is not touched again.
  Mapping next(16 * kMiB);
  filler.region(next.begin, next.size);
  filler.reach(next.size);
  while (next.resident(0, next.size) != true && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(next.resident(0, next.size), true);
  EXPECT_EQ(memory.resident(ready, memory.size), false);
}

// Pages made ready past the last variable read into a block are given back: a file whose
// float32 values are few and whose other values (float16, converted later) take memory of
// their own holds about its size once read.
TEST(LoadMemory, PagesMadeReadyPastTheLastVariableAreGivenBack) {
  constexpr std::uint32_t kHalves = 12 << 20;  // 24 MiB of float16
  nmt::testing::ModelWriter writer(6, "TransformerSpec", 7);
  writer.add("small", {4}, {1, 2, 3, 4});
  writer.add_raw("large", {kHalves}, nmt::DType::f16, std::vector<std::byte>(2 * std::size_t{kHalves}, std::byte{0x3c}));
  const auto bytes = writer.bytes();
  malloc_trim(0);
  const auto before = status_kib("VmRSS");
  const auto file = nmt::read_model_bytes(bytes, {nmt::cpu::layout_of(nmt::cpu::plan().int8)});
  const auto after = status_kib("VmRSS");
  if (!before || !after) GTEST_SKIP() << "this system does not tell a process's resident memory";
  EXPECT_LT((*after - *before) * 1024, static_cast<std::int64_t>(bytes.size()) + (4 << 20));
  EXPECT_EQ(file.variables.at("small")->data<float>()[3], 4.f);
}

nmt::testing::TransformerOptions options(Weights weights) {
  nmt::testing::TransformerOptions o;
  o.weights = weights;
  o.vocabulary = {"<blank>", "<s>", "</s>"};
  return o;
}

// Packing the weights after the read, into memory of their own, would hold them twice while
// the model is built; packed as they are read, the load holds about the file.
TEST(LoadMemory, WeightsArePackedWhereTheyWereRead) {
  for (const auto weights : {Weights::int8, Weights::f32}) {
    const bool int8 = weights == Weights::int8;
    SCOPED_TRACE(int8 ? "int8" : "float32");
    nmt::testing::TempDir dir;
    auto o = options(weights);
    o.depth = 384;
    o.heads = 4;
    o.ffn = 1536;
    o.encoder_layers = o.decoder_layers = int8 ? 4 : 1;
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

std::optional<std::string> file_if_present(const std::string& dir, const std::string& name) {
  const auto path = std::filesystem::path(dir) / name;
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return nmt::read_regular_file(path.string());
}

// Hypotheses with their scores for token ids, decoded as the translator does on one thread.
std::vector<nmt::Hypotheses> hypotheses_of(const nmt::Model& model, const std::vector<std::vector<std::int32_t>>& ids) {
  nmt::Workspace workspace;
  const auto memories = nmt::encode(model, ids, workspace);
  nmt::TransformerDecoder decoder(model, memories, workspace);
  nmt::SearchOptions search;
  search.beam_size = 4;
  search.max_length = 12;
  return nmt::beam_search(decoder, ids.size(), 1, 2, search);
}

// The reader packs a matrix a few panels at a time, from rows that 16 bytes need not divide
// and a last panel that rows need not fill (the embeddings: 9001 rows, several pieces of the
// read); the model translates to the same bits as one whose matrices were packed whole after
// a plain read, on every kernel.
TEST(Load, MatricesPackedAsTheyAreReadTranslateAsMatricesPackedAfter) {
  std::vector<std::vector<std::int32_t>> sentences;
  for (std::int32_t i = 0; i < 5; ++i) {
    auto& sentence = sentences.emplace_back();
    for (std::int32_t j = 0; j < 4 + 3 * i; ++j) sentence.push_back(3 + (i * 31 + j * 7) % 290);
  }
  for (const auto weights : {Weights::int8, Weights::f32}) {
    nmt::testing::TempDir dir;
    auto o = options(weights);
    o.depth = 36;  // int8 rows of 36 bytes, 16 does not divide them
    o.heads = 2;
    o.ffn = 72;
    for (int i = 0; o.vocabulary.size() < 9000; ++i) o.vocabulary.push_back("w" + std::to_string(i));
    nmt::testing::write_random_transformer(dir.path(), o);
    for (const char* name : {"sse2", "avx2", "avxvnni", "avx512vnni"}) {
      const auto kernel = *nmt::cpu::kernel_named(name);
      if (!nmt::cpu::runs(kernel, nmt::cpu::features())) continue;
      SCOPED_TRACE(std::string(weights == Weights::int8 ? "int8 on " : "float32 on ") + name);
      const auto packed_as_read = nmt::load_model(dir.str(), kernel);
      const auto embeddings = packed_as_read->decoder.embeddings;
      EXPECT_TRUE(embeddings->q_in_place || embeddings->f_in_place) << "the embeddings are used where they were read";
      const auto packed_after = nmt::build_model(nmt::read_model_file((dir.path() / "model.bin").string()),
                                                 file_if_present(dir.str(), "config.json"), dir.str(), &file_if_present,
                                                 kernel);
      EXPECT_FALSE(packed_after->decoder.embeddings->q_in_place || packed_after->decoder.embeddings->f_in_place);
      const auto expected = hypotheses_of(*packed_after, sentences);
      const auto results = hypotheses_of(*packed_as_read, sentences);
      ASSERT_EQ(results.size(), expected.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].ids, expected[i].ids) << "sentence " << i;
        EXPECT_EQ(results[i].scores, expected[i].scores) << "sentence " << i;
      }
    }
  }
}

}  // namespace
