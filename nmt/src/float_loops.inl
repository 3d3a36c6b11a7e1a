// The float loops of kernels.hpp, written once over V (kernels.cpp): eight float lanes and
// the operations on them, each rounded once as IEEE 754 says. kernels.cpp includes this file
// once per instruction set, inside that set's target region (target.hpp) and a namespace of
// its own. Sums take their terms in one order whatever the set, so that every set gives the
// same bits. Loops whose lanes never meet (attention's scores and weighted sums, the
// exponentials of softmax and log-softmax, the additions of biases and residuals) run on W,
// the set's widest vector (V itself, or 16 lanes on AVX-512): each lane takes the same
// operations in the same order in either, so the bits do not change; the sums that meet
// lanes (maxima, softmax's and log-softmax's sums, norms) keep V's 8 lanes.
//
// Each loop computes what the reference runtime's vectorized kernels compute on the
// processors it runs by default (its AVX2 code, eight lanes, as its compiler fused it):
// the same partial sums in the same order, the same exponential and activations, and the
// same products in its attention (oneDNN's single-precision GEMM: one query row as a
// matrix-vector product, a sentence's rows as a matrix product). Where the reference lets a
// NaN become a number (its clamps), these loops keep the NaN, so that overflowing
// arithmetic still ends a translation with an error.

using F = V::T;

// The float lanes of a vector type, V or W.
template <typename A>
constexpr std::int64_t lanes = static_cast<std::int64_t>(sizeof(typename A::T) / sizeof(float));

constexpr std::int64_t kLanes = lanes<V>;
static_assert(kLanes == 8 && (lanes<W> == 8 || lanes<W> == 16), "V has 8 lanes, W 8 or 16");

// `v` limited to [lo, hi], as std::clamp does for numbers; NaN gives `lo`, so the
// conversion to an integer that follows is always defined.
inline float bounded(float v, float lo, float hi) {
  v = v > lo ? v : lo;
  return v < hi ? v : hi;
}

template <typename A = V>
inline typename A::T zero() {
  return A::set1(0.f);
}
inline F one() { return V::set1(1.f); }

// The first `count` floats at p in the lanes, the others `fill`.
template <typename A = V>
inline typename A::T load_part(const float* p, std::int64_t count, float fill = 0.f) {
  float part[lanes<A>];
  std::fill(part, part + lanes<A>, fill);
  std::copy(p, p + count, part);
  return A::load(part);
}

template <typename A = V>
inline void store_part(float* p, typename A::T v, std::int64_t count) {
  float part[lanes<A>];
  A::store(part, v);
  std::copy(part, part + count, p);
}

// The sum of 8 lanes as a vector's horizontal sum takes it: halves, then quarters, then pairs.
inline float sum_halves(F v) {
  float l[kLanes];
  V::store(l, v);
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// The larger of a and b, or a when b is NaN.
inline float larger(float a, float b) { return b > a ? b : a; }

// The largest value of x[0, n), NaN left out; -infinity for none.
inline float max_of(const float* x, std::int64_t n) {
  const std::int64_t whole = n / kLanes * kLanes;
  F m = V::set1(-std::numeric_limits<float>::infinity());
  for (std::int64_t j = 0; j < whole; j += kLanes) m = V::max(V::load(x + j), m);
  float lanes[kLanes];
  V::store(lanes, m);
  float result = lanes[0];
  for (std::int64_t l = 1; l < kLanes; ++l) result = larger(result, lanes[l]);
  for (std::int64_t j = whole; j < n; ++j) result = larger(result, x[j]);
  return result;
}

// sum(x[0, n)) as the reference sums a row: in order up to 8 values, else in 8 lanes
// over whole vectors, their halves, then the rest in order.
inline float sum_of(const float* x, std::int64_t n) {
  if (n <= kLanes) {
    float sum = 0.f;
    for (std::int64_t j = 0; j < n; ++j) sum += x[j];
    return sum;
  }
  const std::int64_t whole = n / kLanes * kLanes;
  F lanes = zero();
  for (std::int64_t j = 0; j < whole; j += kLanes) lanes = V::add(lanes, V::load(x + j));
  float sum = sum_halves(lanes);
  for (std::int64_t j = whole; j < n; ++j) sum += x[j];
  return sum;
}

// exp(x) as mantissa * scale, in the reference's arithmetic (Cephes' polynomial with fused
// multiply-adds): x is limited to +-88.376, n = floor(x log2(e) + 1/2), r = x - n ln(2) in
// two parts, the polynomial in r, and 2^n from the bits of n. The reference's compiler fuses
// the product mantissa * scale with an addition that follows it, when one does.
template <typename A = V>
struct Exp {
  typename A::T mantissa, scale;
};

template <typename A = V>
[[gnu::always_inline]] inline Exp<A> exp_parts(typename A::T x) {
  using T = typename A::T;
  constexpr float kLimit = 88.3762626647949f;
  x = A::min(A::set1(kLimit), x);  // min and max return their second operand for NaN
  x = A::max(A::set1(-kLimit), x);
  const T n = A::floor(A::fma(x, A::set1(static_cast<float>(1.44269504088896341)), A::set1(0.5f)));
  // The first part of ln(2) has 9 bits, n at most 8: their product is exact, and the
  // reference's fused x - n ln(2) rounds as the subtraction does.
  T r = A::sub(x, A::mul(n, A::set1(static_cast<float>(0.693359375))));
  r = A::fma(A::bit_xor(n, A::set1(-0.f)), A::set1(static_cast<float>(-2.12194440e-4)), r);
  const T r2 = A::mul(r, r);
  T p = A::fma(r, A::set1(static_cast<float>(1.9875691500E-4)), A::set1(static_cast<float>(1.3981999507E-3)));
  p = A::fma(p, r, A::set1(static_cast<float>(8.3334519073E-3)));
  p = A::fma(p, r, A::set1(static_cast<float>(4.1665795894E-2)));
  p = A::fma(p, r, A::set1(static_cast<float>(1.6666665459E-1)));
  p = A::fma(p, r, A::set1(static_cast<float>(5.0000001201E-1)));
  p = A::fma(p, r2, r);
  return {A::add(p, A::set1(1.f)), A::pow2(n)};
}

template <typename A = V>
[[gnu::always_inline]] inline typename A::T exp(typename A::T x) {
  const Exp<A> e = exp_parts<A>(x);
  return A::mul(e.mantissa, e.scale);
}

// 1 + exp(x), the product fused with the addition.
[[gnu::always_inline]] inline F one_plus_exp(F x) {
  const Exp<> e = exp_parts(x);
  return V::fma(e.mantissa, e.scale, V::set1(1.f));
}

// tanh as the reference computes it (a rational function, Eigen's), on x limited to +-7.9053;
// below 0.0004 in magnitude, x itself.
[[gnu::always_inline]] inline F tanh(F a) {
  constexpr float kLimit = 7.90531110763549805f;
  const F x = V::max(V::set1(-kLimit), V::min(V::set1(kLimit), a));
  const F tiny = V::less(V::bit_and(a, V::set1(std::bit_cast<float>(0x7fffffffu))), V::set1(0.0004f));
  const F x2 = V::mul(x, x);
  F p = V::fma(x2, V::set1(-2.76076847742355e-16f), V::set1(2.00018790482477e-13f));
  p = V::fma(x2, p, V::set1(-8.60467152213735e-11f));
  p = V::fma(x2, p, V::set1(5.12229709037114e-08f));
  p = V::fma(x2, p, V::set1(1.48572235717979e-05f));
  p = V::fma(x2, p, V::set1(6.37261928875436e-04f));
  p = V::fma(x2, p, V::set1(4.89352455891786e-03f));
  p = V::mul(x, p);
  F q = V::fma(x2, V::set1(1.19825839466702e-06f), V::set1(1.18534705686654e-04f));
  q = V::fma(x2, q, V::set1(2.26843463243900e-03f));
  q = V::fma(x2, q, V::set1(4.89352518554385e-03f));
  return V::select(tiny, x, V::div(p, q));
}

// erf as the reference computes it (Abramowitz and Stegun 7.1.26):
// sign(x) (1 - t (p1 + t (p2 + ...)) exp(-x^2)), t = 1 / (1 + 0.3275911 |x|).
[[gnu::always_inline]] inline F erf(F a) {
  const F minus_zero = V::set1(-0.f), one = V::set1(1.f);
  const F sign = V::bit_and(minus_zero, a);
  const F magnitude = V::bit_xor(sign, a);
  const F t = V::div(one, V::fma(V::set1(0.3275911f), magnitude, one));
  F r = V::fma(V::set1(1.061405429f), t, V::set1(-1.453152027f));
  r = V::fma(r, t, V::set1(1.421413741f));
  r = V::fma(r, t, V::set1(-0.284496736f));
  r = V::fma(r, t, V::set1(0.254829592f));
  const F minus_exp = V::bit_xor(minus_zero, exp(V::bit_xor(minus_zero, V::mul(a, a))));
  return V::bit_xor(sign, V::fma(V::mul(minus_exp, t), r, one));
}

// sin or cos as the reference computes them (Cephes' polynomials): x reduced by a multiple of
// pi / 4 (in three parts), the polynomial of its octant, the sign of the octant and input.
inline F sin_or_cos(F a, bool cosine) {
  const F minus_zero = V::set1(-0.f);
  F x = V::bit_andnot(minus_zero, a);
  const V::Octants o = V::octants(V::mul(x, V::set1(static_cast<float>(1.27323954473516))), cosine);
  x = V::fma(o.whole, V::set1(static_cast<float>(-0.78515625)), x);
  x = V::fma(o.whole, V::set1(static_cast<float>(-2.4187564849853515625e-4)), x);
  x = V::fma(o.whole, V::set1(static_cast<float>(-3.77489497744594108e-8)), x);
  const F z = V::mul(x, x);
  F c = V::fma(V::set1(static_cast<float>(2.443315711809948E-005)), z, V::set1(static_cast<float>(-1.388731625493765E-003)));
  c = V::fma(c, z, V::set1(static_cast<float>(4.166664568298827E-002)));
  c = V::fma(V::mul(c, z), z, V::bit_xor(V::mul(z, V::set1(0.5f)), minus_zero));
  c = V::add(c, one());
  F s = V::fma(V::set1(static_cast<float>(-1.9515295891E-4)), z, V::set1(static_cast<float>(8.3321608736E-3)));
  s = V::fma(s, z, V::set1(static_cast<float>(-1.6666654611E-1)));
  s = V::fma(V::mul(s, z), x, x);
  const F sign = cosine ? o.sign : V::bit_xor(V::bit_and(a, minus_zero), o.sign);
  return V::bit_xor(V::add(V::bit_and(o.low, s), V::bit_andnot(o.low, c)), sign);
}

// A row holding NaN or an infinity (x * 0 is NaN for them) gets a NaN scale, so that its
// products are NaN as in float arithmetic, not numbers made from its codes.
inline float row_scale(const float* x, std::int64_t depth) {
  const F magnitude = V::set1(std::bit_cast<float>(0x7fffffffu));
  const std::int64_t whole = depth / kLanes * kLanes;
  F amax = zero(), non_finite = zero();
  for (std::int64_t j = 0; j < whole; j += kLanes) {
    const F v = V::load(x + j);
    amax = V::max(V::bit_and(v, magnitude), amax);
    non_finite = V::add(non_finite, V::mul(v, zero()));
  }
  float lanes[kLanes], zeros[kLanes];
  V::store(lanes, amax);
  V::store(zeros, non_finite);
  float m = 0.f, nan = 0.f;
  for (std::int64_t l = 0; l < kLanes; ++l) {
    m = larger(m, lanes[l]);
    nan += zeros[l];
  }
  for (std::int64_t j = whole; j < depth; ++j) {
    m = larger(m, std::fabs(x[j]));
    nan += x[j] * 0.f;
  }
  return (m != 0.f ? 127.f / m : 1.f) + nan;
}

// v * scale + 128 with one rounding, limited to [0, 255], rounded or truncated, minus 128.
inline void quantize_row(const float* row, std::int64_t depth, float scale, bool round_half_even, std::int8_t* out) {
  const F s = V::set1(scale), offset = V::set1(128.f), top = V::set1(255.f);
  const auto codes = [&](F v, std::int8_t* to) {
    F shifted = V::min(V::max(V::fma(v, s, offset), zero()), top);  // NaN gives 0
    if (round_half_even) shifted = V::round(shifted);
    V::store_int8(to, shifted, 128);
  };
  const std::int64_t whole = depth / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes) codes(V::load(row + j), out + j);
  if (whole < depth) {
    std::int8_t part[kLanes];
    codes(load_part(row + whole, depth - whole), part);
    std::copy(part, part + (depth - whole), out + whole);
  }
}

void quantize_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even, std::int8_t* q,
                   float* scales) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float scale = row_scale(x + i * depth, depth);
    scales[i] = scale;
    quantize_row(x + i * depth, depth, scale, round_half_even, q + i * depth);
  }
}

// Per row: v * scale limited to [-128, 127], rounded half to even or truncated toward zero.
void quantize_weight_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even, std::int8_t* q,
                          float* scales) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* row = x + i * depth;
    std::int8_t* out = q + i * depth;
    const float scale = row_scale(row, depth);
    scales[i] = scale;
    const F s = V::set1(scale), low = V::set1(-128.f), high = V::set1(127.f);
    const auto codes = [&](F v, std::int8_t* to) {
      F limited = V::min(V::max(V::mul(v, s), low), high);  // NaN gives -128
      if (round_half_even) limited = V::round(limited);
      V::store_int8(to, limited, 0);
    };
    const std::int64_t whole = depth / kLanes * kLanes;
    for (std::int64_t j = 0; j < whole; j += kLanes) codes(V::load(row + j), out + j);
    if (whole < depth) {
      std::int8_t part[kLanes];
      codes(load_part(row + whole, depth - whole), part);
      std::copy(part, part + (depth - whole), out + whole);
    }
  }
}

void dequantize_gemm_output(const std::int32_t* c, const float* a_scales, const float* b_scales, const float* bias,
                            std::int64_t rows, std::int64_t cols, std::int64_t ld, float* y) {
  const std::int64_t whole = cols / kLanes * kLanes;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int32_t* ci = c + i * ld;
    float* yi = y + i * ld;
    const F r = V::set1(1.f / a_scales[i]);
    const auto value = [&](F products, F b_scale, std::int64_t j, std::int64_t count) {
      F v = V::div(V::mul(products, r), b_scale);
      if (bias) v = V::add(v, count == kLanes ? V::load(bias + j) : load_part(bias + j, count));
      return v;
    };
    for (std::int64_t j = 0; j < whole; j += kLanes)
      V::store(yi + j, value(V::from_int32(ci + j), V::load(b_scales + j), j, kLanes));
    if (whole < cols) {
      const std::int64_t count = cols - whole;
      std::int32_t part[kLanes] = {};
      std::copy(ci + whole, ci + cols, part);
      store_part(yi + whole, value(V::from_int32(part), load_part(b_scales + whole, count, 1.f), whole, count), count);
    }
  }
}

// y[0, n) = op(x[0, n), the values' offset, their count) in vectors of A; the last values in
// a padded vector.
template <typename A = V, typename Op>
inline void transform(const float* x, float* y, std::int64_t n, const Op& op) {
  constexpr std::int64_t L = lanes<A>;
  const std::int64_t whole = n / L * L;
  for (std::int64_t j = 0; j < whole; j += L) A::store(y + j, op(A::load(x + j), j, L));
  if (whole < n) store_part<A>(y + whole, op(load_part<A>(x + whole, n - whole), whole, n - whole), n - whole);
}

void add_bias(float* y, const float* bias, std::int64_t rows, std::int64_t cols, std::int64_t ld) {
  for (std::int64_t i = 0; i < rows; ++i)
    transform<W>(y + i * ld, y + i * ld, cols, [&](W::T v, std::int64_t j, std::int64_t count) {
      return W::add(v, count == lanes<W> ? W::load(bias + j) : load_part<W>(bias + j, count));
    });
}

// Each activation has a loop of its own, its function inlined.
void apply_activation(Activation act, float* y, std::int64_t size) {
  const auto each = [&](const auto& f) {
    transform(y, y, size, [&](F v, std::int64_t, std::int64_t) { return f(v); });
  };
  const F minus_zero = V::set1(-0.f);
  switch (act) {
    case Activation::relu: return each([&](F v) { return V::max(zero(), v); });  // NaN stays NaN
    case Activation::gelu:
      return each([&](F v) {
        const F u = V::add(one(), erf(V::mul(V::set1(0.7071067811865475f), v)));
        return V::mul(V::set1(0.5f), V::mul(v, u));
      });
    case Activation::gelu_tanh:
      return each([&](F v) {
        F u = V::fma(V::set1(0.044715f), V::mul(V::mul(v, v), v), v);
        u = V::add(one(), tanh(V::mul(V::set1(0.7978845608028654f), u)));
        return V::mul(V::set1(0.5f), V::mul(v, u));
      });
    case Activation::gelu_sigmoid:
      return each([&](F v) { return V::div(v, one_plus_exp(V::mul(V::set1(-1.702f), v))); });
    case Activation::swish: return each([&](F v) { return V::div(v, one_plus_exp(V::bit_xor(v, minus_zero))); });
    case Activation::tanh: return each([&](F v) { return tanh(v); });
    case Activation::sigmoid:
      return each([&](F v) { return V::div(one(), one_plus_exp(V::bit_xor(v, minus_zero))); });
  }
}

void add(const float* x, float* y, std::int64_t n) {
  transform<W>(y, y, n, [&](W::T v, std::int64_t j, std::int64_t count) {
    return W::add(count == lanes<W> ? W::load(x + j) : load_part<W>(x + j, count), v);
  });
}

void scale_row(const std::int8_t* q, float scale, std::int64_t n, float* y) {
  const F s = V::set1(scale);
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes) V::store(y + j, V::mul(V::from_int8(q + j), s));
  if (whole < n) {
    std::int8_t part[kLanes] = {};
    std::copy(q + whole, q + n, part);
    store_part(y + whole, V::mul(V::from_int8(part), s), n - whole);
  }
}

void multiply(float* x, std::int64_t n, float factor) {
  const F f = V::set1(factor);
  transform(x, x, n, [&](F v, std::int64_t, std::int64_t) { return V::mul(v, f); });
}

// y[j] += sin(time timescales[j]), y[half + j] += cos(time timescales[j]) for j < half.
void add_sinusoids(const float* timescales, std::int64_t half, float time, float* y) {
  const F t = V::set1(time);
  const auto add_one = [&](std::int64_t j, std::int64_t count) {
    const F scaled = V::mul(t, count == kLanes ? V::load(timescales + j) : load_part(timescales + j, count));
    for (const bool cosine : {false, true}) {
      float* to = y + (cosine ? half : 0) + j;
      const F v = V::add(count == kLanes ? V::load(to) : load_part(to, count), sin_or_cos(scaled, cosine));
      if (count == kLanes)
        V::store(to, v);
      else
        store_part(to, v, count);
    }
  };
  for (std::int64_t j = 0; j < half; j += kLanes) add_one(j, std::min(kLanes, half - j));
}

// softmax(x[0, n)) in place: exp(x - max) in vectors, their sum as sum_of takes it, and a
// multiplication by its inverse. The maximum and the sum keep V's lanes.
inline void softmax(float* x, std::int64_t n) {
  using T = W::T;
  const T shift = W::set1(max_of(x, n));
  transform<W>(x, x, n, [&](T v, std::int64_t, std::int64_t) { return exp<W>(W::sub(v, shift)); });
  const T inverse = W::set1(1.f / sum_of(x, n));
  transform<W>(x, x, n, [&](T v, std::int64_t, std::int64_t) { return W::mul(v, inverse); });
}

// Partial sums of `count` dimensions (N or fewer), dimension c of the keys at `keys` (a
// vector of A) times m[c] into sums[c], fused; the sums stay in registers. A whole group of
// N takes no test.
template <typename A, typename T, int N>
inline void add_products(const float* m, const float* keys, std::int64_t count, T (&sums)[N]) {
  constexpr std::int64_t B = kAttentionBlock;
  if (count >= N) {
#pragma GCC unroll 16
    for (int c = 0; c < N; ++c) sums[c] = A::fma(A::set1(m[c]), A::load(keys + c * B), sums[c]);
  } else {
#pragma GCC unroll 16
    for (int c = 0; c < N; ++c)
      if (c < count) sums[c] = A::fma(A::set1(m[c]), A::load(keys + c * B), sums[c]);
  }
}

// The scores of one head of a query q[0, head_dim) with the keys at `keys` (rows of
// kAttentionBlock positions, a row per dimension; a lane of A per key), times `scale`, as
// oneDNN's GEMM computes them for a product of that many query rows (`scores_of_block`: 16
// and more):
// - one, a matrix-vector product: the dimensions in 8 partial sums (dimension t to sum
//   t mod 8) over blocks of 16 dimensions, summed as ((s0 + s1) + (s4 + s5)) + ((s2 + s3)
//   + (s6 + s7)), scaled and added to the result by a fused multiply-add per part; the
//   dimensions left over from the blocks in parts of 8, 4, 2 and 1;
// - 2 to 15, its small-product kernel: the query scaled first (q comes scaled), the
//   dimensions in 16 partial sums (dimension t to sum t mod 16) summed in halves, quarters,
//   eighths and pairs.
template <typename A>
inline typename A::T scores_of_keys(QueryRows rows, const float* q, const float* keys, std::int64_t head_dim,
                                    float scale) {
  using T = typename A::T;
  if (rows == QueryRows::few) {
    // q is scaled already. The 16 sums in two passes of 8, which fit in the registers: the
    // dimensions t mod 16 < 8, then the others; each sum takes its dimensions in their order.
    constexpr std::int64_t B = kAttentionBlock;
    const auto pass = [&](std::int64_t offset, T (&sums)[8]) {
#pragma GCC unroll 8
      for (int l = 0; l < 8; ++l) sums[l] = zero<A>();
      for (std::int64_t t = offset; t < head_dim; t += 16) add_products<A>(q + t, keys + t * B, head_dim - t, sums);
    };
    T low[8], high[8];
    pass(0, low);
    pass(8, high);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) low[l] = A::add(low[l], high[l]);
#pragma GCC unroll 4
    for (int half = 4; half > 0; half /= 2)
#pragma GCC unroll 4
      for (int l = 0; l < half; ++l) low[l] = A::add(low[l], low[l + half]);
    return low[0];
  }
  const T alpha = A::set1(scale);
  const auto part = [&](std::int64_t first, std::int64_t end, T result) {
    T sums[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) sums[l] = zero<A>();
    for (std::int64_t t = first; t < end; t += 8) add_products<A>(q + t, keys + t * kAttentionBlock, end - t, sums);
    const T total = A::add(A::add(A::add(sums[0], sums[1]), A::add(sums[4], sums[5])),
                           A::add(A::add(sums[2], sums[3]), A::add(sums[6], sums[7])));
    return A::fma(alpha, total, result);
  };
  const std::int64_t blocks = head_dim / 16 * 16;
  T result = zero<A>();
  if (blocks > 0) result = part(0, blocks, result);
  std::int64_t t = blocks;
  for (std::int64_t size = 8; size > 0; size /= 2)
    if ((head_dim - blocks) & size) {
      result = part(t, t + size, result);
      t += size;
    }
  return result;
}

// The 16 scores of a block for a sentence's rows (a matrix product): each sum in the order of
// the dimensions, then scaled; the vectors' sums interleave.
inline void scores_of_block(const float* q, const float* keys, std::int64_t head_dim, float scale, float* out) {
  constexpr std::int64_t B = kAttentionBlock, L = lanes<W>, P = B / L;
  W::T sums[P];
#pragma GCC unroll 2
  for (std::int64_t p = 0; p < P; ++p) sums[p] = zero<W>();
  for (std::int64_t t = 0; t < head_dim; ++t) {
    const W::T qt = W::set1(q[t]);
#pragma GCC unroll 2
    for (std::int64_t p = 0; p < P; ++p) sums[p] = W::fma(qt, W::load(keys + t * B + p * L), sums[p]);
  }
#pragma GCC unroll 2
  for (std::int64_t p = 0; p < P; ++p) W::store(out + p * L, W::mul(sums[p], W::set1(scale)));
}

// Values of `count` positions, in blocks of kAttentionBlock rows `depth` floats apart.
struct Values {
  const float* const* blocks;
  std::int64_t count, depth;
};

// The weighted sums of M vectors of A from float `first` of the values, into out, and with
// K > 1 those of the K - 1 heads of M vectors that follow: for each float, the sum over
// positions j of its head's weight of j (weights + k stride) times its value of j, fused, in
// the order of j. Every sum waits on its fused multiply-add, so K M sums in flight hide
// their latency.
template <typename A, int K, int M>
inline void weighted_sum(const float* weights, std::int64_t stride, const Values& values, std::int64_t first,
                         float* out) {
  constexpr std::int64_t L = lanes<A>, B = kAttentionBlock;
  typename A::T sums[K][M];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) sums[k][m] = zero<A>();
  for (std::int64_t p = 0; p < values.count; p += B) {
    const float* v = values.blocks[p / B] + first;
    const std::int64_t end = std::min(values.count, p + B);
    for (std::int64_t j = p; j < end; ++j, v += values.depth)
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) {
        const typename A::T weight = A::set1(weights[k * stride + j]);
#pragma GCC unroll 8
        for (int m = 0; m < M; ++m) sums[k][m] = A::fma(weight, A::load(v + (k * M + m) * L), sums[k][m]);
      }
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) A::store(out + (k * M + m) * L, sums[k][m]);
}

// The weighted sums of one head from float d to `end` in whole vectors of A, up to 8 at a
// time; returns where the whole vectors end.
template <typename A>
inline std::int64_t weighted_sums(const float* weights, const Values& values, std::int64_t first, std::int64_t d,
                                  std::int64_t end, float* out) {
  constexpr std::int64_t L = lanes<A>;
  for (; d + 8 * L <= end; d += 8 * L) weighted_sum<A, 1, 8>(weights, 0, values, first + d, out + d);
  switch ((end - d) / L) {
    case 7: weighted_sum<A, 1, 7>(weights, 0, values, first + d, out + d); break;
    case 6: weighted_sum<A, 1, 6>(weights, 0, values, first + d, out + d); break;
    case 5: weighted_sum<A, 1, 5>(weights, 0, values, first + d, out + d); break;
    case 4: weighted_sum<A, 1, 4>(weights, 0, values, first + d, out + d); break;
    case 3: weighted_sum<A, 1, 3>(weights, 0, values, first + d, out + d); break;
    case 2: weighted_sum<A, 1, 2>(weights, 0, values, first + d, out + d); break;
    case 1: weighted_sum<A, 1, 1>(weights, 0, values, first + d, out + d); break;
  }
  return d + (end - d) / L * L;
}

// The weighted sums of heads [0, heads) of M whole vectors of W, K heads at a time; returns
// the first head left.
template <int K, int M>
inline std::int64_t weighted_heads(const float* scores, std::int64_t stride, const Values& values,
                                   std::int64_t heads, float* out) {
  constexpr std::int64_t head_dim = M * lanes<W>;
  std::int64_t h = 0;
  for (; h + K <= heads; h += K)
    weighted_sum<W, K, M>(scores + h * stride, stride, values, h * head_dim, out + h * head_dim);
  return h;
}

void attend_blocks(QueryRows rows, const float* q, const float* const* key_blocks, const float* const* value_blocks,
                   std::int64_t count, std::int64_t heads, std::int64_t head_dim, float scale, float* scores,
                   float* out) {
  constexpr std::int64_t B = kAttentionBlock;
  static_assert(B % lanes<W> == 0, "a block of positions is whole vectors");
  const std::int64_t blocks = (count + B - 1) / B, stride = blocks * B, depth = heads * head_dim;
  for (std::int64_t h = 0; h < heads; ++h) {
    float* s = scores + h * stride;
    const float* qh = q + h * head_dim;
    if (rows == QueryRows::few) {
      // The query scaled first, kept until the outputs replace it.
      float* scaled = out + h * head_dim;
      const F alpha = V::set1(scale);
      transform(qh, scaled, head_dim, [&](F v, std::int64_t, std::int64_t) { return V::mul(v, alpha); });
      qh = scaled;
    }
    for (std::int64_t b = 0; b < blocks; ++b) {
      const float* keys = key_blocks[b] + h * head_dim * B;
      if (rows == QueryRows::many) {
        scores_of_block(qh, keys, head_dim, scale, s + b * B);
        continue;
      }
      // Vectors of W while more than 8 positions are left, then of V, only for the positions
      // there are.
      std::int64_t i = 0;
      if constexpr (lanes<W> > kLanes)
        for (; i + kLanes < B && b * B + i + kLanes < count; i += lanes<W>)
          W::store(s + b * B + i, scores_of_keys<W>(rows, qh, keys + i, head_dim, scale));
      for (; i < B && b * B + i < count; i += kLanes)
        V::store(s + b * B + i, scores_of_keys<V>(rows, qh, keys + i, head_dim, scale));
    }
    softmax(s, count);
  }
  // Each output adds the weighted values in the order of the positions, fused: heads of a
  // few whole vectors several at a time, the others one by one.
  const Values values{value_blocks, count, depth};
  std::int64_t h = 0;
  if (head_dim % lanes<W> == 0) switch (head_dim / lanes<W>) {
      case 1: h = weighted_heads<8, 1>(scores, stride, values, heads, out); break;
      case 2: h = weighted_heads<4, 2>(scores, stride, values, heads, out); break;
      case 3: h = weighted_heads<2, 3>(scores, stride, values, heads, out); break;
      case 4: h = weighted_heads<2, 4>(scores, stride, values, heads, out); break;
    }
  for (; h < heads; ++h) {
    const float* s = scores + h * stride;
    float* oh = out + h * head_dim;
    std::int64_t d = weighted_sums<W>(s, values, h * head_dim, 0, head_dim, oh);
    if constexpr (lanes<W> > kLanes) d = weighted_sums<V>(s, values, h * head_dim, d, head_dim, oh);
    if (d < head_dim) {
      F sum = zero();
      for (std::int64_t j = 0; j < count; ++j) {
        const float* v = value_blocks[j / B] + (j % B) * depth + h * head_dim + d;
        sum = V::fma(V::set1(s[j]), load_part(v, head_dim - d), sum);
      }
      store_part(oh + d, sum, head_dim - d);
    }
  }
}

// shifts[row] = -max - log(sum(exp(x - max))), the sum as the reference takes it: with its
// vector exponential over whole vectors of 8, fused into the lanes' sums, and the C
// library's exponential for the rest (for all of a row of up to 8 values).
// Where W is wider than V, the exponentials of W's lanes, added to V's lanes half by half:
// the sums take their terms in the order V would. Returns where it stopped.
template <typename A>
inline std::int64_t add_wide_exps(const float* row, std::int64_t whole, float mx, F& sums) {
  std::int64_t j = 0;
  if constexpr (lanes<A> > kLanes) {
    const typename A::T shift = A::set1(mx);
    for (; j + lanes<A> <= whole; j += lanes<A>) {
      const Exp<A> e = exp_parts<A>(A::sub(A::load(row + j), shift));
      sums = V::fma(A::low(e.mantissa), A::low(e.scale), sums);
      sums = V::fma(A::high(e.mantissa), A::high(e.scale), sums);
    }
  }
  return j;
}

void log_softmax_shifts(const float* x, std::int64_t rows, std::int64_t cols, float* shifts) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    const float mx = max_of(row, cols);
    float sum = 0.f;
    std::int64_t rest = 0;
    if (cols > kLanes) {
      const std::int64_t whole = cols / kLanes * kLanes;
      const F shift = V::set1(mx);
      F lanes = zero();
      for (std::int64_t j = add_wide_exps<W>(row, whole, mx, lanes); j < whole; j += kLanes) {
        const Exp<> e = exp_parts(V::sub(V::load(row + j), shift));
        lanes = V::fma(e.mantissa, e.scale, lanes);
      }
      sum = sum_halves(lanes);
      rest = whole;
    }
    for (std::int64_t j = rest; j < cols; ++j) sum += std::exp(row[j] - mx);
    shifts[r] = -mx - std::log(sum);
  }
}

std::int64_t scores_above(const float* x, std::int64_t n, float shift, float add, float bound,
                          std::int32_t* positions) {
  const F s = V::set1(shift), a = V::set1(add), b = V::set1(bound);
  std::int64_t count = 0;
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes)
    for (unsigned above = V::signs(V::less(b, V::add(V::add(V::load(x + j), s), a))); above != 0; above &= above - 1)
      positions[count++] = static_cast<std::int32_t>(j + std::countr_zero(above));
  for (std::int64_t j = whole; j < n; ++j)
    if (bound < (x[j] + shift) + add) positions[count++] = static_cast<std::int32_t>(j);
  return count;
}

// Adding the exponent's lowest bit to a value without its sign carries into the top bit
// exactly when the exponent field is all ones: an and, an add and an or per value.
bool any_non_finite_32(const std::uint32_t* bits, std::int64_t n) {
  std::uint32_t carries = 0;
#pragma omp simd reduction(| : carries)
  for (std::int64_t i = 0; i < n; ++i) carries |= (bits[i] & 0x7fffffffu) + 0x00800000u;
  return carries >> 31;
}

bool any_non_finite_16(const std::uint16_t* bits, std::int64_t n, std::uint16_t exponent_unit) {
  std::uint16_t carries = 0;
#pragma omp simd reduction(| : carries)
  for (std::int64_t i = 0; i < n; ++i) carries |= static_cast<std::uint16_t>((bits[i] & 0x7fffu) + exponent_unit);
  return carries >> 15;
}

// The sum and the fused sum of squares of x[0, n) as the reference's compiler vectorized
// them: 8 lanes over whole vectors, folded to 4 lanes; 4 more values in those lanes when
// that many are left (rows of fewer than 8 values start there, from zeros); the 4 lanes
// folded to one; the rest in order.
inline void sums(const float* x, std::int64_t n, float& sum, float& squares) {
  float s4[4] = {}, q4[4] = {};
  std::int64_t j = 0;
  if (n >= kLanes) {
    F s = zero(), q = zero();
    for (; j + kLanes <= n; j += kLanes) {
      const F v = V::load(x + j);
      s = V::add(s, v);
      q = V::fma(v, v, q);
    }
    float sl[kLanes], ql[kLanes];
    V::store(sl, s);
    V::store(ql, q);
    for (int l = 0; l < 4; ++l) {
      s4[l] = sl[l] + sl[l + 4];
      q4[l] = ql[l] + ql[l + 4];
    }
  }
  if (n - j >= 4) {
    for (int l = 0; l < 4; ++l) {
      s4[l] += x[j + l];
      q4[l] = std::fma(x[j + l], x[j + l], q4[l]);
    }
    j += 4;
  }
  sum = (s4[0] + s4[2]) + (s4[1] + s4[3]);
  squares = (q4[0] + q4[2]) + (q4[1] + q4[3]);
  for (; j < n; ++j) {
    sum += x[j];
    squares = std::fma(x[j], x[j], squares);
  }
}

// Layer normalization: mean = sum / depth and variance = squares / depth - mean^2 (each
// division a multiplication by 1 / depth, the variance fused), y = (x - mean) (rstd gamma)
// + beta fused. Without beta, the RMS normalization: 1 / sqrt(squares / depth + epsilon)
// (fused) times x gamma.
void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows, std::int64_t depth,
                float epsilon) {
  const float inv_depth = 1.f / static_cast<float>(depth);
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* xi = x + i * depth;
    float* yi = y + i * depth;
    float sum, squares;
    sums(xi, depth, sum, squares);
    if (beta) {
      const float mean = sum * inv_depth;
      const float variance = std::max(std::fma(squares, inv_depth, -(mean * mean)), 0.f);
      const F rstd = V::set1(1.f / std::sqrt(variance + epsilon)), m = V::set1(mean);
      transform(xi, yi, depth, [&](F v, std::int64_t j, std::int64_t count) {
        const F g = count == kLanes ? V::load(gamma + j) : load_part(gamma + j, count);
        const F b = count == kLanes ? V::load(beta + j) : load_part(beta + j, count);
        return V::fma(V::sub(v, m), V::mul(rstd, g), b);
      });
    } else {
      // The 4 values after the whole vectors, when there are, as (1 / rms gamma) x.
      const float inv_rms = 1.f / std::sqrt(std::fma(squares, inv_depth, epsilon));
      const std::int64_t whole = depth / kLanes * kLanes;
      for (std::int64_t j = 0; j < whole; j += kLanes)
        V::store(yi + j, V::mul(V::mul(V::load(xi + j), V::load(gamma + j)), V::set1(inv_rms)));
      std::int64_t j = whole;
      if (depth - j >= 4)
        for (const std::int64_t end = j + 4; j < end; ++j) yi[j] = inv_rms * gamma[j] * xi[j];
      for (; j < depth; ++j) yi[j] = xi[j] * gamma[j] * inv_rms;
    }
  }
}

constexpr FloatLoops kLoops{&quantize_rows,     &quantize_weight_rows, &dequantize_gemm_output, &add_bias,
                            &apply_activation,  &add,                  &scale_row,              &multiply,
                            &add_sinusoids,     &attend_blocks,        &log_softmax_shifts,     &scores_above,
                            &any_non_finite_32, &any_non_finite_16,    &layer_norm};
