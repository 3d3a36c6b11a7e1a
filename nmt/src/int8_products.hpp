// Int8 matrix products with exact 32-bit sums on every x86-64 processor.
//
// oneDNN's integer GEMM is exact only where its instruction set has VNNI, whose vpdpbusd
// adds the products in 32 bits. Without VNNI it adds pairs of u8 x s8 products in 16 bits
// with saturation (vpmaddubsw), and sums go wrong by up to tens of thousands. The runtime's
// own kernels are exact everywhere: with VNNI they add quads of products with vpdpbusd;
// without, both operands are widened to 16 bits and pairs of products added in 32 bits
// (pmaddwd), which cannot overflow (|a0 b0 + a1 b1| <= 2 * 128 * 128). They read the weights
// packed once at load in panels of rows. Which kernel runs is cpu.hpp's to say.
#pragma once

#include <cstdint>

#include "cpu.hpp"

namespace nmt::kernels {

using cpu::Int8Kernel;
using cpu::Int8Layout;

// The sums are exact up to this depth (columns of the weights): a product of two int8 values
// is at most 128 * 128 = 2^14 in magnitude, and 131071 of them add up within a signed 32-bit
// int. Int8 models with deeper products are refused at load.
constexpr std::int64_t kInt8MaxDepth = 131071;

// The packed layouts hold panels of this many rows; products over part of the rows start at
// a multiple of it.
constexpr std::int64_t kInt8Panel = 16;

// Columns of a row that a layout keeps together: pairs, quads, or the whole row.
constexpr std::int64_t column_group(Int8Layout layout) {
  return layout == Int8Layout::quads ? 4 : layout == Int8Layout::pairs ? 2 : 1;
}

// Int8 weights [rows x cols] in a layout. rows: row-major. pairs and quads: panel p holds
// rows [16p, 16p + 16) as groups of g = column_group() columns, group j being the 16g bytes
// w[16p][gj .. gj + g), w[16p + 1][gj .. gj + g), ...; rows and columns past the last are
// zeros. quads stores each value plus 128, as an unsigned byte.
struct Int8Weights {
  Int8Layout layout = Int8Layout::rows;
  const std::int8_t* data = nullptr;
  std::int64_t rows = 0, cols = 0;

  std::int8_t at(std::int64_t row, std::int64_t col) const {
    if (layout == Int8Layout::rows) return data[row * cols + col];
    const std::int64_t g = column_group(layout), groups = (cols + g - 1) / g;
    const std::int8_t value = data[(row / kInt8Panel * groups + col / g) * g * kInt8Panel + row % kInt8Panel * g + col % g];
    return layout == Int8Layout::quads ? static_cast<std::int8_t>(value ^ 0x80) : value;
  }
};

// Bytes that weights [rows x cols] take in a layout; rows * cols when rows is a multiple of
// kInt8Panel and cols of column_group() (as in real models).
std::int64_t packed_size(Int8Layout layout, std::int64_t rows, std::int64_t cols);
// Writes row-major weights `w` in a layout. `out` holds packed_size() bytes; it may be `w`
// itself, which then has room for them.
void pack(Int8Layout layout, const std::int8_t* w, std::int64_t rows, std::int64_t cols, std::int8_t* out);

// c[i][j] = sum_t a[i][t] * w[first + j][t] for i < m, j < count, exactly, on `kernel`, which
// reads the layout of `w` and runs on this processor; a is [m x w.cols] row-major, rows of c
// are ldc apart. `first` is a multiple of kInt8Panel. Runs on the calling thread. Throws
// nmt::Error when oneDNN fails.
void gemm_s8(Int8Kernel kernel, const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m,
             const std::int8_t* a, std::int32_t* c, std::int64_t ldc);

}  // namespace nmt::kernels
