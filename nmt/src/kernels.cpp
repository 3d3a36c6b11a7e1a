#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu.hpp"
#include "target.hpp"

namespace nmt::kernels {

namespace {

// `v` limited to [lo, hi], as std::clamp does for numbers; NaN gives `lo`, so the
// conversion to an integer that follows is always defined.
inline float bounded(float v, float lo, float hi) {
  v = v > lo ? v : lo;
  return v < hi ? v : hi;
}

namespace sse2 {
#include "float_loops.inl"
}  // namespace sse2

NMT_BEGIN_TARGET(NMT_TARGET_AVX2)
namespace avx2 {
#include "float_loops.inl"
}  // namespace avx2
NMT_END_TARGET

NMT_BEGIN_TARGET(NMT_TARGET_AVX512)
namespace avx512 {
#include "float_loops.inl"
}  // namespace avx512
NMT_END_TARGET

// The loops of the plan's instruction set (cpu.hpp), chosen at their first use.
const FloatLoops& loops() {
  static const FloatLoops& chosen = float_loops(cpu::plan().floats);
  return chosen;
}

}  // namespace

const FloatLoops& float_loops(cpu::FloatCode code) {
  switch (code) {
    case cpu::FloatCode::avx512: return avx512::kLoops;
    case cpu::FloatCode::avx2: return avx2::kLoops;
    case cpu::FloatCode::sse2: break;
  }
  return sse2::kLoops;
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
void attend(const float* q, const float* keys, const float* values, std::int64_t count, std::int64_t stride,
            std::int64_t head_dim, float scale, float* scores, float* out) {
  loops().attend(q, keys, values, count, stride, head_dim, scale, scores, out);
}
void attend_blocks(const float* q, const float* const* key_blocks, const float* const* value_blocks,
                   std::int64_t count, std::int64_t heads, std::int64_t head_dim, float scale, float* scores,
                   float* out) {
  loops().attend_blocks(q, key_blocks, value_blocks, count, heads, head_dim, scale, scores, out);
}
void log_softmax_shifts(const float* x, std::int64_t rows, std::int64_t cols, float* shifts) {
  loops().log_softmax_shifts(x, rows, cols, shifts);
}
float max_value(const float* x, std::int64_t n) { return loops().max_value(x, n); }
bool any_non_finite(const std::uint32_t* bits, std::int64_t n) { return loops().any_non_finite_32(bits, n); }
bool any_non_finite(const std::uint16_t* bits, std::int64_t n, std::uint16_t exponent_unit) {
  return loops().any_non_finite_16(bits, n, exponent_unit);
}
void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows,
                std::int64_t depth, float epsilon) {
  loops().layer_norm(x, gamma, beta, y, rows, depth, epsilon);
}

}  // namespace nmt::kernels
