// What the runtime runs on this processor, decided in this one place: the processor's
// instruction sets, read once, and one table from them to the code of the float loops and to
// the int8 kernel. The environment variable NMT_KERNEL, read once per process, forces a
// kernel, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nmt::cpu {

// The instruction sets the runtime's code uses.
struct Features {
  bool avx2 = false;        // AVX2 and FMA
  bool avx512 = false;      // AVX-512 F, BW, DQ and VL (with AVX2 and FMA)
  bool avx512vnni = false;  // AVX-512 VNNI (with AVX-512)
  bool avxvnni = false;     // AVX-VNNI: vpdpbusd in 256-bit vectors (with AVX2)
};

// The processor's, read once.
const Features& features();

// The instruction set of the float code: the float32 products (products.hpp) and loops
// (kernels.hpp; AVX-512 runs the AVX2 loops, which sum in the reference's eight lanes).
enum class FloatCode : std::uint8_t { sse2, avx2, avx512 };
const char* name(FloatCode code);
bool runs(FloatCode code, const Features& features);

// The int8 product kernels (products.hpp):
enum class Int8Kernel : std::uint8_t {
  sse2,        // ours: int8 widened to 16 bits, pairs of products added in 32 bits (pmaddwd), 128-bit vectors
  avx2,        // the same in 256-bit vectors
  avxvnni,     // ours: vpdpbusd, quads of products added in 32 bits, 256-bit vectors (AVX-VNNI)
  avx512vnni,  // the same in 512-bit vectors (AVX-512 VNNI)
};
// "sse2", "avx2", "avxvnni" or "avx512vnni": the names NMT_KERNEL takes.
const char* name(Int8Kernel kernel);
std::optional<Int8Kernel> kernel_named(std::string_view name);

// How a kernel reads int8 weights (products.hpp): packed at load in panels of rows by pairs
// or quads of columns.
enum class Int8Layout : std::uint8_t { pairs, quads };
constexpr Int8Layout layout_of(Int8Kernel kernel) {
  return kernel == Int8Kernel::avxvnni || kernel == Int8Kernel::avx512vnni ? Int8Layout::quads : Int8Layout::pairs;
}
// Whether a processor with `features` runs `kernel`.
bool runs(Int8Kernel kernel, const Features& features);

// What a process runs.
struct Plan {
  FloatCode floats = FloatCode::sse2;
  Int8Kernel int8 = Int8Kernel::sse2;
};

// The table: what a processor with `features` runs by default.
Plan default_plan(const Features& features);
// What runs when NMT_KERNEL names `kernel`: that kernel for every int8 product, and float
// loops of no more than its instruction set, so that the kernel's path is the whole path of
// a processor that has no more. Throws nmt::Error when the processor cannot run the kernel.
Plan forced_plan(Int8Kernel kernel, const Features& features);
// This process's plan, chosen once: the one NMT_KERNEL forces, else the default. Throws
// nmt::Error when NMT_KERNEL names no kernel or one the processor cannot run.
const Plan& plan();

}  // namespace nmt::cpu
