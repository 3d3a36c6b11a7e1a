// The runtime's int8 product kernel, written once over the vectors of an instruction set.
// int8_products.cpp includes this file once per instruction set, inside that set's target
// region (target.hpp) and a namespace of its own, after defining there `struct Isa`:
//
//   using Vec;                          a vector of 32-bit lanes
//   kUnit                               columns of the weights kept together in a panel: 4
//                                       (quads of int8, multiplied by vpdpbusd) or 2 (pairs of
//                                       int16, multiplied by pmaddwd)
//   kRows, kPanels                      the largest tile: rows of activations by panels of weights
//   zero(), set1(i), add(a, b), sub(a, b), load(int32*), store(int32*, v)
//   broadcast(p)                        the 4 bytes at p in every lane
//   load_group(p, w)                    a group of a panel (16 rows by kUnit columns, 16 x kUnit
//                                       bytes at p) as the kVectors vectors of its 16 sums
//   madd(sum, w, x)                     sum plus the products of the group's vector w and the
//                                       broadcast unit x, added in pairs or quads into each lane
//   kQuads: the weights are stored plus 128 and read as unsigned bytes (vpdpbusd multiplies
//   unsigned by signed bytes); the activations are read as they are, and 128 times the sum of
//   each activation row comes off at the end. The sums wrap modulo 2^32 on the way and are
//   exact in the end, as the result fits (the depth is bounded).
//   Otherwise the activations are widened to 16 bits first, a pair of them a unit.
//
// The activations reach the tiles as units of 4 bytes (a quad of int8 or a pair of int16),
// each row `stride` bytes apart; a unit times a group of a panel gives 16 sums.

using Vec = Isa::Vec;
constexpr int kVectors = 64 / static_cast<int>(sizeof(Vec));  // vectors of a group's 16 sums
constexpr int kLanes = static_cast<int>(sizeof(Vec)) / 4;
constexpr std::int64_t kGroupBytes = kInt8Panel * Isa::kUnit;
// Rows of activations taken at a time: the weights are read once per block of rows. The
// VNNI kernels read the activations in place and keep their rows' sums on the stack; the
// widening kernels keep them widened there.
constexpr std::int64_t kRowBlock = Isa::kUnit == 4 ? 192 : 48;
// Up to this many rows (the beams of a sentence), the products wait on the weights, which
// are read fastest one panel after the other: their tiles are one panel wide.
constexpr std::int64_t kFewRows = 8;
// Units of widened activations per block of depth: 48 rows of them fill 48 KiB.
constexpr std::int64_t kWideUnits = 256;

// A block of the depth: units [first, first + units) of the activation rows.
struct Block {
  const std::byte* x;  // unit `first` of the block's first row
  std::int64_t stride, first, units;
  const std::int32_t* offsets;  // per row, subtracted from the sums; nullptr: none
  bool accumulate;              // the sums add to c instead of replacing it
};

// c[r][j] (+)= the products of activation rows [0, R) of `b` and columns [0, cols) of the
// P panels at `panels` (each `panel_stride` bytes long), over the units of `b`.
template <int R, int P>
void tile(const Block& b, const std::int8_t* panels, std::int64_t panel_stride, std::int32_t* c, std::int64_t ldc,
          std::int64_t cols) {
  Vec sums[R][P * kVectors];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < P * kVectors; ++v) sums[r][v] = Isa::zero();
  const std::int8_t* group = panels + b.first * kGroupBytes;
  for (std::int64_t u = 0; u < b.units; ++u, group += kGroupBytes) {
    Vec w[P][kVectors];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) Isa::load_group(group + p * panel_stride, w[p]);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const Vec x = Isa::broadcast(b.x + r * b.stride + 4 * u);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < kVectors; ++v) sums[r][p * kVectors + v] = Isa::madd(sums[r][p * kVectors + v], w[p][v], x);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    std::int32_t* row = c + r * ldc;
#pragma GCC unroll 16
    for (int v = 0; v < P * kVectors; ++v) {
      const std::int64_t lanes = std::min<std::int64_t>(kLanes, cols - v * kLanes);
      if (lanes <= 0) break;
      Vec s = sums[r][v];
      if (b.offsets) s = Isa::sub(s, Isa::set1(b.offsets[r]));
      if (lanes == kLanes) {
        if (b.accumulate) s = Isa::add(s, Isa::load(row + v * kLanes));
        Isa::store(row + v * kLanes, s);
      } else {
        alignas(64) std::int32_t part[kLanes];
        Isa::store(part, s);
        for (std::int64_t l = 0; l < lanes; ++l) row[v * kLanes + l] = b.accumulate ? row[v * kLanes + l] + part[l] : part[l];
      }
    }
  }
}

using Tile = void (*)(const Block&, const std::int8_t*, std::int64_t, std::int32_t*, std::int64_t, std::int64_t);

template <int R, std::size_t... P>
constexpr std::array<Tile, sizeof...(P)> tile_row(std::index_sequence<P...>) {
  return {&tile<R, static_cast<int>(P) + 1>...};
}
template <std::size_t... R>
constexpr auto tile_table(std::index_sequence<R...>) {
  return std::array{tile_row<static_cast<int>(R) + 1>(std::make_index_sequence<Isa::kPanels>())...};
}
// kTiles[r - 1][p - 1]: the tile of r rows by p panels.
constexpr auto kTiles = tile_table(std::make_index_sequence<Isa::kRows>());

// Every tile of `rows` activation rows of `b` over the weight rows [first, first + count).
void tiles(const Block& b, std::int64_t rows, const Int8Weights& w, std::int64_t first, std::int64_t count,
           std::int32_t* c, std::int64_t ldc) {
  const std::int64_t panel_stride = (w.cols + Isa::kUnit - 1) / Isa::kUnit * kGroupBytes;
  const std::int64_t width = (rows <= kFewRows ? 1 : Isa::kPanels) * kInt8Panel;
  for (std::int64_t j = 0; j < count; j += width) {
    const std::int64_t cols = std::min(width, count - j);
    const std::int64_t panels = (cols + kInt8Panel - 1) / kInt8Panel;
    const std::int8_t* at = w.data + (first + j) / kInt8Panel * panel_stride;
    for (std::int64_t i = 0; i < rows; i += Isa::kRows) {
      Block strip = b;
      strip.x += i * b.stride;
      if (b.offsets) strip.offsets += i;
      kTiles[std::min<std::int64_t>(Isa::kRows, rows - i) - 1][panels - 1](strip, at, panel_stride, c + i * ldc + j, ldc,
                                                                          cols);
    }
  }
}

// The sum of a row of k activations, by quads of them (kUnit 4 only).
[[maybe_unused]] std::int32_t row_sum(const std::int8_t* a, std::int64_t k) {
  constexpr std::int64_t kBytes = sizeof(Vec);
  const Vec ones = Isa::set1(0x01010101);
  Vec sum = Isa::zero();
  std::int64_t t = 0;
  for (; t + kBytes <= k; t += kBytes) sum = Isa::madd(sum, ones, Isa::load(a + t));
  alignas(64) std::int32_t lanes[kLanes];
  Isa::store(lanes, sum);
  std::int32_t total = 0;
  for (const auto lane : lanes) total += lane;
  for (; t < k; ++t) total += a[t];
  return total;
}

void product(const Int8Weights& w, std::int64_t first, std::int64_t count, std::int64_t m, const std::int8_t* a,
             std::int32_t* c, std::int64_t ldc) {
  const std::int64_t k = w.cols;
  for (std::int64_t r0 = 0; r0 < m; r0 += kRowBlock) {
    const std::int64_t rows = std::min(kRowBlock, m - r0);
    const std::int8_t* x = a + r0 * k;
    std::int32_t* out = c + r0 * ldc;
    if constexpr (Isa::kUnit == 4) {
      // The whole quads of each row in place, then the last quad of a depth that 4 does
      // not divide, from a copy padded with zeros.
      std::int32_t offsets[kRowBlock];
      for (std::int64_t i = 0; i < rows; ++i)
        offsets[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row_sum(x + i * k, k)) << 7);
      const std::int64_t whole = k / 4;
      tiles({reinterpret_cast<const std::byte*>(x), k, 0, whole, offsets, false}, rows, w, first, count, out, ldc);
      if (whole * 4 < k) {
        std::int8_t tail[kRowBlock][4] = {};
        for (std::int64_t i = 0; i < rows; ++i)
          std::memcpy(tail[i], x + i * k + whole * 4, static_cast<std::size_t>(k - whole * 4));
        tiles({reinterpret_cast<const std::byte*>(tail), 4, whole, 1, nullptr, true}, rows, w, first, count, out, ldc);
      }
    } else {
      // Blocks of the depth widened to 16 bits, in pairs zero-padded at the end.
      alignas(64) std::int16_t wide[kRowBlock * 2 * kWideUnits];
      const std::int64_t units = (k + 1) / 2;
      for (std::int64_t u0 = 0; u0 < units; u0 += kWideUnits) {
        const std::int64_t block = std::min(kWideUnits, units - u0), depth = std::min(2 * block, k - 2 * u0);
        for (std::int64_t i = 0; i < rows; ++i) {
          const std::int8_t* from = x + i * k + 2 * u0;
          std::int16_t* to = wide + i * 2 * block;
          for (std::int64_t t = 0; t < depth; ++t) to[t] = from[t];
          if (depth < 2 * block) to[depth] = 0;
        }
        tiles({reinterpret_cast<const std::byte*>(wide), 4 * block, u0, block, nullptr, u0 > 0}, rows, w, first, count,
              out, ldc);
      }
    }
  }
}
