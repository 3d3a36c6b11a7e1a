// Numeric building blocks on row-major float32 data (matrix products: products.hpp), loops
// written to match the rounding of the reference runtime where it matters. Each is compiled
// for several instruction sets and runs on the plan's (cpu.hpp); every set gives the same bits.
#pragma once

#include <cstdint>

#include "cpu.hpp"

namespace nmt::kernels {

enum class Activation : std::uint8_t { relu = 0, gelu_tanh = 1, swish = 2, gelu = 3, gelu_sigmoid = 4, tanh = 5, sigmoid = 6 };

// Kernels run on the calling thread; callers split the work between threads.

// Per-row dynamic quantization: scale = 127 / amax(row) (1 for an all-zero row, NaN for a
// row holding NaN or an infinity, whose products are then NaN). Values are
// formed as the reference does through its unsigned 8-bit input: v * scale + 128 with one
// rounding (a fused multiply-add, as its vectorized kernels compute it), then
// rounded half to even (round_half_even) or truncated, minus 128.
void quantize_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even,
                   std::int8_t* q, float* scales);
// Weight quantization: per row, v * scale rounded half to even or truncated toward zero.
void quantize_weight_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even,
                          std::int8_t* q, float* scales);
// y[i][j] = c[i][j] * (1 / a_scale[i]) / b_scale[j] (+ bias[j] when given); rows of c and y are ld apart
void dequantize_gemm_output(const std::int32_t* c, const float* a_scales, const float* b_scales, const float* bias,
                            std::int64_t rows, std::int64_t cols, std::int64_t ld, float* y);

void add_bias(float* y, const float* bias, std::int64_t rows, std::int64_t cols, std::int64_t ld);
void apply_activation(Activation act, float* y, std::int64_t size);

void add(const float* x, float* y, std::int64_t n);  // y += x
// y[0, n) = q[0, n) * scale
void scale_row(const std::int8_t* q, float scale, std::int64_t n, float* y);
void multiply(float* x, std::int64_t n, float factor);  // x *= factor
// Sinusoidal position encodings: y[j] += sin(time * timescales[j]), y[half + j] += cos(...)
// for j < half.
void add_sinusoids(const float* timescales, std::int64_t half, float time, float* y);
// Positions per block of keys and values in the attention below.
constexpr std::int64_t kAttentionBlock = 16;
// The reference multiplies queries by keys in one matrix product per head, whose sums it
// takes in an order that depends on the number of query rows (float_loops.inl says how):
// one (a decoding step's own keys, or a sentence searched with one beam), 2 to 15 (the
// beams of a sentence over its encoded keys), 16 and more (the rows of a sentence).
enum class QueryRows : std::uint8_t { one, few, many };
// The kind of `count` query rows.
constexpr QueryRows query_rows(std::int64_t count) {
  return count <= 1 ? QueryRows::one : count < 16 ? QueryRows::few : QueryRows::many;
}
// Attention of all heads of one query [depth = heads x head_dim] over `count` positions
// stored in blocks of kAttentionBlock: keys transposed [depth x kAttentionBlock], values
// [kAttentionBlock x depth]; only the last block may be partly filled. `scores` holds
// heads x (blocks x kAttentionBlock) floats of scratch; out is [depth], apart from q.
// out = softmax(scale * q.k) . v per head, summed as the reference sums it.
void attend_blocks(QueryRows rows, const float* q, const float* const* key_blocks, const float* const* value_blocks,
                   std::int64_t count, std::int64_t heads, std::int64_t head_dim, float scale, float* scores,
                   float* out);
// For each row, the amount that turns its values into log-probabilities:
// shifts[row] = -log(sum(exp(x[row]))), computed stably.
void log_softmax_shifts(const float* x, std::int64_t rows, std::int64_t cols, float* shifts);
// The candidates of a row of a beam search above `bound`: the positions j of x[0, n), in
// order, whose score (x[j] + shift) + add, two float additions as the search scores them, is
// greater than `bound` (NaN never is). Returns their count; `positions` has room for n.
std::int64_t scores_above(const float* x, std::int64_t n, float shift, float add, float bound,
                          std::int32_t* positions);

// Whether one of `n` floats, given as their raw bits, is NaN or infinite (its exponent
// field all ones): float32, or 16-bit floats whose exponent field starts at
// `exponent_unit` (1 << 10 for float16, 1 << 7 for bfloat16).
bool any_non_finite(const std::uint32_t* bits, std::int64_t n);
bool any_non_finite(const std::uint16_t* bits, std::int64_t n, std::uint16_t exponent_unit);

// Layer normalization over the last dimension; without beta it is the RMS normalization.
void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows,
                std::int64_t depth, float epsilon);

// The loops above as compiled for one instruction set; the functions above run the plan's.
// For tests, which compare their bits across the sets: `code` must run on this processor.
struct FloatLoops {
  decltype(&kernels::quantize_rows) quantize_rows;
  decltype(&kernels::quantize_weight_rows) quantize_weight_rows;
  decltype(&kernels::dequantize_gemm_output) dequantize_gemm_output;
  decltype(&kernels::add_bias) add_bias;
  decltype(&kernels::apply_activation) apply_activation;
  decltype(&kernels::add) add;
  decltype(&kernels::scale_row) scale_row;
  decltype(&kernels::multiply) multiply;
  decltype(&kernels::add_sinusoids) add_sinusoids;
  decltype(&kernels::attend_blocks) attend_blocks;
  decltype(&kernels::log_softmax_shifts) log_softmax_shifts;
  decltype(&kernels::scores_above) scores_above;
  bool (*any_non_finite_32)(const std::uint32_t*, std::int64_t);
  bool (*any_non_finite_16)(const std::uint16_t*, std::int64_t, std::uint16_t);
  decltype(&kernels::layer_norm) layer_norm;
};
const FloatLoops& float_loops(cpu::FloatCode code);

}  // namespace nmt::kernels
