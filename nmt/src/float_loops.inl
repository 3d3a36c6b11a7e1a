// The float loops of kernels.hpp, written once. kernels.cpp includes this file once per
// instruction set, inside that set's target region (target.hpp) and a namespace of its own,
// so that the compiler vectorizes each loop for the set. Sums are taken over 16 lanes in a
// fixed order, whatever the vectors' width, so that every instruction set gives the same
// bits.

constexpr std::int64_t kLanes = 16;

// Sum of 16 lanes in the pairwise order of a vector reduction: halves, then quarters, ...
inline float reduce_lanes(const float* lanes) {
  float a[8];
  for (int l = 0; l < 8; ++l) a[l] = lanes[l] + lanes[l + 8];
  for (int l = 0; l < 4; ++l) a[l] = a[l] + a[l + 4];
  for (int l = 0; l < 2; ++l) a[l] = a[l] + a[l + 2];
  return a[0] + a[1];
}

// The larger of a and b, or a when b is NaN; written so that the compiler vectorizes it.
inline float larger(float a, float b) { return b > a ? b : a; }

// The largest value of x[0, n), NaN left out; -infinity for none.
inline float max_of(const float* x, std::int64_t n) {
  float lanes[kLanes];
  std::fill(lanes, lanes + kLanes, -std::numeric_limits<float>::infinity());
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes)
    for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] = larger(lanes[l], x[j + l]);
  float m = lanes[0];
  for (std::int64_t l = 1; l < kLanes; ++l) m = larger(m, lanes[l]);
  for (std::int64_t j = whole; j < n; ++j) m = larger(m, x[j]);
  return m;
}

// A row holding NaN or an infinity (x * 0 is NaN for them) gets a NaN scale, so that its
// products are NaN as in float arithmetic, not numbers made from its codes.
inline float row_scale(const float* x, std::int64_t depth) {
  float amax[kLanes] = {}, non_finite[kLanes] = {};
  const std::int64_t whole = depth / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes)
    for (std::int64_t l = 0; l < kLanes; ++l) {
      amax[l] = larger(amax[l], std::fabs(x[j + l]));
      non_finite[l] += x[j + l] * 0.f;
    }
  float m = 0.f, nan = reduce_lanes(non_finite);
  for (std::int64_t l = 0; l < kLanes; ++l) m = larger(m, amax[l]);
  for (std::int64_t j = whole; j < depth; ++j) {
    m = larger(m, std::fabs(x[j]));
    nan += x[j] * 0.f;
  }
  return (m != 0.f ? 127.f / m : 1.f) + nan;
}

inline void quantize_row(const float* row, std::int64_t depth, float scale, bool round_half_even, std::int8_t* out) {
  if (round_half_even) {
#pragma omp simd
    for (std::int64_t j = 0; j < depth; ++j) {
      const float shifted = bounded(std::nearbyint(std::fma(row[j], scale, 128.f)), 0.f, 255.f);
      out[j] = static_cast<std::int8_t>(static_cast<int>(shifted) - 128);
    }
  } else {
#pragma omp simd
    for (std::int64_t j = 0; j < depth; ++j) {
      const float shifted = bounded(std::fma(row[j], scale, 128.f), 0.f, 255.f);
      out[j] = static_cast<std::int8_t>(static_cast<int>(shifted) - 128);
    }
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

void quantize_weight_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even, std::int8_t* q,
                          float* scales) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* row = x + i * depth;
    std::int8_t* out = q + i * depth;
    const float scale = row_scale(row, depth);
    scales[i] = scale;
    for (std::int64_t j = 0; j < depth; ++j) {
      float v = row[j] * scale;
      if (round_half_even) v = std::nearbyint(v);
      out[j] = static_cast<std::int8_t>(bounded(v, -128.f, 127.f));
    }
  }
}

void dequantize_gemm_output(const std::int32_t* c, const float* a_scales, const float* b_scales, const float* bias,
                            std::int64_t rows, std::int64_t cols, std::int64_t ld, float* y) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int32_t* ci = c + i * ld;
    float* yi = y + i * ld;
    const float r = 1.f / a_scales[i];
    if (bias) {
#pragma omp simd
      for (std::int64_t j = 0; j < cols; ++j) yi[j] = static_cast<float>(ci[j]) * r / b_scales[j] + bias[j];
    } else {
#pragma omp simd
      for (std::int64_t j = 0; j < cols; ++j) yi[j] = static_cast<float>(ci[j]) * r / b_scales[j];
    }
  }
}

void add_bias(float* y, const float* bias, std::int64_t rows, std::int64_t cols, std::int64_t ld) {
  for (std::int64_t i = 0; i < rows; ++i) {
    float* yi = y + i * ld;
#pragma omp simd
    for (std::int64_t j = 0; j < cols; ++j) yi[j] += bias[j];
  }
}

void apply_activation(Activation act, float* y, std::int64_t size) {
  switch (act) {
    case Activation::relu:
#pragma omp simd
      for (std::int64_t i = 0; i < size; ++i) y[i] = y[i] < 0.f ? 0.f : y[i];  // NaN stays NaN
      break;
    case Activation::gelu:
      for (std::int64_t i = 0; i < size; ++i) y[i] = 0.5f * y[i] * (1.f + std::erf(y[i] * 0.70710678118654752f));
      break;
    case Activation::gelu_tanh:
      for (std::int64_t i = 0; i < size; ++i) {
        const float x = y[i];
        y[i] = 0.5f * x * (1.f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x)));
      }
      break;
    case Activation::gelu_sigmoid:
      for (std::int64_t i = 0; i < size; ++i) y[i] = y[i] / (1.f + std::exp(-1.702f * y[i]));
      break;
    case Activation::swish:
      for (std::int64_t i = 0; i < size; ++i) y[i] = y[i] / (1.f + std::exp(-y[i]));
      break;
    case Activation::tanh:
      for (std::int64_t i = 0; i < size; ++i) y[i] = std::tanh(y[i]);
      break;
    case Activation::sigmoid:
      for (std::int64_t i = 0; i < size; ++i) y[i] = 1.f / (1.f + std::exp(-y[i]));
      break;
  }
}

void add(const float* x, float* y, std::int64_t n) {
#pragma omp simd
  for (std::int64_t i = 0; i < n; ++i) y[i] += x[i];
}

// exp(x) for x <= 0 within a few ulp, in a form the compiler vectorizes. NaN gives NaN
// (inf - inf in a softmax over overflowed scores): the power of two is bounded before
// its conversion to an integer, so every input is defined.
inline float exp_nonpositive(float x) {
  x = std::max(x, -87.f);
  const float n = std::nearbyint(x * 1.44269504088896341f);
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.f;
  const std::int32_t bits = (static_cast<std::int32_t>(bounded(n, -126.f, 127.f)) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// sum(exp(x - shift)); the shift is the largest value, so every power is at most 1.
inline float sum_exp(const float* x, std::int64_t n, float shift) {
  float lanes[kLanes] = {};
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes)
    for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += exp_nonpositive(x[j + l] - shift);
  float sum = reduce_lanes(lanes);
  for (std::int64_t j = whole; j < n; ++j) sum += exp_nonpositive(x[j] - shift);
  return sum;
}

inline float dot(const float* a, const float* b, std::int64_t n) {
  float lanes[kLanes] = {};
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes)
    for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += a[j + l] * b[j + l];
  float sum = reduce_lanes(lanes);
  for (std::int64_t j = whole; j < n; ++j) sum += a[j] * b[j];
  return sum;
}

inline void axpy(float alpha, const float* x, float* y, std::int64_t n) {
#pragma omp simd
  for (std::int64_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

inline void softmax(float* x, std::int64_t n) {
  const float mx = max_of(x, n);
#pragma omp simd
  for (std::int64_t i = 0; i < n; ++i) x[i] = exp_nonpositive(x[i] - mx);
  float lanes[kLanes] = {};
  const std::int64_t whole = n / kLanes * kLanes;
  for (std::int64_t j = 0; j < whole; j += kLanes)
    for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += x[j + l];
  float sum = reduce_lanes(lanes);
  for (std::int64_t j = whole; j < n; ++j) sum += x[j];
  const float r = 1.f / sum;
#pragma omp simd
  for (std::int64_t i = 0; i < n; ++i) x[i] *= r;
}

void attend(const float* q, const float* keys, const float* values, std::int64_t count, std::int64_t stride,
            std::int64_t head_dim, float scale, float* scores, float* out) {
  for (std::int64_t j = 0; j < count; ++j) scores[j] = dot(q, keys + j * stride, head_dim) * scale;
  softmax(scores, count);
  std::fill(out, out + head_dim, 0.f);
  for (std::int64_t j = 0; j < count; ++j) axpy(scores[j], values + j * stride, out, head_dim);
}

void attend_blocks(const float* q, const float* const* key_blocks, const float* const* value_blocks,
                   std::int64_t count, std::int64_t heads, std::int64_t head_dim, float scale, float* scores,
                   float* out) {
  constexpr std::int64_t B = kAttentionBlock;
  const std::int64_t blocks = (count + B - 1) / B, stride = blocks * B, depth = heads * head_dim;
  for (std::int64_t h = 0; h < heads; ++h) {
    float* s = scores + h * stride;
    for (std::int64_t b = 0; b < blocks; ++b) {
      float acc[B] = {};
      const float* keys = key_blocks[b] + h * head_dim * B;
      for (std::int64_t t = 0; t < head_dim; ++t) {
        const float qt = q[h * head_dim + t];
#pragma omp simd
        for (std::int64_t i = 0; i < B; ++i) acc[i] += qt * keys[t * B + i];
      }
#pragma omp simd
      for (std::int64_t i = 0; i < B; ++i) s[b * B + i] = acc[i] * scale;
    }
    softmax(s, count);
  }
  std::fill(out, out + depth, 0.f);
  for (std::int64_t j = 0; j < count; ++j) {
    const float* v = value_blocks[j / B] + (j % B) * depth;
    for (std::int64_t h = 0; h < heads; ++h) axpy(scores[h * stride + j], v + h * head_dim, out + h * head_dim, head_dim);
  }
}

void log_softmax_shifts(const float* x, std::int64_t rows, std::int64_t cols, float* shifts) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    const float mx = max_of(row, cols);
    shifts[r] = -mx - std::log(sum_exp(row, cols, mx));
  }
}

float max_value(const float* x, std::int64_t n) { return max_of(x, n); }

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

void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows, std::int64_t depth,
                float epsilon) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* xi = x + i * depth;
    float* yi = y + i * depth;
    if (beta) {
      // The reference's vectorized arithmetic: sums over 16 lanes with fused squares,
      // a multiplication by 1 / depth, and y = (x - mean) * (rstd * gamma) + beta fused.
      float lane_sums[kLanes] = {}, lane_squares[kLanes] = {};
      const std::int64_t whole = depth / kLanes * kLanes;
      for (std::int64_t j = 0; j < whole; j += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) {
          lane_sums[l] += xi[j + l];
          lane_squares[l] = std::fma(xi[j + l], xi[j + l], lane_squares[l]);
        }
      float sum = reduce_lanes(lane_sums), sum_squares = reduce_lanes(lane_squares);
      for (std::int64_t j = whole; j < depth; ++j) {
        sum += xi[j];
        sum_squares = std::fma(xi[j], xi[j], sum_squares);
      }
      const float inv_depth = 1.f / static_cast<float>(depth);
      const float mean = sum * inv_depth;
      const float variance = std::max(std::fma(sum_squares, inv_depth, -(mean * mean)), 0.f);
      const float rstd = 1.f / std::sqrt(variance + epsilon);
      for (std::int64_t j = 0; j < depth; ++j) yi[j] = std::fma(xi[j] - mean, rstd * gamma[j], beta[j]);
    } else {
      float sum_squares = 0.f;
      for (std::int64_t j = 0; j < depth; ++j) sum_squares += xi[j] * xi[j];
      const float inv_rms = 1.f / std::sqrt(sum_squares / depth + epsilon);
      for (std::int64_t j = 0; j < depth; ++j) yi[j] = xi[j] * inv_rms * gamma[j];
    }
  }
}

constexpr FloatLoops kLoops{&quantize_rows, &quantize_weight_rows, &dequantize_gemm_output, &add_bias,
                            &apply_activation, &add, &attend, &attend_blocks, &log_softmax_shifts, &max_value,
                            &any_non_finite_32, &any_non_finite_16, &layer_norm};
