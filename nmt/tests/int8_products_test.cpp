// Int8 products against exact integer sums, on each kernel this processor can run.
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl_types.h>
#include <oneapi/dnnl/dnnl_version.h>

#include <algorithm>
#include <bit>

#include <random>
#include <string>
#include <vector>

#include "int8_products.hpp"

namespace {

using nmt::kernels::Int8Kernel;

// 127 x 127 is 16129, so two such products sum to 32258 and still fit in 16 signed bits. Only -128
// x -128, 16384 twice, makes 32768 and passes 32767 by one.
enum class ProductValues { plus127, signs127, minus128, uniform };

// The activations are m rows of k values and the weights n rows of k, so the product is m x n and
// k is the number of terms in each sum.
struct ProductCase {
  std::int64_t m, n, k;
  ProductValues values;
  const char* what;
};

// Without VNNI, oneDNN adds pairs of u8 x s8 products in 16 bits: with activations shifted
// by 128, two products of 255 x 127 already pass 32767.
const ProductCase kCases[] = {
    {4, 64, 512, ProductValues::plus127, "a beam of four, everything at 127, k 512"},
    {4, 64, 2048, ProductValues::plus127, "a beam of four, everything at 127, k 2048"},
    {4, 96, 512, ProductValues::signs127, "values at +-127, k 512"},
    {100, 160, 2048, ProductValues::signs127, "values at +-127, k 2048, rows in several blocks"},
    {5, 32, 2048, ProductValues::minus128, "everything at -128: the largest pair of products"},
    {60, 112, 512, ProductValues::uniform, "uniform values"},
    {7, 37, 1031, ProductValues::uniform, "sizes that no panel, vector or block width divides"},
    {49, 21, 1, ProductValues::uniform, "a depth of one"},
    {1, 1, 2, ProductValues::plus127, "one entry"},
    {2, 16, nmt::kernels::kInt8MaxDepth, ProductValues::minus128, "the deepest exact product, everything at -128"},
    {3, 17, nmt::kernels::kInt8MaxDepth, ProductValues::plus127, "the deepest exact product, everything at 127"},
};

// Only signs127 and uniform draw from the generator; the two constant kinds leave its state as it
// was, so adding a constant case does not change the values of the cases after it.
std::vector<std::int8_t> product_values(ProductValues kind, std::int64_t count, std::mt19937& random) {
  std::vector<std::int8_t> v(static_cast<std::size_t>(count));
  // The distributions are over int because the standard does not define uniform_int_distribution
  // for 8-bit types; each draw is in range for the narrowing below.
  std::uniform_int_distribution<int> uniform(-128, 127), sign(0, 1);
  for (auto& x : v) switch (kind) {
      case ProductValues::plus127: x = 127; break;
      case ProductValues::signs127: x = sign(random) ? 127 : -127; break;
      case ProductValues::minus128: x = -128; break;
      case ProductValues::uniform: x = static_cast<std::int8_t>(uniform(random)); break;
    }
  return v;
}

class Int8Products : public ::testing::TestWithParam<Int8Kernel> {};

TEST_P(Int8Products, EqualTheExactSumsOnEveryShapeAndColumnRange) {
  // Each kernel of the suite runs this body as a test of its own, and one the processor cannot run
  // is skipped before anything is packed.
  const Int8Kernel kernel = GetParam();
  if (!nmt::kernels::runs_here(kernel))
    GTEST_SKIP() << "this processor cannot run the " << nmt::kernels::name(kernel) << " int8 kernel"
                 << (kernel == Int8Kernel::onednn ? " exactly: oneDNN runs no VNNI here" : "");
  // The seed is fixed and the generator is made anew in each run, so all kernels get the same
  // matrices and a failure can be repeated.
  std::mt19937 random(7);
  for (const ProductCase& t : kCases) {
    SCOPED_TRACE(t.what);
    const auto a = product_values(t.values, t.m * t.k, random);
    const auto w = product_values(t.values, t.n * t.k, random);
    // The reference sums are kept in 64 bits, so they cannot overflow even at the greatest depth,
    // and an overflow in a kernel's 32-bit sums shows as a difference.
    std::vector<std::int64_t> exact(static_cast<std::size_t>(t.m * t.n), 0);
    // Row j of w gives column j of the result: both operands are read along p, so no transposed
    // copy is needed.
    for (std::int64_t i = 0; i < t.m; ++i)
      for (std::int64_t j = 0; j < t.n; ++j)
        for (std::int64_t p = 0; p < t.k; ++p) exact[i * t.n + j] += std::int64_t{a[i * t.k + p]} * w[j * t.k + p];

    // The size comes from the kernel, as a packed form may need more room than the n x k bytes of
    // the source.
    std::vector<std::int8_t> packed(static_cast<std::size_t>(nmt::kernels::packed_size(kernel, t.n, t.k)));
    nmt::kernels::pack(kernel, w.data(), t.n, t.k, packed.data());
    // The weights are described by a pointer into packed, so that vector has to stay alive and
    // unchanged until the last product below.
    const nmt::kernels::Int8Weights weights{kernel, packed.data(), t.n, t.k};
    // Reading each weight back through at() separates a packing error from an arithmetic one: a
    // mismatch ends the test here, before any product is computed.
    for (std::int64_t j = 0; j < t.n; ++j)
      for (std::int64_t p = 0; p < t.k; ++p) ASSERT_EQ(weights.at(j, p), w[j * t.k + p]) << j << ", " << p;
    // Packing over the source is possible only when both forms have the same size. The copy is
    // then source and destination at once, and must end up byte for byte like the matrix packed
    // into separate memory.
    if (packed.size() == w.size()) {
      auto in_place = w;
      nmt::kernels::pack(kernel, in_place.data(), t.n, t.k, in_place.data());
      EXPECT_EQ(in_place, packed) << "packed in place";
    }

    // The whole product, and column ranges as the translator's threads take them; the
    // columns of c beyond the product stay untouched.
    for (const std::int64_t columns : {t.n, nmt::kernels::kInt8Panel, std::int64_t{64}}) {
      // Three spare columns end each row of c, so a kernel that writes past its range is caught:
      // for n 37 the stride is 40, and columns 37 to 39 must keep their value.
      const std::int64_t ldc = t.n + 3;
      // The columns of the product start at this value too, so a kernel that added to c instead of
      // overwriting it would be off by 7.
      constexpr std::int32_t kUntouched = -7;
      std::vector<std::int32_t> c(static_cast<std::size_t>(t.m * ldc), kUntouched);
      // The ranges tile the columns and the last may be narrower: n 160 in steps of 64 gives
      // ranges at 0, 64 and 128, of 64, 64 and 32 columns. A step of n or more makes a single
      // call.
      for (std::int64_t first = 0; first < t.n; first += columns)
        nmt::kernels::gemm_s8(weights, first, std::min(columns, t.n - first), t.m, a.data(), c.data() + first, ldc);
      // Mismatches are counted and only the first is described, so a broken kernel gives one
      // message per range width instead of thousands.
      std::int64_t wrong = 0;
      std::string first_wrong;
      for (std::int64_t i = 0; i < t.m; ++i)
        for (std::int64_t j = 0; j < ldc; ++j) {
          // The two arrays have different strides: exact has n columns to a row, c has ldc.
          const std::int64_t expected = j < t.n ? exact[i * t.n + j] : kUntouched;
          if (c[i * ldc + j] != expected && wrong++ == 0)
            first_wrong = "c[" + std::to_string(i) + "][" + std::to_string(j) + "] = " + std::to_string(c[i * ldc + j]) +
                          " instead of " + std::to_string(expected);
        }
      EXPECT_EQ(wrong, 0) << "in ranges of " << columns << " columns; first: " << first_wrong;
    }
  }
}

// The kernel's name becomes the end of the test's name, so names must be unique and hold only what
// GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, Int8Products,
                         ::testing::Values(Int8Kernel::onednn, Int8Kernel::avx2, Int8Kernel::sse2,
                                           Int8Kernel::avx512vnni, Int8Kernel::avxvnni),
                         [](const auto& info) { return std::string(nmt::kernels::name(info.param)); });

// A processor keeps oneDNN's path or the widening kernels unless it has both VNNI in oneDNN
// and AVX-512 VNNI.
TEST(Int8Kernels, TheDefaultKernelFollowsWhatTheProcessorRuns) {
  // The flags stand in the order of default_int8_kernel's parameters. Without VNNI in oneDNN the
  // VNNI kernels are not chosen even where the processor has them; with it, AVX-512 VNNI goes
  // before AVX-VNNI.
  const struct {
    bool onednn_vnni, avx512vnni, avxvnni, avx2;
    Int8Kernel kernel;
    const char* what;
  } cases[] = {
      {true, true, true, true, Int8Kernel::avx512vnni, "AVX-512 VNNI and AVX-VNNI"},
      {true, true, false, true, Int8Kernel::avx512vnni, "AVX-512 VNNI"},
      {true, false, true, true, Int8Kernel::avxvnni, "AVX-VNNI without AVX-512"},
      {true, false, false, true, Int8Kernel::onednn, "VNNI in oneDNN that neither kernel of ours runs"},
      {false, true, true, true, Int8Kernel::avx2, "AVX-512 VNNI with oneDNN limited to AVX2"},
      {false, false, false, true, Int8Kernel::avx2, "AVX2 without VNNI"},
      {false, false, false, false, Int8Kernel::sse2, "no AVX2"},
  };
  // Comparing names as strings makes a failure print the two kernels in words.
  for (const auto& c : cases)
    EXPECT_EQ(nmt::kernels::name(nmt::kernels::default_int8_kernel(c.onednn_vnni, c.avx512vnni, c.avxvnni, c.avx2)),
              std::string(nmt::kernels::name(c.kernel)))
        << c.what;
}

// oneDNN's instruction sets are cumulative bit masks; those of later releases extend them, so
// VNNI is a bit of the mask, not a list of values.
TEST(Int8Kernels, VnniIsReadFromTheBitsOfOneDnnsInstructionSets) {
  // The masks are made unsigned because std::bit_floor takes only unsigned types.
  const auto isa = [](dnnl_cpu_isa_t value) { return static_cast<std::uint32_t>(value); };
  // A bit of an instruction set later than every one this header names.
  std::uint32_t later = 1;
  // Shifting a mask left by one moves its highest bit to a place it does not use, and bit_floor
  // then keeps that bit alone: 1011 becomes 10110, then 10000.
  for (const auto value : {dnnl_cpu_isa_avx512_core_amx, dnnl_cpu_isa_avx2_vnni}) later = std::max(later, isa(value) << 1);
  later = std::bit_floor(later);
  // The rows with the later bit rule out comparing by size: avx512_core with that bit is a greater
  // number than avx512_core_amx, yet has no VNNI.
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
  for (const auto& c : cases) EXPECT_EQ(nmt::kernels::isa_has_vnni(c.isa), c.vnni) << c.what << " (" << c.isa << ")";
}

}  // namespace
