// Int8 matrix products with exact 32-bit sums on every x86-64 processor.
//
// oneDNN's integer GEMM is exact only where its instruction set has VNNI, whose vpdpbusd
// adds the products in 32 bits. Without VNNI it adds pairs of u8 x s8 products in 16 bits
// with saturation (vpmaddubsw), and sums go wrong by up to tens of thousands. There the
// products run on kernels of our own: both operands widened to 16 bits, pairs of products
// added in 32 bits (vpmaddwd, pmaddwd), which cannot overflow (|a0 b0 + a1 b1| <= 2 * 128 * 128),
// then summed in 32 bits. Where oneDNN runs VNNI, VNNI kernels of our own (AVX-512 VNNI or
// AVX-VNNI) serve every shape faster than oneDNN. Our kernels read the weights
// packed once at load in panels of rows.
#pragma once

#include <cstdint>

namespace nmt::kernels {

enum class Int8Kernel : std::uint8_t {
  onednn,      // oneDNN's s8s8s32 GEMM on row-major weights; only where oneDNN runs VNNI
  avx2,        // our widening kernel in 256-bit vectors, on packed weights
  sse2,        // the same in 128-bit vectors: every x86-64 processor runs it
  avx512vnni,  // our VNNI kernel (vpdpbusd in 512-bit vectors), on packed weights
  avxvnni,     // the same in 256-bit vectors (AVX-VNNI, processors without AVX-512)
};

// "onednn", "avx2", "sse2", "avx512vnni" or "avxvnni": the names NMT_INT8_KERNEL takes.
const char* name(Int8Kernel kernel);
// Whether this processor runs `kernel` exactly (onednn: oneDNN's effective instruction set
// has VNNI, so ONEDNN_MAX_CPU_ISA counts).
bool runs_here(Int8Kernel kernel);
// Whether a oneDNN instruction set (a dnnl_cpu_isa_t mask, such as oneDNN's effective one)
// includes VNNI.
bool isa_has_vnni(std::uint32_t isa);
// The kernel a processor gets unless one is forced: where oneDNN runs VNNI, avx512vnni or
// else avxvnni if the processor has it, else onednn; without VNNI in oneDNN (so
// ONEDNN_MAX_CPU_ISA counts), avx2 if the processor has it, else sse2.
Int8Kernel default_int8_kernel(bool onednn_vnni, bool avx512vnni, bool avxvnni, bool avx2);
// The kernel of this process, chosen once: the one the environment variable NMT_INT8_KERNEL
// names, else the default of this processor.
// Throws nmt::Error when NMT_INT8_KERNEL names no kernel or one this processor cannot run.
Int8Kernel int8_kernel();

// The sums are exact up to this depth (columns of the weights): a product of two int8 values
// is at most 128 * 128 = 2^14 in magnitude, and 131071 of them add up within a signed 32-bit
// int. Int8 models with deeper products are refused at load.
constexpr std::int64_t kInt8MaxDepth = 131071;

// The packed layout holds panels of this many rows; products over part of the rows start
// at a multiple of it.
constexpr std::int64_t kInt8Panel = 16;

// Columns of a row that the packed layout of `kernel` keeps together: 2 for avx2 and sse2
// (pairs), 4 for the VNNI kernels (quads), 1 for onednn (row-major).
constexpr bool unsigned_weights(Int8Kernel kernel) {
  return kernel == Int8Kernel::avx512vnni || kernel == Int8Kernel::avxvnni;
}
constexpr std::int64_t column_group(Int8Kernel kernel) {
  return kernel == Int8Kernel::onednn ? 1 : unsigned_weights(kernel) ? 4 : 2;
}

// Int8 weights [rows x cols] in the layout `kernel` reads. onednn: row-major. The others:
// panel p holds rows [16p, 16p + 16) as groups of g = column_group() columns, group j being
// the 16g bytes w[16p][gj .. gj + g), w[16p + 1][gj .. gj + g), ...; rows past the last and
// columns past the last are zeros. The VNNI kernels (unsigned_weights()) store each value
// plus 128, as an unsigned byte (the padding stays 0).
struct Int8Weights {
  Int8Kernel kernel = Int8Kernel::onednn;
  const std::int8_t* data = nullptr;
  std::int64_t rows = 0, cols = 0;

  std::int8_t at(std::int64_t row, std::int64_t col) const {
    if (kernel == Int8Kernel::onednn) return data[row * cols + col];
    const std::int64_t g = column_group(kernel), groups = (cols + g - 1) / g;
    const std::int8_t value = data[(row / kInt8Panel * groups + col / g) * g * kInt8Panel + row % kInt8Panel * g + col % g];
    return unsigned_weights(kernel) ? static_cast<std::int8_t>(value ^ 0x80) : value;
  }
};

// Bytes that weights [rows x cols] take in the layout of `kernel`; rows * cols when rows is
// a multiple of kInt8Panel and cols of column_group() (as in real models).
std::int64_t packed_size(Int8Kernel kernel, std::int64_t rows, std::int64_t cols);
// Writes row-major weights `w` into the layout of `kernel`. `out` holds packed_size() bytes;
// it may be `w` itself when that is rows * cols.
void pack(Int8Kernel kernel, const std::int8_t* w, std::int64_t rows, std::int64_t cols, std::int8_t* out);

// c[i][j] = sum_t a[i][t] * w[first + j][t] for i < m, j < count, exactly; a is [m x w.cols]
// row-major, rows of c are ldc apart. `first` is a multiple of kInt8Panel. Runs on the
// calling thread. Throws nmt::Error when oneDNN fails.
void gemm_s8(const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m, const std::int8_t* a,
             std::int32_t* c, std::int64_t ldc);

}  // namespace nmt::kernels
