// Products against sums taken as each kernel promises, on each kernel this processor can
// run: int8 against exact integer sums, float32 against each column's sum in order. The VNNI
// kernels' arithmetic is also checked on any processor, with their dot product emulated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "kernels.hpp"
#include "products.hpp"

namespace {

using nmt::cpu::Int8Kernel;
using nmt::cpu::Int8Layout;

enum class ProductValues { plus127, signs127, minus128, uniform };

struct ProductCase {
  std::int64_t m, n, k;
  ProductValues values;
  const char* what;
};

// Integer GEMMs without VNNI add pairs of u8 x s8 products in 16 bits: with activations
// shifted by 128, two products of 255 x 127 already pass 32767.
const ProductCase kCases[] = {
    {4, 64, 512, ProductValues::plus127, "a beam of four, everything at 127, k 512"},
    {4, 64, 2048, ProductValues::plus127, "a beam of four, everything at 127, k 2048"},
    {4, 96, 512, ProductValues::signs127, "values at +-127, k 512"},
    {100, 160, 2048, ProductValues::signs127, "values at +-127, k 2048, rows in several blocks"},
    {5, 32, 2048, ProductValues::minus128, "everything at -128: the largest pair of products"},
    {60, 112, 512, ProductValues::uniform, "uniform values"},
    {7, 37, 1031, ProductValues::uniform, "sizes that no panel, vector or block width divides"},
    {200, 40, 100, ProductValues::signs127, "more rows than a block"},
    {49, 21, 1, ProductValues::uniform, "a depth of one"},
    {1, 1, 2, ProductValues::plus127, "one entry"},
    {2, 16, nmt::kernels::kInt8MaxDepth, ProductValues::minus128, "the deepest exact product, everything at -128"},
    {3, 17, nmt::kernels::kInt8MaxDepth, ProductValues::plus127, "the deepest exact product, everything at 127"},
};

std::vector<std::int8_t> product_values(ProductValues kind, std::int64_t count, std::mt19937& random) {
  std::vector<std::int8_t> v(static_cast<std::size_t>(count));
  std::uniform_int_distribution<int> uniform(-128, 127), sign(0, 1);
  for (auto& x : v) switch (kind) {
      case ProductValues::plus127: x = 127; break;
      case ProductValues::signs127: x = sign(random) ? 127 : -127; break;
      case ProductValues::minus128: x = -128; break;
      case ProductValues::uniform: x = static_cast<std::int8_t>(uniform(random)); break;
    }
  return v;
}

// Runs product(first, count, c + first, ldc) over the whole product and over column ranges as
// the translator's threads take them, and expects c to hold `expected` [m x n] and its columns
// beyond the product to stay untouched.
template <typename T, typename E, typename Product>
void check_column_ranges(std::int64_t m, std::int64_t n, const std::vector<E>& expected, const Product& product) {
  for (const std::int64_t columns : {n, nmt::kernels::kPanel, std::int64_t{64}}) {
    const std::int64_t ldc = n + 3;
    const T untouched = -7;
    std::vector<T> c(static_cast<std::size_t>(m * ldc), untouched);
    for (std::int64_t first = 0; first < n; first += columns)
      product(first, std::min(columns, n - first), c.data() + first, ldc);
    std::int64_t wrong = 0;
    std::string first_wrong;
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < ldc; ++j) {
        const E want = j < n ? expected[i * n + j] : untouched;
        if (c[i * ldc + j] != want && wrong++ == 0)
          first_wrong = "c[" + std::to_string(i) + "][" + std::to_string(j) + "] = " + std::to_string(c[i * ldc + j]) +
                        " instead of " + std::to_string(want);
      }
    EXPECT_EQ(wrong, 0) << "in ranges of " << columns << " columns; first: " << first_wrong;
  }
}

// An int8 kernel, or the VNNI kernels' code with their dot product emulated (no kernel).
struct Int8Code {
  std::optional<Int8Kernel> kernel;
  const char* name;
  Int8Layout layout() const { return kernel ? nmt::cpu::layout_of(*kernel) : Int8Layout::quads; }
  void product(const nmt::kernels::Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
               const std::int8_t* a, std::int32_t* c, std::int64_t ldc) const {
    if (kernel)
      nmt::kernels::gemm_s8(*kernel, w, first, count, m, a, c, ldc);
    else
      nmt::kernels::gemm_s8_emulated_vnni(w, first, count, m, a, c, ldc);
  }
};

class Int8Products : public ::testing::TestWithParam<Int8Code> {};

TEST_P(Int8Products, EqualTheExactSumsOnEveryShapeAndColumnRange) {
  const Int8Code code = GetParam();
  if (code.kernel && !nmt::cpu::runs(*code.kernel, nmt::cpu::features()))
    GTEST_SKIP() << "this processor cannot run the " << code.name << " int8 kernel";
  std::mt19937 random(7);
  for (const ProductCase& t : kCases) {
    SCOPED_TRACE(t.what);
    const auto a = product_values(t.values, t.m * t.k, random);
    const auto w = product_values(t.values, t.n * t.k, random);
    std::vector<std::int64_t> exact(static_cast<std::size_t>(t.m * t.n), 0);
    for (std::int64_t i = 0; i < t.m; ++i)
      for (std::int64_t j = 0; j < t.n; ++j)
        for (std::int64_t p = 0; p < t.k; ++p) exact[i * t.n + j] += std::int64_t{a[i * t.k + p]} * w[j * t.k + p];

    const auto layout = code.layout();
    std::vector<std::int8_t> packed(static_cast<std::size_t>(nmt::kernels::packed_size(layout, t.n, t.k)));
    nmt::kernels::pack(layout, w.data(), t.n, t.k, packed.data());
    const nmt::kernels::Int8Weights weights{layout, packed.data(), t.n, t.k};
    for (std::int64_t j = 0; j < t.n; ++j)
      for (std::int64_t p = 0; p < t.k; ++p) ASSERT_EQ(weights.at(j, p), w[j * t.k + p]) << j << ", " << p;

    check_column_ranges<std::int32_t>(t.m, t.n, exact, [&](auto first, auto count, std::int32_t* c, auto ldc) {
      code.product(weights, first, count, t.m, a.data(), c, ldc);
    });
  }
}

// The emulated VNNI code runs everywhere, so the arithmetic the VNNI kernels share (weights
// stored plus 128, 128 times each row's sum taken off) is tested where they cannot run.
INSTANTIATE_TEST_SUITE_P(Kernels, Int8Products,
                         ::testing::Values(Int8Code{Int8Kernel::avx2, "avx2"}, Int8Code{Int8Kernel::sse2, "sse2"},
                                           Int8Code{Int8Kernel::avx512vnni, "avx512vnni"},
                                           Int8Code{Int8Kernel::avxvnni, "avxvnni"},
                                           Int8Code{std::nullopt, "emulated_vnni"}),
                         [](const auto& info) { return std::string(info.param.name); });

using nmt::cpu::FloatCode;

struct FloatCase {
  std::int64_t m, n, k;
  const char* what;
};

const FloatCase kFloatCases[] = {
    {4, 64, 512, "a beam of four"},
    {100, 160, 2048, "rows in several tiles"},
    {200, 48, 64, "more rows than a block"},
    {7, 37, 1031, "sizes that no panel, vector or block width divides"},
    {1, 1, 1, "one entry"},
};

class FloatProducts : public ::testing::TestWithParam<FloatCode> {};

// Each sum adds its products in the order of the depth, with a fused multiply-add where the
// code has them (and a product rounded before its addition on SSE2): the same bits as that
// loop, whatever the tiles, vectors and column ranges. A float32 model thus translates to
// other bits on a processor without fused multiply-adds; emulating them exactly in SSE2
// products (as the float loops do) made those products six times slower.
TEST_P(FloatProducts, AddEachColumnInOrderOnEveryShapeAndColumnRange) {
  const FloatCode code = GetParam();
  if (!nmt::cpu::runs(code, nmt::cpu::features()))
    GTEST_SKIP() << "this processor cannot run the " << nmt::cpu::name(code) << " float code";
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  for (const FloatCase& t : kFloatCases) {
    SCOPED_TRACE(t.what);
    std::vector<float> a(static_cast<std::size_t>(t.m * t.k)), w(static_cast<std::size_t>(t.n * t.k));
    for (auto& x : a) x = uniform(random);
    for (auto& x : w) x = uniform(random);
    std::vector<float> expected(static_cast<std::size_t>(t.m * t.n));
    for (std::int64_t i = 0; i < t.m; ++i)
      for (std::int64_t j = 0; j < t.n; ++j) {
        float sum = 0.f;
        for (std::int64_t p = 0; p < t.k; ++p) {
          const float x = a[i * t.k + p], y = w[j * t.k + p];
          if (code == FloatCode::sse2) {
            const float product = x * y;
            sum += product;
          } else {
            sum = std::fma(y, x, sum);
          }
        }
        expected[i * t.n + j] = sum;
      }

    std::vector<float> packed(static_cast<std::size_t>(nmt::kernels::packed_floats(t.n, t.k)));
    nmt::kernels::pack_floats(w.data(), t.n, t.k, packed.data());
    const nmt::kernels::FloatWeights weights{packed.data(), t.n, t.k};
    std::vector<float> row(static_cast<std::size_t>(t.k));
    for (std::int64_t j = 0; j < t.n; ++j) {
      weights.copy_row(j, row.data());
      for (std::int64_t p = 0; p < t.k; ++p) ASSERT_EQ(weights.at(j, p), w[j * t.k + p]) << j << ", " << p;
      ASSERT_TRUE(std::equal(row.begin(), row.end(), w.begin() + j * t.k)) << j;
    }

    check_column_ranges<float>(t.m, t.n, expected, [&](auto first, auto count, float* c, auto ldc) {
      nmt::kernels::gemm_f32(code, weights, first, count, t.m, a.data(), c, ldc);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FloatProducts, ::testing::Values(FloatCode::sse2, FloatCode::avx2, FloatCode::avx512),
                         [](const auto& info) { return std::string(nmt::cpu::name(info.param)); });

}  // namespace
