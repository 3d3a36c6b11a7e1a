#include "products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nmt/translator.hpp"
#include "target.hpp"

namespace nmt::kernels {
namespace {

// The kernel (products.inl) once per instruction set, with the arithmetic of each kind of
// weights it multiplies there: the lanes of a vector width, and how a kernel's weights are
// read and multiplied.

// 128-bit vectors: SSE2, which every x86-64 processor has.
namespace sse2 {
struct Xmm {
  using Vec = __m128i;
  using Sum = std::int32_t;
  static Vec zero() { return _mm_setzero_si128(); }
  static Vec set1(std::int32_t i) { return _mm_set1_epi32(i); }
  static Vec add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static Vec load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void store(void* p, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
};

struct Pairs : Xmm {
  static constexpr bool kWiden = true, kOffsets = false;
  static constexpr int kRows = 2, kPanels = 1, kFewPanels = 1;  // 8 sums, 4 vectors of weights and a broadcast
  // SSE2 has no sign extension of bytes: each is doubled into a 16-bit lane and shifted down.
  static void load_group(const std::byte* p, Vec (&w)[4]) {
    const Vec first = load(p), second = load(p + 16);
    w[0] = _mm_srai_epi16(_mm_unpacklo_epi8(first, first), 8);
    w[1] = _mm_srai_epi16(_mm_unpackhi_epi8(first, first), 8);
    w[2] = _mm_srai_epi16(_mm_unpacklo_epi8(second, second), 8);
    w[3] = _mm_srai_epi16(_mm_unpackhi_epi8(second, second), 8);
  }
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm_add_epi32(sum, _mm_madd_epi16(w, x)); }
};

// Without fused multiply-adds.
struct Floats {
  using Vec = __m128;
  using Sum = float;
  static constexpr bool kWiden = false, kOffsets = false;
  static constexpr int kRows = 2, kPanels = 1, kFewPanels = 1;  // 8 sums, 4 vectors of weights and a broadcast
  static Vec zero() { return _mm_setzero_ps(); }
  static Vec set1(float f) { return _mm_set1_ps(f); }
  static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec load(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
  static void store(void* p, Vec v) { _mm_storeu_ps(static_cast<float*>(p), v); }
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm_add_ps(sum, _mm_mul_ps(w, x)); }
};

// The arithmetic of the VNNI kernels below with vpdpbusd emulated exactly: the unsigned and
// the signed bytes widened to 16 bits, even and odd bytes apart, and multiplied in pairs
// (pmaddwd) whose sums cannot overflow. For tests.
struct EmulatedQuads : Xmm {
  static constexpr bool kWiden = false, kOffsets = true;
  static constexpr int kRows = 2, kPanels = 1, kFewPanels = 1;
  static Vec sub(Vec a, Vec b) { return _mm_sub_epi32(a, b); }
  // sum plus, in each 32-bit lane, the four products of the unsigned bytes of w by the signed
  // bytes of x, wrapping modulo 2^32 as vpdpbusd does.
  static Vec madd(Vec sum, Vec w, Vec x) {
    const Vec w_even = _mm_and_si128(w, _mm_set1_epi16(0xff)), w_odd = _mm_srli_epi16(w, 8);
    const Vec x_even = _mm_srai_epi16(_mm_slli_epi16(x, 8), 8), x_odd = _mm_srai_epi16(x, 8);
    return _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(w_even, x_even), _mm_madd_epi16(w_odd, x_odd)));
  }
};
#include "products.inl"
}  // namespace sse2

// 256-bit vectors: AVX2 with FMA.
NMT_BEGIN_TARGET(NMT_TARGET_AVX2)
namespace avx2 {
struct Ymm {
  using Vec = __m256i;
  using Sum = std::int32_t;
  static Vec zero() { return _mm256_setzero_si256(); }
  static Vec set1(std::int32_t i) { return _mm256_set1_epi32(i); }
  static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
  static Vec load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void store(void* p, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
};

struct Pairs : Ymm {
  static constexpr bool kWiden = true, kOffsets = false;
  static constexpr int kRows = 6, kPanels = 1, kFewPanels = 1;  // 12 sums, 2 vectors of weights and a broadcast
  static void load_group(const std::byte* p, Vec (&w)[2]) {
    w[0] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    w[1] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
  }
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm256_add_epi32(sum, _mm256_madd_epi16(w, x)); }
};

struct Floats {
  using Vec = __m256;
  using Sum = float;
  static constexpr bool kWiden = false, kOffsets = false;
  static constexpr int kRows = 6, kPanels = 1, kFewPanels = 1;  // 12 sums, 2 vectors of weights and a broadcast
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec set1(float f) { return _mm256_set1_ps(f); }
  static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec load(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
  static void store(void* p, Vec v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm256_fmadd_ps(w, x, sum); }
};
#include "products.inl"
}  // namespace avx2
NMT_END_TARGET

// AVX-VNNI: vpdpbusd in 256-bit vectors.
NMT_BEGIN_TARGET(NMT_TARGET_AVXVNNI)
namespace avxvnni {
struct Quads : avx2::Ymm {
  static constexpr bool kWiden = false, kOffsets = true;
  static constexpr int kRows = 6, kPanels = 1, kFewPanels = 1;  // 12 sums, 2 vectors of weights and a broadcast
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm256_dpbusd_avx_epi32(sum, w, x); }
};
#include "products.inl"
}  // namespace avxvnni
NMT_END_TARGET

// 512-bit vectors: AVX-512.
NMT_BEGIN_TARGET(NMT_TARGET_AVX512)
namespace avx512 {
struct Floats {
  using Vec = __m512;
  using Sum = float;
  static constexpr bool kWiden = false, kOffsets = false;
  // 24 sums, 4 vectors of weights and a broadcast in 32 registers; a few rows take all four
  // panels too, so that their sums do not wait on one another.
  static constexpr int kRows = 6, kPanels = 4, kFewPanels = 4;
  static Vec zero() { return _mm512_setzero_ps(); }
  static Vec set1(float f) { return _mm512_set1_ps(f); }
  static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec load(const void* p) { return _mm512_loadu_ps(p); }
  static void store(void* p, Vec v) { _mm512_storeu_ps(p, v); }
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm512_fmadd_ps(w, x, sum); }
};
#include "products.inl"
}  // namespace avx512
NMT_END_TARGET

// AVX-512 VNNI: vpdpbusd in 512-bit vectors.
NMT_BEGIN_TARGET(NMT_TARGET_AVX512VNNI)
namespace avx512vnni {
struct Quads {
  using Vec = __m512i;
  using Sum = std::int32_t;
  static constexpr bool kWiden = false, kOffsets = true;
  // 24 sums, 4 vectors of weights and a broadcast in 32 registers; the weights of a few rows
  // come fastest one panel after the other.
  static constexpr int kRows = 6, kPanels = 4, kFewPanels = 1;
  static Vec zero() { return _mm512_setzero_si512(); }
  static Vec set1(std::int32_t i) { return _mm512_set1_epi32(i); }
  static Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
  static Vec load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, Vec v) { _mm512_storeu_si512(p, v); }
  static Vec madd(Vec sum, Vec w, Vec x) { return _mm512_dpbusd_epi32(sum, w, x); }
};
#include "products.inl"
}  // namespace avx512vnni
NMT_END_TARGET

// Transposes 4 rows of 4 units of 4 bytes (16 bytes at `from`, rows `stride` apart) into 4
// groups of 4 rows (16 bytes each, `to` + 64 j for unit j), the bytes xor `flip`.
inline void transpose_quads(const std::byte* from, std::int64_t stride, std::byte* to, __m128i flip) {
  const auto row = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + r * stride)); };
  const __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
  const __m128i groups[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                             _mm_unpackhi_epi64(t1, t3)};
  for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 64 * j), _mm_xor_si128(groups[j], flip));
}

// The same for 8 rows of 8 units of 2 bytes into 8 groups of 8 rows (16 bytes each, `to` +
// 32 j for unit j).
inline void transpose_pairs(const std::byte* from, std::int64_t stride, std::byte* to) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * stride));
  __m128i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i)
    for (int h = 0; h < 2; ++h) {
      b[4 * i + 2 * h] = _mm_unpacklo_epi32(a[4 * i + h], a[4 * i + 2 + h]);
      b[4 * i + 2 * h + 1] = _mm_unpackhi_epi32(a[4 * i + h], a[4 * i + 2 + h]);
    }
  // b[0..3]: units 0-1, 2-3, 4-5, 6-7 of rows 0-3; b[4..7] the same of rows 4-7.
  for (int q = 0; q < 4; ++q) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32 * (2 * q)), _mm_unpacklo_epi64(b[q], b[4 + q]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32 * (2 * q + 1)), _mm_unpackhi_epi64(b[q], b[4 + q]));
  }
}

// Bytes of `rows` rows of `row_bytes` bytes in panels of units of `unit` bytes.
std::int64_t panels_size(std::int64_t rows, std::int64_t row_bytes, std::int64_t unit) {
  return (rows + kPanel - 1) / kPanel * kPanel * ((row_bytes + unit - 1) / unit * unit);
}

// The 16-byte blocks [0, width) of 16 rows (`stride` bytes apart, from `from`) in groups of
// units of `unit` (2 or 4) bytes at `to` (group j at `to` + 16 unit j), every byte xor `flips`.
void transpose_panel(const std::byte* from, std::int64_t stride, std::int64_t width, std::int64_t unit, __m128i flips,
                     std::byte* to) {
  const std::int64_t group_bytes = unit * kPanel;
  for (std::int64_t b = 0; b < width; b += 16) {
    std::byte* group = to + b / unit * group_bytes;
    if (unit == 4) {
      for (std::int64_t r = 0; r < kPanel; r += 4) transpose_quads(from + r * stride + b, stride, group + r * 4, flips);
    } else {
      for (std::int64_t r = 0; r < kPanel; r += 8) transpose_pairs(from + r * stride + b, stride, group + r * 2);
    }
  }
}

// Rows of `row_bytes` bytes at `w` in panels of units of `unit` (2 or 4) bytes at `out`,
// every byte xor `flip`. A whole panel of rows whose bytes 16 divides is transposed where it
// lies, straight into its place; others are copied aside first, zero-padded to whole rows
// and blocks of 16 bytes, and transposed there.
void pack_panels(const std::byte* w, std::int64_t rows, std::int64_t row_bytes, std::int64_t unit, std::uint8_t flip,
                 std::byte* out) {
  const std::int64_t group_bytes = unit * kPanel, width = (row_bytes + 15) / 16 * 16;
  const std::int64_t panel_bytes = (row_bytes + unit - 1) / unit * group_bytes;
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  std::vector<std::byte> rows_aside, transposed;
  for (std::int64_t p = 0; p * kPanel < rows; ++p) {
    const std::int64_t height = std::min(kPanel, rows - p * kPanel);
    const std::byte* from = w + p * kPanel * row_bytes;
    if (height == kPanel && width == row_bytes) {
      transpose_panel(from, row_bytes, width, unit, flips, out + p * panel_bytes);
      continue;
    }
    rows_aside.assign(static_cast<std::size_t>(kPanel * width), std::byte{0});
    transposed.resize(static_cast<std::size_t>(width / unit * group_bytes));
    for (std::int64_t r = 0; r < height; ++r)
      std::memcpy(rows_aside.data() + r * width, from + r * row_bytes, static_cast<std::size_t>(row_bytes));
    transpose_panel(rows_aside.data(), width, width, unit, flips, transposed.data());
    std::memcpy(out + p * panel_bytes, transposed.data(), static_cast<std::size_t>(panel_bytes));
  }
}

const std::byte* bytes_of(const void* p) { return static_cast<const std::byte*>(p); }

}  // namespace

std::int64_t packed_size(Int8Layout layout, std::int64_t rows, std::int64_t cols) {
  return panels_size(rows, cols, column_group(layout));
}

void pack(Int8Layout layout, const std::int8_t* w, std::int64_t rows, std::int64_t cols, std::int8_t* out) {
  // The VNNI kernels read each weight plus 128 as an unsigned byte: its sign bit flipped.
  pack_panels(bytes_of(w), rows, cols, column_group(layout), layout == Int8Layout::quads ? 0x80 : 0,
              reinterpret_cast<std::byte*>(out));
}

void gemm_s8(Int8Kernel kernel, const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
             const std::int8_t* a, std::int32_t* c, std::int64_t ldc) {
  if (m == 0 || count == 0) return;
  if (w.layout != cpu::layout_of(kernel)) throw Error("int8 weights packed for another kernel");
  if (first % kPanel != 0) throw Error("int8 product over weight rows that do not start a panel");
  const std::byte* panels = bytes_of(w.data);
  switch (kernel) {
    case Int8Kernel::sse2: return sse2::product<sse2::Pairs>(panels, w.cols, first, count, m, a, c, ldc);
    case Int8Kernel::avx2: return avx2::product<avx2::Pairs>(panels, w.cols, first, count, m, a, c, ldc);
    case Int8Kernel::avxvnni: return avxvnni::product<avxvnni::Quads>(panels, w.cols, first, count, m, a, c, ldc);
    case Int8Kernel::avx512vnni:
      return avx512vnni::product<avx512vnni::Quads>(panels, w.cols, first, count, m, a, c, ldc);
  }
}

void gemm_s8_emulated_vnni(const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
                           const std::int8_t* a, std::int32_t* c, std::int64_t ldc) {
  if (m == 0 || count == 0) return;
  if (w.layout != Int8Layout::quads) throw Error("int8 weights packed for another kernel");
  if (first % kPanel != 0) throw Error("int8 product over weight rows that do not start a panel");
  sse2::product<sse2::EmulatedQuads>(bytes_of(w.data), w.cols, first, count, m, a, c, ldc);
}

std::int64_t packed_floats(std::int64_t rows, std::int64_t cols) {
  return (rows + kPanel - 1) / kPanel * kPanel * cols;
}

void pack_floats(const float* w, std::int64_t rows, std::int64_t cols, float* out) {
  pack_panels(bytes_of(w), rows, 4 * cols, 4, 0, reinterpret_cast<std::byte*>(out));
}

void gemm_f32(FloatCode code, const FloatWeights& w, std::int64_t first, std::int64_t count, std::int64_t m,
              const float* a, float* c, std::int64_t ldc) {
  if (m == 0 || count == 0) return;
  if (first % kPanel != 0) throw Error("float product over weight rows that do not start a panel");
  const std::byte* panels = bytes_of(w.data);
  switch (code) {
    case FloatCode::sse2: return sse2::product<sse2::Floats>(panels, w.cols, first, count, m, a, c, ldc);
    case FloatCode::avx2: return avx2::product<avx2::Floats>(panels, w.cols, first, count, m, a, c, ldc);
    case FloatCode::avx512: return avx512::product<avx512::Floats>(panels, w.cols, first, count, m, a, c, ldc);
  }
}

}  // namespace nmt::kernels
