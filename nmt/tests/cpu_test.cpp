// What runs where: the table from a processor's instruction sets to the runtime's code, the
// kernel NMT_KERNEL forces, and translations that do not depend on the kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "beam_search.hpp"
#include "cpu.hpp"
#include "model.hpp"
#include "model_writer.hpp"
#include "transformer.hpp"
#include "nmt/translator.hpp"

namespace {

using nmt::cpu::Features;
using nmt::cpu::FloatCode;
using nmt::cpu::Int8Kernel;

// A path NMT_KERNEL forces that this processor cannot run is skipped whole, with the reason:
// the paths the build registers are those of the processor that configured it.
class ForcedPath : public ::testing::Environment {
  void SetUp() override {
    try {
      (void)nmt::cpu::plan();
    } catch (const nmt::Error& e) {
      GTEST_SKIP() << e.what();
    }
  }
};
const auto* const kForcedPath = ::testing::AddGlobalTestEnvironment(new ForcedPath);

constexpr Features kSse2{};
constexpr Features kAvx2{.avx2 = true};
constexpr Features kSkylakeX{.avx2 = true, .avx512 = true};
constexpr Features kIceLake{.avx2 = true, .avx512 = true, .avx512vnni = true};
constexpr Features kAlderLake{.avx2 = true, .avxvnni = true};
constexpr Features kZen5{.avx2 = true, .avx512 = true, .avx512vnni = true, .avxvnni = true};

// Each processor multiplies int8 on the fastest exact kernel measured for it.
TEST(Cpu, TheTableGivesEachProcessorItsCode) {
  const struct {
    Features features;
    FloatCode floats;
    Int8Kernel int8;
    const char* what;
  } cases[] = {
      {kZen5, FloatCode::avx512, Int8Kernel::avx512vnni, "AVX-512 VNNI and AVX-VNNI"},
      {kIceLake, FloatCode::avx512, Int8Kernel::avx512vnni, "AVX-512 VNNI"},
      {kAlderLake, FloatCode::avx2, Int8Kernel::avxvnni, "AVX-VNNI without AVX-512"},
      {kSkylakeX, FloatCode::avx512, Int8Kernel::avx2, "AVX-512 without VNNI"},
      {kAvx2, FloatCode::avx2, Int8Kernel::avx2, "AVX2"},
      {kSse2, FloatCode::sse2, Int8Kernel::sse2, "no AVX2"},
  };
  for (const auto& c : cases) {
    const auto plan = nmt::cpu::default_plan(c.features);
    EXPECT_EQ(plan.floats, c.floats) << c.what;
    EXPECT_EQ(std::string(nmt::cpu::name(plan.int8)), nmt::cpu::name(c.int8)) << c.what;
  }
}

// NMT_KERNEL forces one kernel and the float loops of no more than its instruction set, the
// whole path of a processor that has no more; a kernel the processor cannot run is refused.
TEST(Cpu, AForcedKernelTakesThePathOfItsInstructionSet) {
  const struct {
    const char* name;
    Features features;
    FloatCode floats;
    const char* refusal;  // nullptr: runs
  } cases[] = {
      {"sse2", kZen5, FloatCode::sse2, nullptr},
      {"avx2", kZen5, FloatCode::avx2, nullptr},
      {"avxvnni", kZen5, FloatCode::avx2, nullptr},
      {"avx512vnni", kZen5, FloatCode::avx512, nullptr},
      {"avx2", kSkylakeX, FloatCode::avx2, nullptr},
      {"avx512vnni", kAlderLake, FloatCode::avx2,
       "NMT_KERNEL asks for the avx512vnni int8 kernel, which this processor cannot run"},
      {"avxvnni", kIceLake, FloatCode::avx512,
       "NMT_KERNEL asks for the avxvnni int8 kernel, which this processor cannot run"},
      {"avx2", kSse2, FloatCode::sse2, "NMT_KERNEL asks for the avx2 int8 kernel, which this processor cannot run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kernel = nmt::cpu::kernel_named(c.name);
    ASSERT_TRUE(kernel);
    EXPECT_STREQ(nmt::cpu::name(*kernel), c.name);
    if (c.refusal) {
      try {
        nmt::cpu::forced_plan(*kernel, c.features);
        ADD_FAILURE() << "not refused";
      } catch (const nmt::Error& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
      continue;
    }
    const auto plan = nmt::cpu::forced_plan(*kernel, c.features);
    EXPECT_EQ(plan.int8, *kernel);
    EXPECT_EQ(plan.floats, c.floats);
  }
  EXPECT_FALSE(nmt::cpu::kernel_named("avx512"));
  EXPECT_FALSE(nmt::cpu::kernel_named(""));
}

// The processor's instruction sets are read from the processor, and its default kernel is
// the table's.
TEST(Cpu, TheProcessorsInstructionSetsAreItsOwn) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no flags";
  line += ' ';
  const auto has = [&](const char* flag) { return line.find(std::string(" ") + flag + " ") != std::string::npos; };
  const Features& f = nmt::cpu::features();
  EXPECT_EQ(f.avx2, has("avx2") && has("fma"));
  EXPECT_EQ(f.avx512, f.avx2 && has("avx512f") && has("avx512bw") && has("avx512dq") && has("avx512vl"));
  EXPECT_EQ(f.avx512vnni, f.avx512 && has("avx512_vnni"));
  EXPECT_EQ(f.avxvnni, f.avx2 && has("avx_vnni"));
  if (!std::getenv("NMT_KERNEL")) EXPECT_EQ(nmt::cpu::plan().int8, nmt::cpu::default_plan(f).int8);
}

// Hypotheses with their scores for token ids, decoded as the translator does on one thread.
std::vector<nmt::Hypotheses> decode(const nmt::Model& model, const std::vector<std::vector<std::int32_t>>& ids) {
  nmt::Workspace workspace;
  const auto memories = nmt::encode(model, ids, workspace);
  nmt::TransformerDecoder decoder(model, memories, workspace);
  nmt::SearchOptions options;
  options.beam_size = 4;
  options.max_length = 20;
  return nmt::beam_search(decoder, ids.size(), 1, 2, options);
}

// Every product is the exact integer sum on every kernel, so an int8 model translates to
// the same bits on each: one sentence (a few rows per product), a few, and a batch.
TEST(Int8Kernels, EveryKernelTranslatesToTheSameBits) {
  nmt::testing::TempDir dir;
  nmt::testing::TransformerOptions o;
  o.weights = nmt::testing::Weights::int8;
  o.depth = 64;
  o.heads = 4;
  o.ffn = 256;
  o.vocabulary = {"<blank>", "<s>", "</s>"};
  for (int i = 0; o.vocabulary.size() < 300; ++i) o.vocabulary.push_back("w" + std::to_string(i));
  nmt::testing::write_random_transformer(dir.path(), o);
  std::vector<std::vector<std::int32_t>> batch;
  for (std::int32_t i = 0; i < 12; ++i) {
    auto& sentence = batch.emplace_back();
    for (std::int32_t j = 0; j < 3 + 5 * i % 17; ++j) sentence.push_back(3 + (i * 37 + j * 11) % 297);
  }
  const std::vector<std::vector<std::vector<std::int32_t>>> inputs = {
      {batch[0]}, {batch.begin(), batch.begin() + 3}, batch};

  std::vector<Int8Kernel> kernels;
  for (const char* name : {"sse2", "avx2", "avxvnni", "avx512vnni"})
    if (nmt::cpu::runs(*nmt::cpu::kernel_named(name), nmt::cpu::features()))
      kernels.push_back(*nmt::cpu::kernel_named(name));
  ASSERT_FALSE(kernels.empty());
  const auto first = nmt::load_model(dir.str(), kernels[0]);
  for (const auto kernel : kernels) {
    const auto model = nmt::load_model(dir.str(), kernel);
    EXPECT_EQ(model->int8_kernel, kernel);
    for (const auto& input : inputs) {
      const auto expected = decode(*first, input);
      const auto results = decode(*model, input);
      ASSERT_EQ(results.size(), expected.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].ids, expected[i].ids) << nmt::cpu::name(kernel) << ", " << input.size() << " sentences";
        EXPECT_EQ(results[i].scores, expected[i].scores) << nmt::cpu::name(kernel) << ", " << input.size() << " sentences";
      }
    }
  }
}

}  // namespace
