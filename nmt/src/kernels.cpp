#include "kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu.hpp"
#include "sse2_fma.hpp"
#include "target.hpp"

namespace nmt::kernels {

// The float loops (float_loops.inl) once per instruction set, each in a namespace of its own
// under float_code: other files name their per-set namespaces alike (products.cpp), and a
// unity build reads them into one translation unit. Each set gives float_loops.inl the
// struct V: eight float lanes and the operations on them, each rounded as IEEE 754 says
// (fma rounds once), so that every set computes the same bits; and W, the widest vector of
// the set, which the loops whose lanes never meet (attention, exponentials, additions) take
// instead: each lane computes what it would in V.
namespace float_code {
namespace {

// Two SSE2 vectors, which every x86-64 processor has; fused multiply-adds are emulated.
namespace sse2 {
struct V {
  struct T {
    __m128 lo, hi;
  };
  struct Octants {
    T whole, sign, low;
  };
  template <typename F>
  static T each(T a, T b, F f) {
    return {f(a.lo, b.lo), f(a.hi, b.hi)};
  }
#define NMT_EACH(intrinsic) each(a, b, [](__m128 x, __m128 y) { return intrinsic(x, y); })
  static T load(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
  static void store(float* p, T v) {
    _mm_storeu_ps(p, v.lo);
    _mm_storeu_ps(p + 4, v.hi);
  }
  static T set1(float x) { return {_mm_set1_ps(x), _mm_set1_ps(x)}; }
  static T add(T a, T b) { return NMT_EACH(_mm_add_ps); }
  static T sub(T a, T b) { return NMT_EACH(_mm_sub_ps); }
  static T mul(T a, T b) { return NMT_EACH(_mm_mul_ps); }
  static T div(T a, T b) { return NMT_EACH(_mm_div_ps); }
  static T min(T a, T b) { return NMT_EACH(_mm_min_ps); }
  static T max(T a, T b) { return NMT_EACH(_mm_max_ps); }
  static T bit_and(T a, T b) { return NMT_EACH(_mm_and_ps); }
  static T bit_xor(T a, T b) { return NMT_EACH(_mm_xor_ps); }
  [[gnu::always_inline]] static T fma(T a, T b, T c) {
    return {fma_sse2(a.lo, b.lo, c.lo), fma_sse2(a.hi, b.hi, c.hi)};
  }
  static T less(T a, T b) { return NMT_EACH(_mm_cmplt_ps); }
#undef NMT_EACH
  // The sign bits of the 8 lanes, lane l at bit l.
  static unsigned signs(T a) {
    return static_cast<unsigned>(_mm_movemask_ps(a.lo)) | static_cast<unsigned>(_mm_movemask_ps(a.hi)) << 4;
  }
  static T select(T mask, T a, T b) {
    const auto blend = [](__m128 m, __m128 x, __m128 y) { return _mm_or_ps(_mm_and_ps(m, x), _mm_andnot_ps(m, y)); };
    return {blend(mask.lo, a.lo, b.lo), blend(mask.hi, a.hi, b.hi)};
  }
  // Whole numbers below: truncation, less one where it went up.
  static T floor(T a) {
    const auto down = [](__m128 x) {
      const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
      return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.f)));
    };
    return {down(a.lo), down(a.hi)};
  }
  // Nearest whole numbers, ties to even, for |a| < 2^22: adding 1.5 * 2^23 leaves no
  // fraction bits.
  static T round(T a) {
    const T shift = set1(12582912.f);
    return sub(add(a, shift), shift);
  }
  // 2^n for whole n in [-127, 128], from the bits of the exponent field.
  static T pow2(T n) {
    const auto p = [](__m128 x) {
      return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(x), _mm_set1_epi32(127)), 23));
    };
    return {p(n.lo), p(n.hi)};
  }
  // For sin and cos of x >= 0, from y = x 4 / pi: j = (trunc(y) + 1) & ~1 (j - 2 for cos), the
  // whole number j as a float, the sign bit (j & 4, or its complement for cos) and the
  // lanes where j & 2 is 0, all ones.
  static Octants octants(T y, bool cosine) {
    Octants o;
    const auto part = [&](__m128 v, __m128& whole, __m128& sign, __m128& low) {
      const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2), four = _mm_set1_epi32(4);
      __m128i j = _mm_andnot_si128(one, _mm_add_epi32(_mm_cvttps_epi32(v), one));
      whole = _mm_cvtepi32_ps(j);
      if (cosine) j = _mm_sub_epi32(j, two);
      const __m128i bit = cosine ? _mm_andnot_si128(j, four) : _mm_and_si128(j, four);
      sign = _mm_castsi128_ps(_mm_slli_epi32(bit, 29));
      low = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j, two), _mm_setzero_si128()));
    };
    part(y.lo, o.whole.lo, o.sign.lo, o.low.lo);
    part(y.hi, o.whole.hi, o.sign.hi, o.low.hi);
    return o;
  }
  static T bit_andnot(T mask, T a) {
    return {_mm_andnot_ps(mask.lo, a.lo), _mm_andnot_ps(mask.hi, a.hi)};
  }
  // 8 bytes, each doubled into a 16-bit and then a 32-bit lane and shifted down: SSE2 has no
  // sign extension.
  static T from_int8(const std::int8_t* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i words = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
    return {_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16)),
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16))};
  }
  static T from_int32(const std::int32_t* p) {
    return {_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)))};
  }
  // The lanes truncated to integers, minus `offset`, stored as 8 bytes; they fit.
  static void store_int8(std::int8_t* out, T v, int offset) {
    const __m128i shift = _mm_set1_epi32(offset);
    const __m128i lo = _mm_sub_epi32(_mm_cvttps_epi32(v.lo), shift), hi = _mm_sub_epi32(_mm_cvttps_epi32(v.hi), shift);
    const __m128i words = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(words, words));
  }
};
using W = V;
#include "float_loops.inl"
}  // namespace sse2

// One AVX2 vector with fused multiply-adds: the code of the AVX2 and AVX-512 plans.
NMT_BEGIN_TARGET(NMT_TARGET_AVX2)
namespace avx2 {
struct V {
  using T = __m256;
  struct Octants {
    T whole, sign, low;
  };
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T set1(float x) { return _mm256_set1_ps(x); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T bit_and(T a, T b) { return _mm256_and_ps(a, b); }
  static T bit_xor(T a, T b) { return _mm256_xor_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T less(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static unsigned signs(T a) { return static_cast<unsigned>(_mm256_movemask_ps(a)); }
  static T select(T mask, T a, T b) { return _mm256_blendv_ps(b, a, mask); }
  static T floor(T a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static T round(T a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static T pow2(T n) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23));
  }
  static Octants octants(T y, bool cosine) {
    const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), four = _mm256_set1_epi32(4);
    __m256i j = _mm256_andnot_si256(one, _mm256_add_epi32(_mm256_cvttps_epi32(y), one));
    Octants o;
    o.whole = _mm256_cvtepi32_ps(j);
    if (cosine) j = _mm256_sub_epi32(j, two);
    const __m256i bit = cosine ? _mm256_andnot_si256(j, four) : _mm256_and_si256(j, four);
    o.sign = _mm256_castsi256_ps(_mm256_slli_epi32(bit, 29));
    o.low = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(j, two), _mm256_setzero_si256()));
    return o;
  }
  static T bit_andnot(T mask, T a) { return _mm256_andnot_ps(mask, a); }
  static T from_int8(const std::int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
  static T from_int32(const std::int32_t* p) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  static void store_int8(std::int8_t* out, T v, int offset) {
    const __m256i ints = _mm256_sub_epi32(_mm256_cvttps_epi32(v), _mm256_set1_epi32(offset));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(ints), _mm256_extracti128_si256(ints, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(words, words));
  }
};
using W = V;
#include "float_loops.inl"
}  // namespace avx2
NMT_END_TARGET

// AVX2's eight lanes, and sixteen in one AVX-512 vector for the loops whose lanes are
// independent: the code of the AVX-512 plans.
NMT_BEGIN_TARGET(NMT_TARGET_AVX512)
namespace avx512 {
using V = avx2::V;
// GCC 12 warns of the undefined sources in its headers' unmasked min, max, roundscale,
// conversion and shift; these take the first operand for a source that no lane keeps.
struct W {
  using T = __m512;
  static constexpr __mmask16 kAll = 0xffff;
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T set1(float x) { return _mm512_set1_ps(x); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T min(T a, T b) { return _mm512_mask_min_ps(a, kAll, a, b); }
  static T max(T a, T b) { return _mm512_mask_max_ps(a, kAll, a, b); }
  static T bit_xor(T a, T b) { return _mm512_xor_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  // The lower and upper eight lanes.
  static V::T low(T a) { return _mm512_extractf32x8_ps(a, 0); }
  static V::T high(T a) { return _mm512_extractf32x8_ps(a, 1); }
  static T floor(T a) { return _mm512_mask_roundscale_ps(a, kAll, a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static T pow2(T n) {
    const __m512i whole = _mm512_mask_cvttps_epi32(_mm512_castps_si512(n), kAll, n);
    const __m512i biased = _mm512_add_epi32(whole, _mm512_set1_epi32(127));
    return _mm512_castsi512_ps(_mm512_mask_slli_epi32(biased, kAll, biased, 23));
  }
};
#include "float_loops.inl"
}  // namespace avx512
NMT_END_TARGET

}  // namespace
}  // namespace float_code

namespace {

// The loops of the plan's instruction set (cpu.hpp), chosen at their first use.
const FloatLoops& loops() {
  static const FloatLoops& chosen = float_loops(cpu::plan().floats);
  return chosen;
}

}  // namespace

const FloatLoops& float_loops(cpu::FloatCode code) {
  switch (code) {
    case cpu::FloatCode::avx512: return float_code::avx512::kLoops;
    case cpu::FloatCode::avx2: return float_code::avx2::kLoops;
    case cpu::FloatCode::sse2: break;
  }
  return float_code::sse2::kLoops;
}

void quantize_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even, std::int8_t* q,
                   float* scales) {
  loops().quantize_rows(x, rows, depth, round_half_even, q, scales);
}
void quantize_weight_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even, std::int8_t* q,
                          float* scales) {
  loops().quantize_weight_rows(x, rows, depth, round_half_even, q, scales);
}
void dequantize_gemm_output(const std::int32_t* c, const float* a_scales, const float* b_scales, const float* bias,
                            std::int64_t rows, std::int64_t cols, std::int64_t ld, float* y) {
  loops().dequantize_gemm_output(c, a_scales, b_scales, bias, rows, cols, ld, y);
}
void add_bias(float* y, const float* bias, std::int64_t rows, std::int64_t cols, std::int64_t ld) {
  loops().add_bias(y, bias, rows, cols, ld);
}
void apply_activation(Activation act, float* y, std::int64_t size) { loops().apply_activation(act, y, size); }
void add(const float* x, float* y, std::int64_t n) { loops().add(x, y, n); }
void scale_row(const std::int8_t* q, float scale, std::int64_t n, float* y) { loops().scale_row(q, scale, n, y); }
void multiply(float* x, std::int64_t n, float factor) { loops().multiply(x, n, factor); }
void add_sinusoids(const float* timescales, std::int64_t half, float time, float* y) {
  loops().add_sinusoids(timescales, half, time, y);
}
void attend_blocks(QueryRows rows, const float* q, const float* const* key_blocks, const float* const* value_blocks,
                   std::int64_t count, std::int64_t heads, std::int64_t head_dim, float scale, float* scores,
                   float* out) {
  loops().attend_blocks(rows, q, key_blocks, value_blocks, count, heads, head_dim, scale, scores, out);
}
void log_softmax_shifts(const float* x, std::int64_t rows, std::int64_t cols, float* shifts) {
  loops().log_softmax_shifts(x, rows, cols, shifts);
}
std::int64_t scores_above(const float* x, std::int64_t n, float shift, float add, float bound,
                          std::int32_t* positions) {
  return loops().scores_above(x, n, shift, add, bound, positions);
}
bool any_non_finite(const std::uint32_t* bits, std::int64_t n) { return loops().any_non_finite_32(bits, n); }
bool any_non_finite(const std::uint16_t* bits, std::int64_t n, std::uint16_t exponent_unit) {
  return loops().any_non_finite_16(bits, n, exponent_unit);
}
void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows,
                std::int64_t depth, float epsilon) {
  loops().layer_norm(x, gamma, beta, y, rows, depth, epsilon);
}

}  // namespace nmt::kernels
