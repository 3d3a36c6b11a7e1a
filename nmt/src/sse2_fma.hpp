// A fused multiply-add of float32 lanes with SSE2 alone: the bits of the FMA instruction of
// newer processors, so that code without it computes what code with it does.
//
// The product of two floats is exact in double precision; their sum with the addend is not
// always, and rounding it to double and then to float could round twice. The sum is
// therefore rounded to odd (its error, found by an error-free addition, sets the last bit
// of the truncated sum), which a double has enough bits for to round once, correctly, to
// float. Infinities and NaN pass through as the instruction passes them.
#pragma once

#include <emmintrin.h>

namespace nmt::kernels {

// a * b + c of two float lanes held as doubles, rounded to odd in double precision.
inline __m128d fma_to_odd(__m128d a, __m128d b, __m128d c) {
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

// a * b + c for four float lanes, rounded once.
inline __m128 fma_sse2(__m128 a, __m128 b, __m128 c) {
  const auto high = [](__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); };
  const __m128d low_sum = fma_to_odd(_mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(c));
  const __m128d high_sum = fma_to_odd(high(a), high(b), high(c));
  return _mm_movelh_ps(_mm_cvtpd_ps(low_sum), _mm_cvtpd_ps(high_sum));
}

}  // namespace nmt::kernels
