// The float loops of each instruction set: the same bits on every set, the reference
// runtime's arithmetic, and the fused multiply-add that the SSE2 code emulates.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "kernels.hpp"
#include "sse2_fma.hpp"

namespace {

using nmt::cpu::FloatCode;
using nmt::kernels::Activation;
using nmt::kernels::FloatLoops;
using nmt::kernels::QueryRows;
constexpr std::int64_t B = nmt::kernels::kAttentionBlock;

// The float codes this processor runs.
std::vector<FloatCode> codes() {
  std::vector<FloatCode> out;
  for (const FloatCode code : {FloatCode::sse2, FloatCode::avx2, FloatCode::avx512})
    if (nmt::cpu::runs(code, nmt::cpu::features())) out.push_back(code);
  return out;
}

// Keys and values of positions [count x depth] in the blocks the attention reads.
struct Blocks {
  std::vector<float> keys, values;
  std::vector<const float*> key_at, value_at;
  Blocks(const std::vector<float>& k, const std::vector<float>& v, std::int64_t count, std::int64_t depth) {
    const std::int64_t blocks = (count + B - 1) / B;
    keys.assign(static_cast<std::size_t>(blocks * depth * B), 0.f);
    values.assign(keys.size(), 0.f);
    for (std::int64_t p = 0; p < count; ++p)
      for (std::int64_t d = 0; d < depth; ++d) {
        keys[static_cast<std::size_t>((p / B) * depth * B + d * B + p % B)] = k[p * depth + d];
        values[static_cast<std::size_t>((p / B) * B * depth + (p % B) * depth + d)] = v[p * depth + d];
      }
    for (std::int64_t b = 0; b < blocks; ++b) {
      key_at.push_back(keys.data() + b * depth * B);
      value_at.push_back(values.data() + b * B * depth);
    }
  }
};

// Everything each float loop writes, as bytes, over inputs of `n` values: lengths that no
// vector divides, for every loop whose bits a translation depends on.
std::vector<std::string> loop_outputs(const FloatLoops& loops, std::int64_t n) {
  std::mt19937 random(static_cast<unsigned>(n));
  std::uniform_real_distribution<float> uniform(-3.f, 3.f);
  const auto values = [&](std::int64_t count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    for (auto& x : v) x = uniform(random);
    return v;
  };
  const auto bytes = [](const auto& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  constexpr std::int64_t kRows = 3;
  const auto x = values(kRows * n), gamma = values(n), beta = values(n), bias = values(n);
  std::vector<std::string> out;

  std::vector<std::int8_t> q(static_cast<std::size_t>(kRows * n));
  std::vector<float> scales(kRows);
  for (const bool round : {false, true}) {
    loops.quantize_rows(x.data(), kRows, n, round, q.data(), scales.data());
    out.push_back(bytes(q) + bytes(scales));
    loops.quantize_weight_rows(x.data(), kRows, n, round, q.data(), scales.data());
    out.push_back(bytes(q) + bytes(scales));
  }
  std::vector<std::int32_t> c(static_cast<std::size_t>(kRows * n));
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(random()) >> 8;
  std::vector<float> y(static_cast<std::size_t>(kRows * n));
  loops.dequantize_gemm_output(c.data(), scales.data(), gamma.data(), bias.data(), kRows, n, n, y.data());
  out.push_back(bytes(y));
  y = x;
  loops.add_bias(y.data(), bias.data(), kRows, n, n);
  loops.add(x.data(), y.data(), kRows * n);
  loops.multiply(y.data(), kRows * n, 1.7f);
  loops.scale_row(q.data(), 0.013f, n, y.data());
  loops.add_sinusoids(gamma.data(), (n + 1) / 2, 37.f, y.data());
  out.push_back(bytes(y));
  for (const auto act : {Activation::relu, Activation::gelu_tanh, Activation::swish, Activation::gelu,
                         Activation::gelu_sigmoid, Activation::tanh, Activation::sigmoid}) {
    y = x;
    loops.apply_activation(act, y.data(), kRows * n);
    out.push_back(bytes(y));
  }
  for (const float* b : {beta.data(), static_cast<const float*>(nullptr)}) {
    loops.layer_norm(x.data(), gamma.data(), b, y.data(), kRows, n, 1e-5f);
    out.push_back(bytes(y));
  }
  std::vector<float> shifts(kRows);
  loops.log_softmax_shifts(x.data(), kRows, n, shifts.data());
  out.push_back(bytes(shifts));

  // Attention of one query over n positions, for each kind of query rows: heads of 24
  // dimensions (a block of 16 and a part of 8), of 7, and of 64 and 136, whose weighted sums
  // take several vectors of 8 or 16 lanes at once (64: two heads at once in 16 lanes); three
  // heads, so that one is left after pairs.
  for (const std::int64_t head_dim : {24, 7, 64, 136})
    for (const QueryRows rows : {QueryRows::one, QueryRows::few, QueryRows::many}) {
      constexpr std::int64_t kHeads = 3;
      const std::int64_t depth = kHeads * head_dim;
      const auto query = values(depth);
      const Blocks blocks(values(n * depth), values(n * depth), n, depth);
      std::vector<float> scores(static_cast<std::size_t>(kHeads * (n + B))), attended(static_cast<std::size_t>(depth));
      loops.attend_blocks(rows, query.data(), blocks.key_at.data(), blocks.value_at.data(), n, kHeads, head_dim, 0.35f,
                          scores.data(), attended.data());
      out.push_back(bytes(attended));
    }
  return out;
}

// Every instruction set's loops take the same operations in the same order on every value
// (sums over 8 lanes in one order, fused multiply-adds emulated where the set has none), so
// each gives the bits of the SSE2 loops. With int8 products exact on every kernel, an int8
// model translates to the same bits on every processor; a float32 model's products round as
// the processor's fused multiply-adds let them (products_test.cpp).
TEST(FloatLoops, GiveTheSameBitsOnEveryInstructionSet) {
  for (const std::int64_t n : {1, 3, 4, 7, 8, 9, 12, 13, 16, 17, 33, 100, 515}) {
    const auto expected = loop_outputs(nmt::kernels::float_loops(FloatCode::sse2), n);
    for (const FloatCode code : codes()) {
      const auto got = loop_outputs(nmt::kernels::float_loops(code), n);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i]) << nmt::cpu::name(code) << ", " << n << " values, output " << i;
    }
  }
}

// The outputs of CTranslate2 4.8.1's kernels (its default AVX2 code, with oneDNN 2.6's
// single-precision GEMM in the attention, on a processor with AVX-512) on the inputs of the
// test below, as bits. The attention is of the first of 1, 4 and 16 query rows.
constexpr std::uint32_t kActivations[] = {
    0x80000000, 0xb83eb800, 0xbd3a5e50, 0xbe18d076, 0xbdeac158, 0xb91d3fae, 0x00000000, 0x38d1bfaa, 0x3e741d9f,
    0x3fa4ba78, 0x40259fd7, 0x40a33331, 0x41400000, 0xb5980000, 0xb7a6d000, 0xbd39f7d0, 0xbe190146, 0xbdeac2a7,
    0xb91d3faf, 0x00000000, 0x38d1bfa9, 0x3e741c27, 0x3fa4b2d9, 0x4025a776, 0x40a33332, 0x413ffffe, 0xba3a6508,
    0xbd74d1d2, 0xbe7420a9, 0xbe8ca74c, 0xbe02bb34, 0xb91d4348, 0x00000000, 0x38d1bc76, 0x3e60178c, 0x3f8fc059,
    0x401ae536, 0x40a23607, 0x413fffb2, 0xb5725b69, 0xbb48f2ff, 0xbd83c569, 0xbe162289, 0xbde66eb8, 0xb91d3f0b,
    0x00000000, 0x38d1c03a, 0x3e773160, 0x3fa40f08, 0x40246e73, 0x40a32c1a, 0x41400000, 0xbf7ffffc, 0xbf7fe556,
    0xbf76ca83, 0xbf4ced82, 0xbe9526ed, 0xb99d4952, 0x00000000, 0x3951b717, 0x3eb53e65, 0x3f62a668, 0x3f7d30e7,
    0x3f7ffb22, 0x3f7ffffc, 0x389cf6c3, 0x3c666b20, 0x3df420a9, 0x3e7fbbd0, 0x3ed9e2ac, 0x3efff62c, 0x3f000000,
    0x3f000347, 0x3f1769db, 0x3f4d5bed, 0x3f6e4cf2, 0x3f7e72de, 0x3f7fff98
};
constexpr std::uint32_t kSinusoids[] = {
    0x3f576aa4, 0x3f12a771, 0x3eb925a9, 0x3e6972f1, 0x3e0ee464, 0x3db1f389, 0x3d58fc83, 0x3d030cb5, 0x3ca15f39,
    0x3c449a71, 0x3bef344c, 0x3b902dc2, 0x3f0a5140, 0x3f51d474, 0x3f6ead01, 0x3f794233, 0x3f7d7ecc, 0x3f7f0823,
    0x3f7fa3fa, 0x3f7fde73, 0x3f7ff349, 0x3f7ffb48, 0x3f7ffe41, 0x3f7fff5e, 0xbf761e25, 0xbf4f853e, 0x3bdf4d06,
    0xbf31eaee, 0x3f30a8c0, 0x3f7eec12, 0x3f48b0d3, 0x3f047efe, 0x3ea8480e, 0x3e4f733a, 0x3dfd8143, 0x3d990c2f,
    0xbe8ce236, 0xbf15e775, 0x3f7ffe7a, 0xbf381198, 0xbf3946e4, 0x3dbbbc2a, 0x3f1eee7a, 0x3f5b0b92, 0x3f71c707,
    0x3f7ab10d, 0x3f7e07fe, 0x3f7f48bf, 0xbf7ff000, 0x3f356c14, 0xbf5d533e, 0xbdeb144d, 0xbf6aa128, 0x3f52c5e5,
    0xbe437055, 0xbe3282d2, 0xbebaaab0, 0xbee2920e, 0x3f5078a4, 0x3f77fdb6, 0xbcb503f8, 0x3f349d97, 0xbf00a6bf,
    0x3f7e4ed5, 0xbecccae0, 0x3f114b9b, 0xbf7b4b4b, 0xbf7c1480, 0x3f6e6134, 0xbf6591f5, 0xbf14943d, 0x3e7e21ba
};
constexpr std::uint32_t kLogProbabilities[] = {
    0xc0b70851, 0xc0c1e999, 0xc0cccae0, 0xc0d7ac28, 0xc0e28d70, 0xc0ed6eb8, 0xc0f85000, 0xc10198a4, 0xc1070947,
    0xc10c79eb, 0xbf8ed166, 0xbfba5684, 0xbfe5dba2, 0xc008b061, 0xc01e72f0, 0xc0343580, 0xc0a90405, 0xc0b3e54d,
    0xc0bec695, 0xc0c9a7dc, 0xc0d48924, 0xc0df6a6c, 0xc0ea4bb3, 0xc0f52cfb, 0xc1000721, 0xc10577c5, 0xc10ae869,
    0xc110590d, 0xc115c9b1, 0xbfd94f92, 0xc0026a58, 0xc0182ce8, 0xc02def77, 0xc043b206, 0xc0597496, 0xc06f3725,
    0xc0827cda, 0xc08d5e22, 0xc0983f6a, 0xc0a320b1, 0xc0ae01f9, 0xc0b8e341, 0xc0c3c488, 0xc0cea5d0, 0xc0d98718,
    0xc0e46860, 0xc0ef49a7, 0xc0fa2aee, 0xc102861b, 0xc107f6bf, 0xc10d6763, 0xc112d807, 0xc11848aa, 0xbfed4760,
    0xc00c6640, 0xc02228cf
};
constexpr std::uint32_t kNorms[] = {
    0x3f9a10cd, 0xbe22a612, 0xbe87663b, 0xbeadfedc, 0xbec51cef, 0xbeccc073, 0xbec4e969, 0xbead97cd, 0xbe86cba5,
    0xbf149632, 0xbf4cce60, 0xbf7d4947, 0xbf930374, 0x3ef1745d, 0xbf17e59b, 0xbf295619, 0xbf34a33d, 0xbf39cd06,
    0xbf38d375, 0xbf31b689, 0xbf247642, 0xbf1112a2, 0x3ed51a57, 0x3e83ef80, 0x3dfc2d80, 0x3c4dbe75, 0x3f83d885,
    0x3d0f0f0b, 0xbd4c0bcc, 0xbde6ba94, 0xbe1d4b40, 0xbe30ccd9, 0x3eb1afbc, 0xbedf8fdb, 0xbef93ab4, 0xbf04ee69,
    0xbf08bb1d, 0xbf080375
};
constexpr std::uint32_t kAttentionOneRow[] = {
    0xbf92f7f6, 0xbfbe7d15, 0xbfea0235, 0xc00ac3a9, 0xc0208639, 0xc03648c8, 0xc047a420, 0xc04ce2d5, 0xc01b798b,
    0x40196a65, 0x4046c985, 0x4040aff7, 0x402f1ff0, 0x401b1d60, 0x4005cfed, 0x3fe079f5, 0x3fb52151, 0x3f89b412,
    0x3f3c5de9, 0x3ecaa755, 0x3d6496cc, 0xbe9181a2, 0xbf1fcb0f, 0xbf76d54c, 0xbf7f0e5b, 0xbfab0c4d, 0xbfd6916c,
    0xc0010b45, 0xc016cdd5, 0xc02c9064, 0xc040ffda, 0xc0526aed, 0xc011119e, 0x40234034, 0x4050c848, 0x404ac8d0,
    0x4039443c, 0x4024d17d, 0x400f863e, 0x3ff3e8c7, 0x3fc89158, 0x3f9d24da, 0x3f633f76, 0x3f0c353a, 0x3e54abef,
    0xbe077d05, 0xbef1d2fd, 0xbf4ff3bc
};
constexpr std::uint32_t kAttentionManyRows[] = {
    0xbf92f7f6, 0xbfbe7d14, 0xbfea0233, 0xc00ac3a9, 0xc0208639, 0xc03648c9, 0xc047a420, 0xc04ce2d4, 0xc01b7988,
    0x40196a63, 0x4046c984, 0x4040aff6, 0x402f1fef, 0x401b1d5e, 0x4005cfec, 0x3fe079f5, 0x3fb52151, 0x3f89b412,
    0x3f3c5de8, 0x3ecaa754, 0x3d6496c9, 0xbe9181a1, 0xbf1fcb0e, 0xbf76d54c, 0xbf7f0e5b, 0xbfab0c4d, 0xbfd6916c,
    0xc0010b45, 0xc016cdd5, 0xc02c9063, 0xc040ffda, 0xc0526aed, 0xc011119f, 0x40234036, 0x4050c847, 0x404ac8d0,
    0x4039443c, 0x4024d17d, 0x400f863e, 0x3ff3e8c6, 0x3fc89159, 0x3f9d24da, 0x3f633f76, 0x3f0c3539, 0x3e54abef,
    0xbe077d05, 0xbef1d2fd, 0xbf4ff3bd
};
constexpr std::uint32_t kAttentionFewRows[] = {
    0xbf92f7f6, 0xbfbe7d15, 0xbfea0235, 0xc00ac3a9, 0xc0208639, 0xc03648c8, 0xc047a420, 0xc04ce2d5, 0xc01b798b,
    0x40196a65, 0x4046c985, 0x4040aff7, 0x402f1ff0, 0x401b1d60, 0x4005cfed, 0x3fe079f5, 0x3fb52152, 0x3f89b413,
    0x3f3c5de9, 0x3ecaa755, 0x3d6496cc, 0xbe9181a2, 0xbf1fcb0f, 0xbf76d54c, 0xbf7f0e5c, 0xbfab0c4e, 0xbfd6916d,
    0xc0010b45, 0xc016cdd5, 0xc02c9065, 0xc040ffdb, 0xc0526aee, 0xc011119f, 0x40234034, 0x4050c848, 0x404ac8d1,
    0x4039443d, 0x4024d17e, 0x400f863f, 0x3ff3e8c8, 0x3fc8915b, 0x3f9d24db, 0x3f633f77, 0x3f0c353b, 0x3e54abf3,
    0xbe077d04, 0xbef1d2ff, 0xbf4ff3bc
};

// The tests' inputs: a formula of exact float operations.
float input(int i, int salt) { return static_cast<float>((i * 7919 + salt * 104729) % 2001 - 1000) / 250.f; }

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

template <std::size_t N>
void expect_bits(const std::vector<float>& got, const std::uint32_t (&want)[N], std::size_t first, const char* what) {
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(bits(got[i]), want[first + i]) << what << " " << i << ": " << got[i] << " instead of "
                                             << std::bit_cast<float>(want[first + i]);
}

// Activations, position encodings, log-probabilities, normalizations and attention compute
// the reference's values, bit for bit, on every instruction set: the parity of the
// translations rests on them.
TEST(FloatLoops, ComputeTheReferenceValues) {
  for (const FloatCode code : codes()) {
    SCOPED_TRACE(nmt::cpu::name(code));
    const FloatLoops& loops = nmt::kernels::float_loops(code);

    const std::vector<float> act_in = {-9.5f, -4.25f, -2.f,   -1.1f, -0.3f, -0.0003f, 0.f,
                                       0.0002f, 0.37f, 1.4f, 2.6f,  5.1f,  12.f};
    std::size_t first = 0;
    for (const auto act : {Activation::gelu, Activation::gelu_tanh, Activation::swish, Activation::gelu_sigmoid,
                           Activation::tanh, Activation::sigmoid}) {
      auto y = act_in;
      loops.apply_activation(act, y.data(), static_cast<std::int64_t>(y.size()));
      expect_bits(y, kActivations, first, "activation");
      first += y.size();
    }

    const std::vector<float> timescales = {1.f,   0.61f,  0.37f,   0.23f,  0.14f,   0.087f,
                                           0.053f, 0.032f, 0.0197f, 0.012f, 0.0073f, 0.0044f};
    first = 0;
    for (const float time : {1.f, 17.f, 300.f}) {
      std::vector<float> y(24, 0.f);
      loops.add_sinusoids(timescales.data(), 12, time, y.data());
      expect_bits(y, kSinusoids, first, "sinusoid");
      first += y.size();
    }

    first = 0;
    for (const std::int64_t n : {16, 40}) {
      std::vector<float> x(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) x[i] = input(static_cast<int>(i), static_cast<int>(n));
      float shift;
      loops.log_softmax_shifts(x.data(), 1, n, &shift);
      for (auto& v : x) v += shift;
      expect_bits(x, kLogProbabilities, first, "log-probability");
      first += x.size();
    }

    first = 0;
    for (const std::int64_t n : {13, 6}) {
      std::vector<float> x(static_cast<std::size_t>(n)), gamma(x.size()), beta(x.size()), y(x.size());
      for (int i = 0; i < n; ++i) {
        x[i] = input(i, 3);
        gamma[i] = input(i, 4) / 4.f;
        beta[i] = input(i, 5) / 4.f;
      }
      loops.layer_norm(x.data(), gamma.data(), beta.data(), y.data(), 1, n, 1e-5f);
      expect_bits(y, kNorms, first, "layer norm");
      loops.layer_norm(x.data(), gamma.data(), nullptr, y.data(), 1, n, 1e-6f);
      expect_bits(y, kNorms, first + y.size(), "RMS norm");
      first += 2 * y.size();
    }

    constexpr std::int64_t kHeads = 2, kHeadDim = 24, kDepth = kHeads * kHeadDim, kCount = 13;
    std::vector<float> query(kDepth), keys(kCount * kDepth), vals(keys.size());
    for (int i = 0; i < kDepth; ++i) query[i] = input(i, 6) / 2.f;
    for (int i = 0; i < kCount * kDepth; ++i) {
      keys[i] = input(i, 7) / 2.f;
      vals[i] = input(i, 8);
    }
    const Blocks blocks(keys, vals, kCount, kDepth);
    for (const QueryRows rows : {QueryRows::one, QueryRows::few, QueryRows::many}) {
      std::vector<float> scores(kHeads * 2 * B), out(kDepth);
      loops.attend_blocks(rows, query.data(), blocks.key_at.data(), blocks.value_at.data(), kCount, kHeads, kHeadDim,
                          1.f / std::sqrt(24.f), scores.data(), out.data());
      if (rows == QueryRows::one)
        expect_bits(out, kAttentionOneRow, 0, "attention of one query row");
      else if (rows == QueryRows::few)
        expect_bits(out, kAttentionFewRows, 0, "attention of a few query rows");
      else
        expect_bits(out, kAttentionManyRows, 0, "attention of a sentence's rows");
    }
  }
}

// A beam search scores again only the logits this loop finds above its list's last entry:
// exactly those whose score, (logit + shift) + add in floats, is greater, in order, on
// every instruction set. A tie with the bound stays out (a later candidate does not displace
// an equal one), and so do -infinity (a disabled token) and NaN.
TEST(FloatLoops, ScoresAboveABoundAreTheCandidatesTheSearchKeeps) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-6.f, 3.f);
  const float inf = std::numeric_limits<float>::infinity();
  for (const FloatCode code : codes()) {
    SCOPED_TRACE(nmt::cpu::name(code));
    const FloatLoops& loops = nmt::kernels::float_loops(code);
    for (const std::int64_t n : {1, 7, 8, 9, 31, 256}) {
      std::vector<float> x(static_cast<std::size_t>(n));
      for (auto& v : x) v = uniform(random);
      x[0] = -inf;
      if (n > 5) x[5] = std::numeric_limits<float>::quiet_NaN();
      // Logits whose scores round onto the bound from either side.
      if (n > 7) x[7] = x[n / 2] + 0x1p-22f;
      for (const float add : {0.f, -2.75f}) {
        const float shift = -10.3f;
        const auto score = [&](float logit) { return (logit + shift) + add; };
        for (const float bound : {score(x[static_cast<std::size_t>(n / 2)]), -inf, 1.f}) {
          std::vector<std::int32_t> want;
          for (std::int64_t j = 0; j < n; ++j)
            if (score(x[static_cast<std::size_t>(j)]) > bound) want.push_back(static_cast<std::int32_t>(j));
          std::vector<std::int32_t> got(static_cast<std::size_t>(n));
          got.resize(static_cast<std::size_t>(loops.scores_above(x.data(), n, shift, add, bound, got.data())));
          EXPECT_EQ(got, want) << "n " << n << ", add " << add << ", bound " << bound;
        }
      }
    }
  }
}

// SSE2 has no fused multiply-add: the code emulates it in double precision, rounded to odd.
// Rounding the sum to double first would round twice: 1 + 2^-23 + (2^-24 - 2^-70) lies just
// below the midpoint between 1 + 2^-23 and 1 + 2^-22, where the double lands.
TEST(FloatLoops, Sse2FusedMultiplyAddRoundsOnce) {
  struct Case {
    float a, b, c;
  };
  std::vector<Case> cases = {
      {1 + 0x1p-23f, 0x1p-24f - 0x1p-47f, 1 + 0x1p-23f},
      {-(1 + 0x1p-23f), 0x1p-24f - 0x1p-47f, -(1 + 0x1p-23f)},
      {1 + 0x1p-23f, -(0x1p-24f - 0x1p-47f), 1 + 0x1p-22f},
      {0x1p-100f, 0x1p-40f, 0x1p-149f},  // a subnormal result
      {3.f, 5.f, -15.f},
      {0.f, -1.f, 0.f},  // -0 + 0
      {1e30f, 1e30f, -1e38f},
      {INFINITY, 0.f, 1.f},
      {NAN, 1.f, 1.f},
      {2.f, INFINITY, -INFINITY},
  };
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> mantissa(0, (1u << 23) - 1);
  std::uniform_int_distribution<int> exponent(-30, 30), sign(0, 1);
  const auto number = [&](int e) {
    return std::ldexp(1.f + static_cast<float>(mantissa(random)) * 0x1p-23f, e) * (sign(random) ? -1.f : 1.f);
  };
  for (int i = 0; i < 200000; ++i) {
    const float a = number(exponent(random)), b = number(exponent(random));
    // Addends near the product cancel; far below it, they decide a rounding.
    const float c = i % 2 ? -a * b * (1 + static_cast<float>(i % 5 - 2) * 0x1p-23f) : number(exponent(random) - 30);
    cases.push_back({a, b, c});
  }
  int wrong = 0;
  for (const Case& t : cases) {
    float got[4];
    _mm_storeu_ps(got, nmt::kernels::fma_sse2(_mm_set1_ps(t.a), _mm_set1_ps(t.b), _mm_set1_ps(t.c)));
    const float want = std::fma(t.a, t.b, t.c);
    if (std::isnan(want) ? !std::isnan(got[0]) : bits(got[0]) != bits(want))
      if (wrong++ < 5) ADD_FAILURE() << t.a << " * " << t.b << " + " << t.c << " = " << got[0] << ", not " << want;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
