#include "kernels.hpp"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "nmt/translator.hpp"

namespace nmt::kernels {

void sgemm_nt(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, const float* b, float* c) {
  if (m == 0 || n == 0) return;
  const auto status = dnnl_sgemm('N', 'T', m, n, k, 1.f, a, k, b, k, 0.f, c, n);
  if (status != dnnl_success) throw Error("matrix product failed (oneDNN status " + std::to_string(status) + ")");
}

void gemm_s8_nt(std::int64_t m, std::int64_t n, std::int64_t k, const std::int8_t* a, const std::int8_t* b,
                std::int32_t* c) {
  if (m == 0 || n == 0) return;
  const std::int32_t co = 0;
  const auto status = dnnl_gemm_s8s8s32('N', 'T', 'F', m, n, k, 1.f, a, k, 0, b, k, 0, 0.f, c, n, &co);
  if (status != dnnl_success)
    throw Error("integer matrix product failed (oneDNN status " + std::to_string(status) + ")");
}

static float row_scale(const float* x, std::int64_t depth) {
  float amax = 0.f;
  for (std::int64_t j = 0; j < depth; ++j) amax = std::max(amax, std::fabs(x[j]));
  return amax != 0.f ? 127.f / amax : 1.f;
}

void quantize_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even,
                   std::int8_t* q, float* scales) {
#pragma omp parallel for if (rows * depth > 65536)
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* row = x + i * depth;
    std::int8_t* out = q + i * depth;
    const float scale = row_scale(row, depth);
    scales[i] = scale;
    for (std::int64_t j = 0; j < depth; ++j) {
      const float scaled = row[j] * scale;
      float shifted = scaled + 128.f;
      if (round_half_even) shifted = std::nearbyint(shifted);
      shifted = std::clamp(shifted, 0.f, 255.f);
      out[j] = static_cast<std::int8_t>(static_cast<int>(shifted) - 128);
    }
  }
}

void quantize_weight_rows(const float* x, std::int64_t rows, std::int64_t depth, bool round_half_even,
                          std::int8_t* q, float* scales) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* row = x + i * depth;
    std::int8_t* out = q + i * depth;
    const float scale = row_scale(row, depth);
    scales[i] = scale;
    for (std::int64_t j = 0; j < depth; ++j) {
      float v = row[j] * scale;
      if (round_half_even) v = std::nearbyint(v);
      out[j] = static_cast<std::int8_t>(std::clamp(v, -128.f, 127.f));
    }
  }
}

void dequantize_gemm_output(const std::int32_t* c, const float* a_scales, const float* b_scales,
                            std::int64_t rows, std::int64_t cols, float* y) {
#pragma omp parallel for if (rows * cols > 65536)
  for (std::int64_t i = 0; i < rows; ++i) {
    const float r = 1.f / a_scales[i];
    const std::int32_t* ci = c + i * cols;
    float* yi = y + i * cols;
    for (std::int64_t j = 0; j < cols; ++j) yi[j] = static_cast<float>(ci[j]) * r / b_scales[j];
  }
}

void add_bias(float* y, const float* bias, std::int64_t rows, std::int64_t cols) {
  for (std::int64_t i = 0; i < rows; ++i) {
    float* yi = y + i * cols;
    for (std::int64_t j = 0; j < cols; ++j) yi[j] += bias[j];
  }
}

void apply_activation(Activation act, float* y, std::int64_t size) {
  switch (act) {
    case Activation::relu:
      for (std::int64_t i = 0; i < size; ++i) y[i] = std::max(y[i], 0.f);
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

void layer_norm(const float* x, const float* gamma, const float* beta, float* y, std::int64_t rows,
                std::int64_t depth, float epsilon) {
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* xi = x + i * depth;
    float* yi = y + i * depth;
    if (beta) {
      float sum = 0.f, sum_squares = 0.f;
      for (std::int64_t j = 0; j < depth; ++j) {
        sum += xi[j];
        sum_squares += xi[j] * xi[j];
      }
      const float mean = sum / depth;
      const float variance = std::max(sum_squares / depth - mean * mean, 0.f);
      const float rstd = 1.f / std::sqrt(variance + epsilon);
      for (std::int64_t j = 0; j < depth; ++j) yi[j] = (xi[j] - mean) * rstd * gamma[j] + beta[j];
    } else {
      float sum_squares = 0.f;
      for (std::int64_t j = 0; j < depth; ++j) sum_squares += xi[j] * xi[j];
      const float inv_rms = 1.f / std::sqrt(sum_squares / depth + epsilon);
      for (std::int64_t j = 0; j < depth; ++j) yi[j] = xi[j] * inv_rms * gamma[j];
    }
  }
}

void softmax_inplace(float* x, std::int64_t n) {
  if (n == 0) return;
  const float mx = *std::max_element(x, x + n);
  float sum = 0.f;
  for (std::int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  const float r = 1.f / sum;
  for (std::int64_t i = 0; i < n; ++i) x[i] *= r;
}

void log_softmax_inplace(float* x, std::int64_t n) {
  if (n == 0) return;
  const float mx = *std::max_element(x, x + n);
  float sum = 0.f;
  for (std::int64_t i = 0; i < n; ++i) sum += std::exp(x[i] - mx);
  const float shift = -mx - std::log(sum);
  for (std::int64_t i = 0; i < n; ++i) x[i] += shift;
}

}  // namespace nmt::kernels
