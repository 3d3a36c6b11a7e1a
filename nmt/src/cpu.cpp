/*
 * Detects the processor's instruction sets through CPUID and turns them into a pair: one code for
 * the float loops and one int8 kernel. A call to plan() reaches choose_plan, which takes
 * default_plan when NMT_KERNEL is unset or empty, and otherwise goes through kernel_named to
 * forced_plan. Both plan functions take the features as an argument, so they can also be asked
 * about a processor other than this one. Features and plan are kept in function-local statics set
 * on first use; if choosing the plan throws, its static stays unset and the next call tries again.
 */
#include "cpu.hpp"

#include <cpuid.h>

#include <cstdlib>
#include <string>

#include "nmt/translator.hpp"

namespace nmt::cpu {
namespace {

// The list kernel_named searches: a kernel left out of it cannot be forced by name.
constexpr Int8Kernel kKernels[] = {Int8Kernel::sse2, Int8Kernel::avx2, Int8Kernel::avxvnni, Int8Kernel::avx512vnni};

// AVX-VNNI, which not every compiler's __builtin_cpu_supports names: bit 4 of EAX in the
// processor's leaf 7, subleaf 1. The operating system keeps its registers where it keeps
// AVX2's.
bool has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The call returns 0 when the processor has no leaf 7, and the register bits are then not looked
  // at.
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4)) != 0;
}

Features read_features() {
  __builtin_cpu_init();
  Features f;
  // A processor with AVX2 but no FMA counts as having neither, and so falls to the sse2 code.
  f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  f.avx512vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
  // The raw CPUID bit says nothing about the operating system; requiring f.avx2 brings in that
  // check.
  f.avxvnni = f.avx2 && has_avx_vnni();
  return f;
}

FloatCode float_code(const Features& f) {
  // Widest first, since avx512 is set only together with avx2.
  return f.avx512 ? FloatCode::avx512 : f.avx2 ? FloatCode::avx2 : FloatCode::sse2;
}

Plan choose_plan() {
  const char* forced = std::getenv("NMT_KERNEL");
  if (!forced || !*forced) return default_plan(features());
  const auto kernel = kernel_named(forced);
  if (!kernel)
    throw Error(std::string("NMT_KERNEL names no int8 kernel: \"") + forced +
                "\" (sse2, avx2, avxvnni or avx512vnni)");
  return forced_plan(*kernel, features());
}

}  // namespace

const Features& features() {
  static const Features f = read_features();
  return f;
}

const char* name(Int8Kernel kernel) {
  switch (kernel) {
    case Int8Kernel::sse2: return "sse2";
    case Int8Kernel::avx2: return "avx2";
    case Int8Kernel::avxvnni: return "avxvnni";
    case Int8Kernel::avx512vnni: return "avx512vnni";
  }
  return "?";
}

std::optional<Int8Kernel> kernel_named(std::string_view text) {
  for (const auto kernel : kKernels)
    if (text == name(kernel)) return kernel;
  return std::nullopt;
}

const char* name(FloatCode code) {
  switch (code) {
    case FloatCode::sse2: return "sse2";
    case FloatCode::avx2: return "avx2";
    case FloatCode::avx512: return "avx512";
  }
  return "?";
}

bool runs(FloatCode code, const Features& f) {
  switch (code) {
    case FloatCode::sse2: return true;
    case FloatCode::avx2: return f.avx2;
    case FloatCode::avx512: return f.avx512;
  }
  return false;
}

bool runs(Int8Kernel kernel, const Features& f) {
  switch (kernel) {
    case Int8Kernel::sse2: return true;
    case Int8Kernel::avx2: return f.avx2;
    case Int8Kernel::avxvnni: return f.avxvnni;
    case Int8Kernel::avx512vnni: return f.avx512vnni;
  }
  return false;
}

// The fastest exact kernel of each processor (nmt/README.md).
Plan default_plan(const Features& f) {
  // The two choices are independent: with AVX-512 but neither VNNI form, the int8 kernel is avx2
  // while the float code is avx512.
  const Int8Kernel int8 = f.avx512vnni ? Int8Kernel::avx512vnni
                          : f.avxvnni  ? Int8Kernel::avxvnni
                          : f.avx2     ? Int8Kernel::avx2
                                       : Int8Kernel::sse2;
  return {float_code(f), int8};
}

Plan forced_plan(Int8Kernel kernel, const Features& f) {
  if (!runs(kernel, f))
    throw Error(std::string("NMT_KERNEL asks for the ") + name(kernel) + " int8 kernel, which this processor cannot run");
  switch (kernel) {
    case Int8Kernel::sse2: return {FloatCode::sse2, kernel};
    // Float code stays at avx2 here even on a processor with AVX-512.
    case Int8Kernel::avx2: case Int8Kernel::avxvnni: return {FloatCode::avx2, kernel};
    case Int8Kernel::avx512vnni: return {FloatCode::avx512, kernel};
  }
  return default_plan(f);
}

const Plan& plan() {
  static const Plan p = choose_plan();
  return p;
}

}  // namespace nmt::cpu
