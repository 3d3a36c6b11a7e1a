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
// loop, whatever the tiles, vectors and column ranges.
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

// Everything each float loop writes, as bytes, over inputs of `n` values: lengths that no
// vector divides, for every loop whose bits a translation depends on.
std::vector<std::string> loop_outputs(const nmt::kernels::FloatLoops& loops, std::int64_t n) {
  using nmt::kernels::Activation;
  std::mt19937 random(static_cast<unsigned>(n));
  std::uniform_real_distribution<float> uniform(-3.f, 3.f);
  const auto values = [&](std::int64_t count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (auto& x : v) x = uniform(random);
    return v;
  };
  const auto bytes = [](const auto& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  constexpr std::int64_t kRows = 3;
  const auto x = values(kRows * n), gamma = values(n), beta = values(n), bias = values(n);
  std::vector<std::string> out;

  std::vector<std::int8_t> q(static_cast<std::size_t>(kRows * n));
  std::vector<float> scales(kRows);
  for (const bool round : {false, true}) {
    loops.quantize_rows(x.data(), kRows, n, round, q.data(), scales.data());
    out.push_back(bytes(q) + bytes(scales));
    loops.quantize_weight_rows(x.data(), kRows, n, round, q.data(), scales.data());
    out.push_back(bytes(q) + bytes(scales));
  }
  std::vector<std::int32_t> c(static_cast<std::size_t>(kRows * n));
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(random()) >> 8;
  std::vector<float> y(static_cast<std::size_t>(kRows * n));
  loops.dequantize_gemm_output(c.data(), scales.data(), gamma.data(), bias.data(), kRows, n, n, y.data());
  out.push_back(bytes(y));
  y = x;
  loops.add_bias(y.data(), bias.data(), kRows, n, n);
  loops.add(x.data(), y.data(), kRows * n);
  out.push_back(bytes(y));
  for (const auto act : {Activation::relu, Activation::gelu_tanh, Activation::swish, Activation::gelu,
                         Activation::gelu_sigmoid, Activation::tanh, Activation::sigmoid}) {
    y = x;
    loops.apply_activation(act, y.data(), kRows * n);
    out.push_back(bytes(y));
  }
  for (const float* b : {beta.data(), static_cast<const float*>(nullptr)}) {
    loops.layer_norm(x.data(), gamma.data(), b, y.data(), kRows, n, 1e-5f);
    out.push_back(bytes(y));
  }
  std::vector<float> shifts(kRows);
  loops.log_softmax_shifts(x.data(), kRows, n, shifts.data());
  out.push_back(bytes(shifts) + bytes(std::vector<float>{loops.max_value(x.data(), kRows * n)}));

  // Attention of one query over n positions, plain and in blocks, two heads of 8.
  constexpr std::int64_t kHeads = 2, kHeadDim = 8, kDepth = kHeads * kHeadDim, B = nmt::kernels::kAttentionBlock;
  const auto query = values(kDepth), keys = values(n * kDepth), vals = values(n * kDepth);
  std::vector<float> scores(static_cast<std::size_t>(kHeads * (n + B)));
  std::vector<float> attended(kHeadDim);
  loops.attend(query.data(), keys.data(), vals.data(), n, kDepth, kHeadDim, 0.35f, scores.data(), attended.data());
  out.push_back(bytes(attended));
  const std::int64_t blocks = (n + B - 1) / B;
  std::vector<float> key_blocks(static_cast<std::size_t>(blocks * kDepth * B)), value_blocks(key_blocks.size());
  for (std::int64_t p = 0; p < n; ++p)
    for (std::int64_t d = 0; d < kDepth; ++d) {
      key_blocks[static_cast<std::size_t>((p / B) * kDepth * B + d * B + p % B)] = keys[p * kDepth + d];
      value_blocks[static_cast<std::size_t>((p / B) * B * kDepth + (p % B) * kDepth + d)] = vals[p * kDepth + d];
    }
  std::vector<const float*> key_at, value_at;
  for (std::int64_t b = 0; b < blocks; ++b) {
    key_at.push_back(key_blocks.data() + b * kDepth * B);
    value_at.push_back(value_blocks.data() + b * B * kDepth);
  }
  std::vector<float> all_heads(kDepth);
  loops.attend_blocks(query.data(), key_at.data(), value_at.data(), n, kHeads, kHeadDim, 0.35f, scores.data(),
                      all_heads.data());
  out.push_back(bytes(all_heads));
  return out;
}

// The float loops sum over 16 lanes in one order whatever the vectors' width, so every
// instruction set gives the bits of the SSE2 loops: a translation does not depend on the
// processor.
TEST(FloatLoops, GiveTheSameBitsOnEveryInstructionSet) {
  const auto& features = nmt::cpu::features();
  for (const std::int64_t n : {1, 7, 16, 17, 33, 100, 515}) {
    const auto expected = loop_outputs(nmt::kernels::float_loops(FloatCode::sse2), n);
    for (const FloatCode code : {FloatCode::avx2, FloatCode::avx512}) {
      if (!nmt::cpu::runs(code, features)) continue;
      const auto got = loop_outputs(nmt::kernels::float_loops(code), n);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i]) << nmt::cpu::name(code) << ", " << n << " values, output " << i;
    }
  }
}

}  // namespace
