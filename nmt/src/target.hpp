// Regions of code compiled for an instruction set beyond the baseline (SSE2), with GCC and
// with clang:
//
//   NMT_BEGIN_TARGET(NMT_TARGET_AVX2)
//   namespace avx2 { ... }
//   NMT_END_TARGET
//
// Every function defined in the region, templates included, may use the named instructions;
// the caller makes sure the processor has them (cpu.hpp). Headers are included before a
// region, so that nothing of theirs is compiled for it.
#pragma once

#define NMT_PRAGMA(tokens) _Pragma(#tokens)
#if defined(__clang__)
#define NMT_BEGIN_TARGET(isa) NMT_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define NMT_END_TARGET NMT_PRAGMA(clang attribute pop)
#else
#define NMT_BEGIN_TARGET(isa) NMT_PRAGMA(GCC push_options) NMT_PRAGMA(GCC target(isa))
#define NMT_END_TARGET NMT_PRAGMA(GCC pop_options)
#endif

// The instruction sets of the runtime's code paths, as the compilers name them.
#define NMT_TARGET_AVX2 "avx2,fma"
#define NMT_TARGET_AVX512 "avx2,fma,avx512f,avx512bw,avx512dq,avx512vl"
#define NMT_TARGET_AVXVNNI "avx2,fma,avxvnni"
#define NMT_TARGET_AVX512VNNI "avx2,fma,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni"
