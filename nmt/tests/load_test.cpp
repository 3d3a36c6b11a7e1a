// Loading a model: its int8 and float32 matrices are packed for the products as they are
// read, into memory of the file's size, and translate as matrices packed after the read.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "beam_search.hpp"
#include "cpu.hpp"
#include "file_io.hpp"
#include "model.hpp"
#include "model_writer.hpp"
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
