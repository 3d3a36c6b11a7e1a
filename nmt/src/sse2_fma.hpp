// A fused multiply-add of float32 lanes with SSE2 alone: the bits of the FMA instruction of
// newer processors, so that code without it computes what code with it does.
//
// The product of two floats is exact in double precision. Their sum with the addend, rounded
// to double and then to float, rounds as the exact sum does, unless the double lands exactly
// halfway between two floats (or outside the range of normal floats), where it may have been
// rounded onto the halfway point from one side: a few bits of the double tell. Those lanes
// take the exact way: the sum rounded to odd (its error, found by an error-free addition,
// sets the last bit of the truncated sum), which a double has enough bits for to round
// once, correctly, to float. Infinities and NaN pass through as the instruction passes them.
#pragma once

#include <emmintrin.h>

namespace nmt::kernels {

// a * b + c of two float lanes held as doubles, rounded to odd in double precision.
[[gnu::always_inline]] inline __m128d fma_to_odd(__m128d a, __m128d b, __m128d c) {
  const __m128d p = _mm_mul_pd(a, b);
  const __m128d s = _mm_add_pd(p, c);
  const __m128d c_part = _mm_sub_pd(s, p);
  const __m128d error = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, c_part)), _mm_sub_pd(c, c_part));
  // Inexact: a nonzero error (NaN when the sum is infinite or NaN, which stays as it is).
  const __m128i inexact = _mm_castpd_si128(_mm_and_pd(_mm_cmpneq_pd(error, _mm_setzero_pd()), _mm_cmpord_pd(error, error)));
  const __m128i bits = _mm_castpd_si128(s);
  // The sum truncated toward zero is s, or the double below it in magnitude when the error
  // points toward zero; rounding to odd then sets its last bit.
  const __m128i toward_zero = _mm_srli_epi64(_mm_xor_si128(bits, _mm_castpd_si128(error)), 63);
  const __m128i truncated = _mm_sub_epi64(bits, _mm_and_si128(toward_zero, inexact));
  return _mm_castsi128_pd(_mm_or_si128(truncated, _mm_and_si128(inexact, _mm_set_epi64x(1, 1))));
}

// Lanes of doubles whose rounding to float may differ from the exact sum's: halfway between
// two floats (the 29 bits below float precision are 1 followed by zeros), or in magnitude
// below 2^-125 or from 2^127 on (subnormal floats round at other bits; overflow), or NaN.
[[gnu::always_inline]] inline __m128i unsure_rounding(__m128d s) {
  const __m128i halfway = _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(s), _mm_set_epi32(0, 0x1fffffff, 0, 0x1fffffff)),
                                          _mm_set_epi32(1, 0x10000000, 1, 0x10000000));
  const __m128d magnitude = _mm_and_pd(s, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff)));
  const __m128d outside = _mm_or_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(0x1p-125)), _mm_cmpnlt_pd(magnitude, _mm_set1_pd(0x1p127)));
  return _mm_or_si128(halfway, _mm_castpd_si128(outside));
}

// a * b + c for four float lanes the exact way.
[[gnu::noinline]] inline __m128 fma_sse2_to_odd(__m128 a, __m128 b, __m128 c) {
  const auto high = [](__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); };
  const __m128d low_sum = fma_to_odd(_mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(c));
  const __m128d high_sum = fma_to_odd(high(a), high(b), high(c));
  return _mm_movelh_ps(_mm_cvtpd_ps(low_sum), _mm_cvtpd_ps(high_sum));
}

// a * b + c for four float lanes, rounded once.
[[gnu::always_inline]] inline __m128 fma_sse2(__m128 a, __m128 b, __m128 c) {
  const auto high = [](__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); };
  const __m128d s0 = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b)), _mm_cvtps_pd(c));
  const __m128d s1 = _mm_add_pd(_mm_mul_pd(high(a), high(b)), high(c));
  if (_mm_movemask_epi8(_mm_or_si128(unsure_rounding(s0), unsure_rounding(s1))) != 0) [[unlikely]]
    return fma_sse2_to_odd(a, b, c);
  return _mm_movelh_ps(_mm_cvtpd_ps(s0), _mm_cvtpd_ps(s1));
}

}  // namespace nmt::kernels
