// Matrix products of activations by weights packed once at load in panels of 16 rows: int8
// with exact 32-bit sums on every x86-64 processor, and float32.
//
// Adding pairs of u8 x s8 products in 16 bits with saturation (vpmaddubsw), as integer GEMMs
// do without VNNI, puts sums wrong by up to tens of thousands. The int8 kernels here are exact
// everywhere: with VNNI they add quads of products with vpdpbusd; without, both operands are
// widened to 16 bits and pairs of products added in 32 bits (pmaddwd), which cannot overflow
// (|a0 b0 + a1 b1| <= 2 * 128 * 128). Float32 products add each column's products in order,
// with fused multiply-adds where the processor has them. Which kernel runs is cpu.hpp's to say.
#pragma once

#include <cstdint>

#include "cpu.hpp"

namespace nmt::kernels {

using cpu::FloatCode;
using cpu::Int8Kernel;
using cpu::Int8Layout;

// The sums are exact up to this depth (columns of the weights): a product of two int8 values
// is at most 128 * 128 = 2^14 in magnitude, and 131071 of them add up within a signed 32-bit
// int. Int8 models with deeper products are refused at load.
constexpr std::int64_t kInt8MaxDepth = 131071;

// The packed layouts hold panels of this many rows; products over part of the rows start at
// a multiple of it.
constexpr std::int64_t kPanel = 16;

// Columns of a row that an int8 layout keeps together: pairs or quads.
constexpr std::int64_t column_group(Int8Layout layout) { return layout == Int8Layout::quads ? 4 : 2; }

// Int8 weights [rows x cols] in a layout: panel p holds rows [16p, 16p + 16) as groups of
// g = column_group() columns, group j being the 16g bytes w[16p][gj .. gj + g),
// w[16p + 1][gj .. gj + g), ...; rows and columns past the last are zeros. quads stores each
// value plus 128, as an unsigned byte.
struct Int8Weights {
  Int8Layout layout = Int8Layout::pairs;
  const std::int8_t* data = nullptr;
  std::int64_t rows = 0, cols = 0;

  std::int8_t at(std::int64_t row, std::int64_t col) const {
    const std::int64_t g = column_group(layout), groups = (cols + g - 1) / g;
    const std::int8_t value = data[(row / kPanel * groups + col / g) * g * kPanel + row % kPanel * g + col % g];
    return layout == Int8Layout::quads ? static_cast<std::int8_t>(value ^ 0x80) : value;
  }
};

// Bytes that int8 weights [rows x cols] take in a layout; rows * cols when rows is a multiple
// of kPanel and cols of column_group() (as in real models).
std::int64_t packed_size(Int8Layout layout, std::int64_t rows, std::int64_t cols);
// Writes row-major int8 weights `w` in a layout into `out`, which holds packed_size() bytes
// and does not overlap `w`. Rows [16p, 16p + 16) make panel p alone, so that weights can be
// packed a few panels at a time.
void pack(Int8Layout layout, const std::int8_t* w, std::int64_t rows, std::int64_t cols, std::int8_t* out);

// c[i][j] = sum_t a[i][t] * w[first + j][t] for i < m, j < count, exactly, on `kernel`, which
// reads the layout of `w` and runs on this processor; a is [m x w.cols] row-major, rows of c
// are ldc apart. `first` is a multiple of kPanel. Runs on the calling thread.
void gemm_s8(Int8Kernel kernel, const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
             const std::int8_t* a, std::int32_t* c, std::int64_t ldc);
// The same on the VNNI kernels' code (their template and arithmetic: weights in quads plus 128,
// 128 times each activation row's sum taken off at the end) with vpdpbusd emulated in SSE2,
// which every x86-64 processor runs: for tests of that arithmetic where the processor has no
// VNNI.
void gemm_s8_emulated_vnni(const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
                           const std::int8_t* a, std::int32_t* c, std::int64_t ldc);

// Float32 weights [rows x cols] in panels: panel p holds rows [16p, 16p + 16) column after
// column, w[16p][t], w[16p + 1][t], ..., w[16p + 15][t] for each t; rows past the last are zeros.
struct FloatWeights {
  const float* data = nullptr;
  std::int64_t rows = 0, cols = 0;

  float at(std::int64_t row, std::int64_t col) const { return data[(row / kPanel * cols + col) * kPanel + row % kPanel]; }
  // Row `row` into out[0, cols).
  void copy_row(std::int64_t row, float* out) const {
    const float* from = data + row / kPanel * cols * kPanel + row % kPanel;
    for (std::int64_t t = 0; t < cols; ++t) out[t] = from[t * kPanel];
  }
};

// Floats that float32 weights [rows x cols] take in panels: rows rounded up to kPanel, times cols.
std::int64_t packed_floats(std::int64_t rows, std::int64_t cols);
// Writes row-major float32 weights `w` in panels into `out`, which holds packed_floats()
// floats and does not overlap `w`.
void pack_floats(const float* w, std::int64_t rows, std::int64_t cols, float* out);

// c[i][j] = sum_t a[i][t] * w[first + j][t] for i < m, j < count, in float32 on the code of
// `code`, which runs on this processor: each sum in the order of t. a is [m x w.cols]
// row-major, rows of c are ldc apart; `first` is a multiple of kPanel. Runs on the calling
// thread.
void gemm_f32(FloatCode code, const FloatWeights& w, std::int64_t first, std::int64_t count, std::int64_t m,
              const float* a, float* c, std::int64_t ldc);

}  // namespace nmt::kernels
