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

constexpr Int8Kernel kKernels[] = {Int8Kernel::onednn, Int8Kernel::avx2, Int8Kernel::sse2, Int8Kernel::avx512vnni,
                                    Int8Kernel::avxvnni};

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
    throw Error(std::string("NMT_INT8_KERNEL names no int8 kernel: \"") + forced +
                "\" (onednn, avx2, sse2, avx512vnni or avxvnni)");
  }
  return default_int8_kernel(onednn_has_vnni(), runs_here(Int8Kernel::avx512vnni), runs_here(Int8Kernel::avxvnni),
                             runs_here(Int8Kernel::avx2));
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

// The VNNI kernel multiplies unsigned bytes by signed ones (vpdpbusd, four products added
// into each 32-bit lane, wrapping without saturation). Its weights are stored plus 128, so
// that sum_t (w + 128) a = sum_t w a + 128 sum_t a: the activations are read as they are and
// 128 times the sum of each of their rows comes off at the end. The sums wrap modulo 2^32
// on the way and are exact in the end, as the result fits (the depth is bounded).
#define NMT_VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))
constexpr std::int64_t kQuadBytes = 4 * kInt8Panel;
constexpr int kVnniRows = 6;    // 24 sums, 4 quads of weights and a broadcast in 32 registers
constexpr int kVnniPanels = 4;  // 64 columns: the chunks of columns the threads take
constexpr std::int64_t kVnniRowBlock = 48;  // rows whose sums are taken at a time

NMT_VNNI_TARGET std::int32_t row_sum(const std::int8_t* a, std::int64_t k) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i sums = _mm512_setzero_si512();
  std::int64_t t = 0;
  for (; t + 64 <= k; t += 64) sums = _mm512_dpbusd_epi32(sums, ones, _mm512_loadu_si512(a + t));
  if (t < k) sums = _mm512_dpbusd_epi32(sums, ones, _mm512_maskz_loadu_epi8((__mmask64{1} << (k - t)) - 1, a + t));
  alignas(64) std::int32_t lanes[16];
  _mm512_store_si512(lanes, sums);
  std::int32_t sum = 0;
  for (const auto lane : lanes) sum += lane;
  return sum;
}

// acc[r][p] += the products of `quads` quads of activation row r (rows `x_stride` bytes
// apart) and of panel p (panels `stride` bytes apart).
template <int R, int P>
NMT_VNNI_TARGET __attribute__((always_inline)) inline void add_quads(__m512i (&acc)[R][P], const std::int8_t* x,
                                                                     std::int64_t x_stride, const std::int8_t* panels,
                                                                     std::int64_t stride, std::int64_t quads) {
  for (std::int64_t q = 0; q < quads; ++q) {
    __m512i w[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) w[p] = _mm512_loadu_si512(panels + p * stride + q * kQuadBytes);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      std::int32_t quad;
      std::memcpy(&quad, x + r * x_stride + 4 * q, sizeof quad);
      const __m512i broadcast = _mm512_set1_epi32(quad);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) acc[r][p] = _mm512_dpbusd_epi32(acc[r][p], w[p], broadcast);
    }
  }
}

// c[r][j] = sum_t a[r][t] w[j][t] for r < R and j < cols (at most 16 P), from P panels
// `stride` bytes apart; sums[r] = sum_t a[r][t].
template <int R, int P>
NMT_VNNI_TARGET void micro_vnni(const std::int8_t* a, std::int64_t k, const std::int8_t* panels, std::int64_t stride,
                                const std::int32_t* sums, std::int32_t* c, std::int64_t ldc, std::int64_t cols) {
  __m512i acc[R][P];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_si512();
  const std::int64_t full = k / 4;
  add_quads<R, P>(acc, a, k, panels, stride, full);
  if (full * 4 < k) {
    // The last quad of a depth that 4 does not divide, from a copy padded with zeros.
    std::int8_t tail[R][4] = {};
    for (int r = 0; r < R; ++r) std::memcpy(tail[r], a + r * k + 4 * full, static_cast<std::size_t>(k - 4 * full));
    add_quads<R, P>(acc, tail[0], 4, panels + full * kQuadBytes, stride, 1);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m512i offset = _mm512_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(sums[r]) << 7));
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      const std::int64_t lanes = std::min<std::int64_t>(kInt8Panel, cols - p * kInt8Panel);
      const auto mask = static_cast<__mmask16>(lanes >= kInt8Panel ? 0xffff : (1u << lanes) - 1);
      _mm512_mask_storeu_epi32(c + r * ldc + p * kInt8Panel, mask, _mm512_sub_epi32(acc[r][p], offset));
    }
  }
}

using VnniMicro = void (*)(const std::int8_t*, std::int64_t, const std::int8_t*, std::int64_t, const std::int32_t*,
                           std::int32_t*, std::int64_t, std::int64_t);

template <int R>
constexpr VnniMicro kVnniMicros[kVnniPanels] = {micro_vnni<R, 1>, micro_vnni<R, 2>, micro_vnni<R, 3>, micro_vnni<R, 4>};
constexpr const VnniMicro* kVnniMicroRows[kVnniRows] = {kVnniMicros<1>, kVnniMicros<2>, kVnniMicros<3>,
                                                        kVnniMicros<4>, kVnniMicros<5>, kVnniMicros<6>};

// The same on AVX-VNNI (processors without AVX-512): a quad of a panel is two 256-bit
// vectors, and 16 registers hold the sums of 6 rows by one panel.
#define NMT_AVX_VNNI_TARGET __attribute__((target("avx2,avxvnni")))
constexpr int kAvxVnniRows = 6;  // 12 sums, a quad of weights and a broadcast in 15 registers

NMT_AVX_VNNI_TARGET std::int32_t row_sum_avx(const std::int8_t* a, std::int64_t k) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i sums = _mm256_setzero_si256();
  std::int64_t t = 0;
  for (; t + 32 <= k; t += 32)
    sums = _mm256_dpbusd_avx_epi32(sums, ones, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + t)));
  if (t < k) {
    alignas(32) std::int8_t tail[32] = {};
    std::memcpy(tail, a + t, static_cast<std::size_t>(k - t));
    sums = _mm256_dpbusd_avx_epi32(sums, ones, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  std::int32_t sum = 0;
  for (const auto lane : lanes) sum += lane;
  return sum;
}

template <int R>
NMT_AVX_VNNI_TARGET __attribute__((always_inline)) inline void add_quads_avx(__m256i (&acc)[R][2], const std::int8_t* x,
                                                                             std::int64_t x_stride,
                                                                             const std::int8_t* panel,
                                                                             std::int64_t quads) {
  for (std::int64_t q = 0; q < quads; ++q) {
    const auto* quad_bytes = reinterpret_cast<const __m256i*>(panel + q * kQuadBytes);
    const __m256i low = _mm256_loadu_si256(quad_bytes), high = _mm256_loadu_si256(quad_bytes + 1);  // rows 0-7, 8-15
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      std::int32_t quad;
      std::memcpy(&quad, x + r * x_stride + 4 * q, sizeof quad);
      const __m256i broadcast = _mm256_set1_epi32(quad);
      acc[r][0] = _mm256_dpbusd_avx_epi32(acc[r][0], low, broadcast);
      acc[r][1] = _mm256_dpbusd_avx_epi32(acc[r][1], high, broadcast);
    }
  }
}

template <int R>
NMT_AVX_VNNI_TARGET void micro_avx_vnni(const std::int8_t* a, std::int64_t k, const std::int8_t* panel, std::int64_t,
                                        const std::int32_t* sums, std::int32_t* c, std::int64_t ldc, std::int64_t cols) {
  __m256i acc[R][2];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
  const std::int64_t full = k / 4;
  add_quads_avx<R>(acc, a, k, panel, full);
  if (full * 4 < k) {
    std::int8_t tail[R][4] = {};
    for (int r = 0; r < R; ++r) std::memcpy(tail[r], a + r * k + 4 * full, static_cast<std::size_t>(k - 4 * full));
    add_quads_avx<R>(acc, tail[0], 4, panel + full * kQuadBytes, 1);
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const __m256i offset = _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(sums[r]) << 7));
    const __m256i low = _mm256_sub_epi32(acc[r][0], offset), high = _mm256_sub_epi32(acc[r][1], offset);
    std::int32_t* row = c + r * ldc;
    if (cols >= kInt8Panel) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8), high);
    } else {
      alignas(32) std::int32_t lanes[kInt8Panel];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), low);
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), high);
      std::copy(lanes, lanes + cols, row);
    }
  }
}

template <int R>
constexpr VnniMicro kAvxVnniMicros[1] = {micro_avx_vnni<R>};
constexpr const VnniMicro* kAvxVnniMicroRows[kAvxVnniRows] = {kAvxVnniMicros<1>, kAvxVnniMicros<2>,
                                                              kAvxVnniMicros<3>, kAvxVnniMicros<4>,
                                                              kAvxVnniMicros<5>, kAvxVnniMicros<6>};

// A VNNI kernel: its sums of activation rows and its micro kernels by rows (1 to `rows`) and
// panels (1 to `panels`).
struct VnniKernel {
  std::int32_t (*row_sum)(const std::int8_t* a, std::int64_t k);
  const VnniMicro* const* micros;
  std::int64_t rows, panels;
};
constexpr VnniKernel kAvx512Vnni{row_sum, kVnniMicroRows, kVnniRows, kVnniPanels};
constexpr VnniKernel kAvxVnni{row_sum_avx, kAvxVnniMicroRows, kAvxVnniRows, 1};

void vnni_gemm(const VnniKernel& kernel, const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
               const std::int8_t* a, std::int32_t* c, std::int64_t ldc) {
  if (first % kInt8Panel != 0) throw Error("int8 product over weight rows that do not start a panel");
  const std::int64_t k = w.cols, stride = (k + 3) / 4 * kQuadBytes, width = kernel.panels * kInt8Panel;
  std::int32_t sums[kVnniRowBlock];
  for (std::int64_t r0 = 0; r0 < m; r0 += kVnniRowBlock) {
    const std::int64_t rows = std::min(kVnniRowBlock, m - r0);
    for (std::int64_t i = 0; i < rows; ++i) sums[i] = kernel.row_sum(a + (r0 + i) * k, k);
    for (std::int64_t j = 0; j < count; j += width) {
      const std::int64_t cols = std::min(width, count - j);
      const std::int8_t* panels = w.data + (first + j) / kInt8Panel * stride;
      for (std::int64_t i = 0; i < rows; i += kernel.rows) {
        const std::int64_t height = std::min(kernel.rows, rows - i);
        const VnniMicro micro = kernel.micros[height - 1][(cols + kInt8Panel - 1) / kInt8Panel - 1];
        micro(a + (r0 + i) * k, k, panels, stride, sums + i, c + (r0 + i) * ldc + j, ldc, cols);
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

// Where oneDNN runs VNNI, the VNNI kernel of our own is the faster at every shape: it reads
// weights packed at load and compiles nothing, where oneDNN's s8s8s32 compiles its code on
// the first call and adds up the columns of the weights again on every call.
Int8Kernel default_int8_kernel(bool onednn_vnni, bool avx512vnni, bool avxvnni, bool avx2) {
  if (onednn_vnni) return avx512vnni ? Int8Kernel::avx512vnni : avxvnni ? Int8Kernel::avxvnni : Int8Kernel::onednn;
  return avx2 ? Int8Kernel::avx2 : Int8Kernel::sse2;
}

const char* name(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::onednn: return "onednn";
    case Int8Kernel::avx2: return "avx2";
    case Int8Kernel::sse2: return "sse2";
    case Int8Kernel::avx512vnni: return "avx512vnni";
    case Int8Kernel::avxvnni: return "avxvnni";
  }
  return "?";
}

bool runs_here(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::onednn: return onednn_has_vnni();
    case Int8Kernel::avx2: return __builtin_cpu_supports("avx2");
    case Int8Kernel::sse2: return true;
    case Int8Kernel::avx512vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni");
    case Int8Kernel::avxvnni: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
  }
  return false;
}

Int8Kernel int8_kernel() {
  static const Int8Kernel kernel = choose_kernel();
  return kernel;
}

std::int64_t packed_size(Int8Kernel kernel, std::int64_t rows, std::int64_t cols) {
  const std::int64_t g = column_group(kernel);
  if (kernel == Int8Kernel::onednn) return rows * cols;
  return (rows + kInt8Panel - 1) / kInt8Panel * kInt8Panel * ((cols + g - 1) / g * g);
}

void pack(Int8Kernel kernel, const std::int8_t* w, std::int64_t rows, std::int64_t cols, std::int8_t* out) {
  if (kernel == Int8Kernel::onednn) {
    if (out != w) std::copy(w, w + rows * cols, out);
    return;
  }
  // A panel's rows are copied aside before its bytes are written: written in place, the
  // panel takes exactly the bytes its rows took.
  const std::int64_t g = column_group(kernel), groups = (cols + g - 1) / g, group_bytes = g * kInt8Panel;
  const int group_bits = g == 4 ? 2 : 1;
  const std::int8_t flip = unsigned_weights(kernel) ? std::int8_t(-128) : std::int8_t{0};
  std::vector<std::int8_t> panel(static_cast<std::size_t>(kInt8Panel * cols));
  for (std::int64_t p = 0; p * kInt8Panel < rows; ++p) {
    const std::int64_t height = std::min(kInt8Panel, rows - p * kInt8Panel);
    std::copy(w + p * kInt8Panel * cols, w + (p * kInt8Panel + height) * cols, panel.begin());
    std::int8_t* to = out + p * groups * group_bytes;
    if (height < kInt8Panel || cols % g) std::fill(to, to + groups * group_bytes, std::int8_t{0});
    for (std::int64_t r = 0; r < height; ++r) {
      const std::int8_t* from = panel.data() + r * cols;
      std::int8_t* row = to + g * r;
      for (std::int64_t col = 0; col < cols; ++col)
        row[(col >> group_bits) * group_bytes + (col & (g - 1))] = static_cast<std::int8_t>(from[col] ^ flip);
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
    case Int8Kernel::avx512vnni: return vnni_gemm(kAvx512Vnni, w, first, count, m, a, c, ldc);
    case Int8Kernel::avxvnni: return vnni_gemm(kAvxVnni, w, first, count, m, a, c, ldc);
  }
}

}  // namespace nmt::kernels
