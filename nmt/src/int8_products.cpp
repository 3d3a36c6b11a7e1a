#include "int8_products.hpp"

#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nmt/translator.hpp"

namespace nmt::kernels {
namespace {

constexpr Int8Kernel kKernels[] = {Int8Kernel::onednn, Int8Kernel::avx2, Int8Kernel::sse2};

bool onednn_has_vnni() { return isa_has_vnni(static_cast<std::uint32_t>(dnnl_get_effective_cpu_isa())); }

Int8Kernel choose_kernel() {
  const char* forced = std::getenv("NMT_INT8_KERNEL");
  if (forced && *forced) {
    for (const auto kernel : kKernels)
      if (std::string_view(forced) == name(kernel)) {
        if (!runs_here(kernel))
          throw Error(std::string("NMT_INT8_KERNEL asks for the ") + forced +
                      " int8 kernel, which this processor cannot run" +
                      (kernel == Int8Kernel::onednn ? " exactly (oneDNN runs no VNNI here)" : ""));
        return kernel;
      }
    throw Error(std::string("NMT_INT8_KERNEL names no int8 kernel: \"") + forced + "\" (onednn, avx2 or sse2)");
  }
  for (const auto kernel : kKernels)
    if (runs_here(kernel)) return kernel;
  return Int8Kernel::sse2;
}

// The packed kernels take `a` in blocks of rows and columns widened to 16 bits, zero-padded
// to an even count, on the stack (48 KiB); the products of a block of columns after the
// first add to c.
constexpr std::int64_t kRowBlock = 48;
constexpr std::int64_t kDepthBlock = 512;  // even
constexpr std::int64_t kPairBytes = 2 * kInt8Panel;

// c[i][j] (+)= sum over `pairs` pairs of a[i] . panel column j, for i < rows (at most the
// kernel's micro_rows) and j < cols (at most kInt8Panel); rows of a are 2 * pairs apart.
using Micro = void (*)(std::int64_t rows, const std::int16_t* a, std::int64_t pairs, const std::int8_t* panel,
                       std::int32_t* c, std::int64_t ldc, std::int64_t cols, bool accumulate);

inline std::int32_t pair_at(const std::int16_t* a, std::int64_t p) {
  std::int32_t pair;
  std::memcpy(&pair, a + 2 * p, sizeof pair);
  return pair;
}

inline void store_row(const std::int32_t* sums, std::int32_t* c, std::int64_t cols, bool accumulate) {
  for (std::int64_t j = 0; j < cols; ++j) c[j] = accumulate ? c[j] + sums[j] : sums[j];
}

template <int R>
__attribute__((target("avx2"))) void micro_avx2_rows(const std::int16_t* a, std::int64_t pairs,
                                                     const std::int8_t* panel, std::int32_t* c, std::int64_t ldc,
                                                     std::int64_t cols, bool accumulate) {
  __m256i sums[R][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_si256();
  for (std::int64_t p = 0; p < pairs; ++p) {
    const auto* b = reinterpret_cast<const __m128i*>(panel + p * kPairBytes);
    const __m256i low = _mm256_cvtepi8_epi16(_mm_loadu_si128(b));       // columns 0-7, both values of the pair
    const __m256i high = _mm256_cvtepi8_epi16(_mm_loadu_si128(b + 1));  // columns 8-15
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256i pair = _mm256_set1_epi32(pair_at(a + r * 2 * pairs, p));
      sums[r][0] = _mm256_add_epi32(sums[r][0], _mm256_madd_epi16(low, pair));
      sums[r][1] = _mm256_add_epi32(sums[r][1], _mm256_madd_epi16(high, pair));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    std::int32_t* row = c + r * ldc;
    if (cols == kInt8Panel) {
      auto* out = reinterpret_cast<__m256i*>(row);
      if (accumulate) {
        sums[r][0] = _mm256_add_epi32(sums[r][0], _mm256_loadu_si256(out));
        sums[r][1] = _mm256_add_epi32(sums[r][1], _mm256_loadu_si256(out + 1));
      }
      _mm256_storeu_si256(out, sums[r][0]);
      _mm256_storeu_si256(out + 1, sums[r][1]);
    } else {
      alignas(32) std::int32_t lanes[kInt8Panel];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[r][0]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), sums[r][1]);
      store_row(lanes, row, cols, accumulate);
    }
  }
}

constexpr std::int64_t kAvx2Rows = 6;  // 12 sums, 2 columns of weights and a pair in 15 registers

__attribute__((target("avx2"))) void micro_avx2(std::int64_t rows, const std::int16_t* a, std::int64_t pairs,
                                                const std::int8_t* panel, std::int32_t* c, std::int64_t ldc,
                                                std::int64_t cols, bool accumulate) {
  switch (rows) {
    case 1: return micro_avx2_rows<1>(a, pairs, panel, c, ldc, cols, accumulate);
    case 2: return micro_avx2_rows<2>(a, pairs, panel, c, ldc, cols, accumulate);
    case 3: return micro_avx2_rows<3>(a, pairs, panel, c, ldc, cols, accumulate);
    case 4: return micro_avx2_rows<4>(a, pairs, panel, c, ldc, cols, accumulate);
    case 5: return micro_avx2_rows<5>(a, pairs, panel, c, ldc, cols, accumulate);
    default: return micro_avx2_rows<6>(a, pairs, panel, c, ldc, cols, accumulate);
  }
}

// SSE2 has no sign extension of bytes: each byte is doubled into a 16-bit lane and shifted
// down arithmetically.
inline __m128i widen_low(__m128i bytes) { return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8); }
inline __m128i widen_high(__m128i bytes) { return _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8); }

template <int R>
void micro_sse2_rows(const std::int16_t* a, std::int64_t pairs, const std::int8_t* panel, std::int32_t* c,
                     std::int64_t ldc, std::int64_t cols, bool accumulate) {
  __m128i sums[R][4];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) sums[r][0] = sums[r][1] = sums[r][2] = sums[r][3] = _mm_setzero_si128();
  for (std::int64_t p = 0; p < pairs; ++p) {
    const auto* b = reinterpret_cast<const __m128i*>(panel + p * kPairBytes);
    const __m128i first = _mm_loadu_si128(b), second = _mm_loadu_si128(b + 1);
    const __m128i w[4] = {widen_low(first), widen_high(first), widen_low(second), widen_high(second)};
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m128i pair = _mm_set1_epi32(pair_at(a + r * 2 * pairs, p));
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) sums[r][q] = _mm_add_epi32(sums[r][q], _mm_madd_epi16(w[q], pair));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    alignas(16) std::int32_t lanes[kInt8Panel];
    for (int q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4 * q), sums[r][q]);
    store_row(lanes, c + r * ldc, cols, accumulate);
  }
}

constexpr std::int64_t kSse2Rows = 2;  // 8 sums, 4 columns of weights and a pair in 16 registers

void micro_sse2(std::int64_t rows, const std::int16_t* a, std::int64_t pairs, const std::int8_t* panel,
                std::int32_t* c, std::int64_t ldc, std::int64_t cols, bool accumulate) {
  if (rows == 1) return micro_sse2_rows<1>(a, pairs, panel, c, ldc, cols, accumulate);
  micro_sse2_rows<2>(a, pairs, panel, c, ldc, cols, accumulate);
}

void packed_gemm(Micro micro, std::int64_t micro_rows, const Int8Weights& w, std::int64_t first, std::int64_t count,
                 std::int64_t m, const std::int8_t* a, std::int32_t* c, std::int64_t ldc) {
  if (first % kInt8Panel != 0) throw Error("int8 product over weight rows that do not start a panel");
  const std::int64_t k = w.cols, pairs = (k + 1) / 2;
  alignas(32) std::int16_t wide[kRowBlock * kDepthBlock];
  for (std::int64_t r0 = 0; r0 < m; r0 += kRowBlock) {
    const std::int64_t rows = std::min(kRowBlock, m - r0);
    for (std::int64_t k0 = 0; k0 < k; k0 += kDepthBlock) {
      const std::int64_t depth = std::min(kDepthBlock, k - k0), block_pairs = (depth + 1) / 2;
      for (std::int64_t i = 0; i < rows; ++i) {
        const std::int8_t* from = a + (r0 + i) * k + k0;
        std::int16_t* to = wide + i * 2 * block_pairs;
        for (std::int64_t t = 0; t < depth; ++t) to[t] = from[t];
        if (depth % 2) to[depth] = 0;
      }
      for (std::int64_t j = 0; j < count; j += kInt8Panel) {
        const std::int8_t* panel = w.data + ((first + j) / kInt8Panel * pairs + k0 / 2) * kPairBytes;
        const std::int64_t cols = std::min(kInt8Panel, count - j);
        for (std::int64_t i = 0; i < rows; i += micro_rows)
          micro(std::min(micro_rows, rows - i), wide + i * 2 * block_pairs, block_pairs, panel,
                c + (r0 + i) * ldc + j, ldc, cols, k0 > 0);
      }
    }
  }
}

}  // namespace

// oneDNN's instruction sets are cumulative masks, each holding the bits of those it extends:
// VNNI is the bit avx512_core_vnni adds to avx512_core, or avx2_vnni to avx2, in whatever
// numbering the header has.
bool isa_has_vnni(std::uint32_t isa) {
  constexpr auto bits = [](dnnl_cpu_isa_t with, dnnl_cpu_isa_t without) {
    return static_cast<std::uint32_t>(with) & ~static_cast<std::uint32_t>(without);
  };
  constexpr std::uint32_t vnni = bits(dnnl_cpu_isa_avx512_core_vnni, dnnl_cpu_isa_avx512_core) |
                                 bits(dnnl_cpu_isa_avx2_vnni, dnnl_cpu_isa_avx2);
  return (isa & vnni) != 0;
}

const char* name(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::onednn: return "onednn";
    case Int8Kernel::avx2: return "avx2";
    case Int8Kernel::sse2: return "sse2";
  }
  return "?";
}

bool runs_here(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::onednn: return onednn_has_vnni();
    case Int8Kernel::avx2: return __builtin_cpu_supports("avx2");
    case Int8Kernel::sse2: return true;
  }
  return false;
}

Int8Kernel int8_kernel() {
  static const Int8Kernel kernel = choose_kernel();
  return kernel;
}

std::int64_t packed_size(Int8Kernel kernel, std::int64_t rows, std::int64_t cols) {
  if (kernel == Int8Kernel::onednn) return rows * cols;
  return (rows + kInt8Panel - 1) / kInt8Panel * kInt8Panel * ((cols + 1) / 2 * 2);
}

void pack(Int8Kernel kernel, const std::int8_t* w, std::int64_t rows, std::int64_t cols, std::int8_t* out) {
  if (kernel == Int8Kernel::onednn) {
    if (out != w) std::copy(w, w + rows * cols, out);
    return;
  }
  // A panel's rows are copied aside before its bytes are written: written in place, the
  // panel takes exactly the bytes its rows took.
  const std::int64_t pairs = (cols + 1) / 2;
  std::vector<std::int8_t> panel(static_cast<std::size_t>(kInt8Panel * cols));
  for (std::int64_t p = 0; p * kInt8Panel < rows; ++p) {
    const std::int64_t height = std::min(kInt8Panel, rows - p * kInt8Panel);
    std::copy(w + p * kInt8Panel * cols, w + (p * kInt8Panel + height) * cols, panel.begin());
    std::fill(panel.begin() + height * cols, panel.end(), std::int8_t{0});
    std::int8_t* to = out + p * pairs * kPairBytes;
    for (std::int64_t j = 0; j < pairs; ++j)
      for (std::int64_t r = 0; r < kInt8Panel; ++r) {
        to[j * kPairBytes + 2 * r] = panel[r * cols + 2 * j];
        to[j * kPairBytes + 2 * r + 1] = 2 * j + 1 < cols ? panel[r * cols + 2 * j + 1] : std::int8_t{0};
      }
  }
}

void gemm_s8(const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m, const std::int8_t* a,
             std::int32_t* c, std::int64_t ldc) {
  if (m == 0 || count == 0) return;
  switch (w.kernel) {
    case Int8Kernel::onednn: {
      const std::int64_t k = w.cols;
      const std::int32_t offset = 0;
      const auto status = dnnl_gemm_s8s8s32('N', 'T', 'F', m, count, k, 1.f, a, k, 0, w.data + first * k, k, 0, 0.f,
                                            c, ldc, &offset);
      if (status != dnnl_success)
        throw Error("integer matrix product failed (oneDNN status " + std::to_string(status) + ")");
      return;
    }
    case Int8Kernel::avx2: return packed_gemm(micro_avx2, kAvx2Rows, w, first, count, m, a, c, ldc);
    case Int8Kernel::sse2: return packed_gemm(micro_sse2, kSse2Rows, w, first, count, m, a, c, ldc);
  }
}

}  // namespace nmt::kernels
