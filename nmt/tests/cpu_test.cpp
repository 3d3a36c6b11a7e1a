// What runs where: the table from a processor's instruction sets to the runtime's code, the
// kernel NMT_KERNEL forces, and translations that do not depend on the kernel.
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl_types.h>
#include <oneapi/dnnl/dnnl_version.h>
#include <omp.h>

#include <algorithm>
#include <bit>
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

// A path NMT_KERNEL forces that this processor cannot run, or that oneDNN's own limit
// (ONEDNN_MAX_CPU_ISA) takes away, is skipped whole, with the reason: the paths the build
// registers are those of the processor that configured it.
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
constexpr Features kIceLake{.avx2 = true, .avx512 = true, .avx512vnni = true, .onednn_vnni = true};
constexpr Features kAlderLake{.avx2 = true, .avxvnni = true, .onednn_vnni = true};
constexpr Features kZen5{.avx2 = true, .avx512 = true, .avx512vnni = true, .avxvnni = true, .onednn_vnni = true};

// Each processor multiplies int8 on the fastest exact kernel measured for it, and oneDNN's
// own setting (ONEDNN_MAX_CPU_ISA, which takes VNNI away from oneDNN) leaves ours alone.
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
      {Features{.avx2 = true, .avx512 = true, .avx512vnni = true, .avxvnni = true},
       FloatCode::avx512, Int8Kernel::avx512vnni, "oneDNN limited to AVX2 on AVX-512 VNNI"},
      {Features{.avx2 = true, .avxvnni = true}, FloatCode::avx2, Int8Kernel::avxvnni,
       "oneDNN limited to AVX2 on AVX-VNNI"},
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
      {"onednn", kZen5, FloatCode::avx512, nullptr},
      {"onednn", kAlderLake, FloatCode::avx2, nullptr},
      {"avx2", kSkylakeX, FloatCode::avx2, nullptr},
      {"onednn", Features{.avx2 = true, .avx512 = true, .avx512vnni = true}, FloatCode::avx512,
       "NMT_KERNEL asks for the onednn int8 kernel, which this processor cannot run exactly (oneDNN runs no VNNI here)"},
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

// The processor's instruction sets are read from the processor, whatever oneDNN is allowed:
// under ONEDNN_MAX_CPU_ISA=AVX2 (the registration /onednn_avx2) oneDNN runs no VNNI, and the
// runtime's own VNNI kernels stay the default where the processor has them.
TEST(Cpu, TheProcessorsInstructionSetsAreItsOwnWhateverOneDnnMayRun) {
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
  const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
  if (cap && std::string(cap) == "AVX2") EXPECT_FALSE(f.onednn_vnni);
  if (!cap) EXPECT_EQ(f.onednn_vnni, has("avx512_vnni") || has("avx_vnni"));
  if (!std::getenv("NMT_KERNEL")) {
    const auto kernel = nmt::cpu::plan().int8;
    if (f.avx512vnni) EXPECT_EQ(kernel, Int8Kernel::avx512vnni);
    else if (f.avxvnni) EXPECT_EQ(kernel, Int8Kernel::avxvnni);
  }
}

// oneDNN's instruction sets are cumulative bit masks; those of later releases extend them, so
// VNNI is a bit of the mask, not a list of values.
TEST(Cpu, VnniIsReadFromTheBitsOfOneDnnsInstructionSets) {
  const auto isa = [](dnnl_cpu_isa_t value) { return static_cast<std::uint32_t>(value); };
  // A bit of an instruction set later than every one this header names.
  std::uint32_t later = 1;
  for (const auto value : {dnnl_cpu_isa_avx512_core_amx, dnnl_cpu_isa_avx2_vnni}) later = std::max(later, isa(value) << 1);
  later = std::bit_floor(later);
  const struct {
    std::uint32_t isa;
    bool vnni;
    const char* what;
  } cases[] = {
      {isa(dnnl_cpu_isa_all), false, "none"},
      {isa(dnnl_cpu_isa_sse41), false, "sse41"},
      {isa(dnnl_cpu_isa_avx), false, "avx"},
      {isa(dnnl_cpu_isa_avx2), false, "avx2"},
      {isa(dnnl_cpu_isa_avx512_core), false, "avx512_core"},
      {isa(dnnl_cpu_isa_avx512_core_vnni), true, "avx512_core_vnni"},
      {isa(dnnl_cpu_isa_avx512_core_bf16), true, "avx512_core_bf16"},
      {isa(dnnl_cpu_isa_avx512_core_amx), true, "avx512_core_amx"},
      {isa(dnnl_cpu_isa_avx2_vnni), true, "avx2_vnni"},
      {isa(dnnl_cpu_isa_avx512_core_amx) | later, true, "a later instruction set extending avx512_core_amx"},
      {isa(dnnl_cpu_isa_avx512_core_vnni) | later, true, "a later instruction set extending avx512_core_vnni"},
      {isa(dnnl_cpu_isa_avx2_vnni) | later, true, "a later instruction set extending avx2_vnni"},
      {isa(dnnl_cpu_isa_avx512_core) | later, false, "a later instruction set extending avx512_core alone"},
      {isa(dnnl_cpu_isa_avx2) | later, false, "a later instruction set extending avx2 alone"},
#if DNNL_VERSION_MAJOR >= 3
      {isa(dnnl_cpu_isa_avx2_vnni_2), true, "avx2_vnni_2"},
      {isa(dnnl_cpu_isa_avx512_core_fp16), true, "avx512_core_fp16"},
      {isa(dnnl_cpu_isa_avx10_1_512), true, "avx10_1_512"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(nmt::cpu::isa_has_vnni(c.isa), c.vnni) << c.what << " (" << c.isa << ")";
}

// Hypotheses with their scores for token ids, decoded as the translator does on one thread.
std::vector<nmt::Hypotheses> decode(const nmt::Model& model, const std::vector<std::vector<std::int32_t>>& ids) {
  omp_set_num_threads(1);  // oneDNN's products on this thread alone, as the translator runs them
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
  for (const char* name : {"sse2", "avx2", "avxvnni", "avx512vnni", "onednn"})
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
