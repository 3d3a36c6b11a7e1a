// The runtime's product kernel, written once over the vectors of an instruction set and the
// arithmetic of a kind of weights. products.cpp includes this file once per instruction set,
// inside that set's target region (target.hpp) and a namespace of its own, where the
// arithmetic `K` of each kernel of the set is a struct with:
//
//   Vec, Sum                            a vector of 32-bit lanes; the type of a lane (int32 or float)
//   kWiden                              the activations are int8, widened to pairs of int16 first,
//                                       and the weights, stored as pairs of int8, by load_group
//   kOffsets                            the weights are int8 stored plus 128 and read as
//                                       unsigned bytes (vpdpbusd multiplies unsigned by signed
//                                       bytes): 128 times the sum of each activation row comes
//                                       off at the end. The sums wrap modulo 2^32 on the way and
//                                       are exact in the end, as the result fits (the depth is
//                                       bounded).
//   kRows, kPanels                      the largest tile: rows of activations by panels of weights
//   kFewPanels                          the panels of a tile for up to kFewRows rows
//   zero(), add(a, b), set1(x), load(p), store(p, v); sub(a, b) with kOffsets
//   load_group(p, w)                    with kWiden: the group at p as the vectors of its 16 sums
//   madd(sum, w, x)                     sum plus the products of w and the broadcast unit x
//
// The activations reach the tiles as units of 4 bytes (a quad of int8, a pair of int16, a
// float), each row `stride` bytes apart; a unit times a group of a panel adds to 16 sums.

// Rows of activations taken at a time: the weights are read once per block of rows. The
// activations read in place keep only their rows' sums on the stack; widened ones are kept
// there whole.
template <class K>
constexpr std::int64_t kRowBlock = K::kWiden ? 48 : 192;
// Units of widened activations per block of depth: 48 rows of them fill 48 KiB.
constexpr std::int64_t kWideUnits = 256;
// Up to this many rows (the beams of a sentence), the products wait on the weights.
constexpr std::int64_t kFewRows = 8;

template <class K>
constexpr int kVectors = 64 / static_cast<int>(sizeof(typename K::Vec));  // vectors of a group's 16 sums
template <class K>
constexpr int kLanes = static_cast<int>(sizeof(typename K::Vec)) / 4;
// Bytes of a group of a panel: 16 weight rows by the columns that one unit of activations
// meets (pairs of int8 weights for widened activations, else 4 bytes of weights).
template <class K>
constexpr std::int64_t kGroupBytes = (K::kWiden ? 2 : 4) * kPanel;

// The unit of 4 bytes at p in every lane.
template <class K>
typename K::Vec broadcast(const std::byte* p) {
  typename K::Sum unit;
  std::memcpy(&unit, p, sizeof unit);
  return K::set1(unit);
}

// The group at p as the vectors of its 16 sums.
template <class K>
void load_group(const std::byte* p, typename K::Vec (&w)[kVectors<K>]) {
  if constexpr (K::kWiden) {
    K::load_group(p, w);
  } else {
    for (int v = 0; v < kVectors<K>; ++v) w[v] = K::load(p + v * static_cast<int>(sizeof(typename K::Vec)));
  }
}

// A block of the depth: units [first, first + units) of the activation rows.
template <class K>
struct Block {
  const std::byte* x;  // unit `first` of the block's first row
  std::int64_t stride, first, units;
  const typename K::Sum* offsets;  // per row, subtracted from the sums; nullptr: none
  bool accumulate;                 // the sums add to c instead of replacing it
};

// c[r][j] (+)= the products of activation rows [0, R) of `b` and columns [0, cols) of the
// P panels at `panels` (each `panel_stride` bytes long), over the units of `b`.
template <class K, int R, int P>
void tile(const Block<K>& b, const std::byte* panels, std::int64_t panel_stride, typename K::Sum* c, std::int64_t ldc,
          std::int64_t cols) {
  using Vec = typename K::Vec;
  constexpr int V = kVectors<K>, L = kLanes<K>;
  Vec sums[R][P * V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (int v = 0; v < P * V; ++v) sums[r][v] = K::zero();
  const std::byte* group = panels + b.first * kGroupBytes<K>;
  for (std::int64_t u = 0; u < b.units; ++u, group += kGroupBytes<K>) {
    Vec w[P][V];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) load_group<K>(group + p * panel_stride, w[p]);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const Vec x = broadcast<K>(b.x + r * b.stride + 4 * u);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) sums[r][p * V + v] = K::madd(sums[r][p * V + v], w[p][v], x);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    typename K::Sum* row = c + r * ldc;
#pragma GCC unroll 16
    for (int v = 0; v < P * V; ++v) {
      const std::int64_t lanes = std::min<std::int64_t>(L, cols - v * L);
      if (lanes <= 0) break;
      Vec s = sums[r][v];
      if constexpr (K::kOffsets)
        if (b.offsets) s = K::sub(s, K::set1(b.offsets[r]));
      if (lanes == L) {
        if (b.accumulate) s = K::add(s, K::load(row + v * L));
        K::store(row + v * L, s);
      } else {
        alignas(64) typename K::Sum part[L];
        K::store(part, s);
        for (std::int64_t l = 0; l < lanes; ++l) row[v * L + l] = b.accumulate ? row[v * L + l] + part[l] : part[l];
      }
    }
  }
}

template <class K>
using Tile = void (*)(const Block<K>&, const std::byte*, std::int64_t, typename K::Sum*, std::int64_t, std::int64_t);

template <class K, int R, std::size_t... P>
constexpr std::array<Tile<K>, sizeof...(P)> tile_row(std::index_sequence<P...>) {
  return {&tile<K, R, static_cast<int>(P) + 1>...};
}
template <class K, std::size_t... R>
constexpr auto tile_table(std::index_sequence<R...>) {
  return std::array{tile_row<K, static_cast<int>(R) + 1>(std::make_index_sequence<K::kPanels>())...};
}
// kTiles<K>[r - 1][p - 1]: the tile of r rows by p panels.
template <class K>
constexpr auto kTiles = tile_table<K>(std::make_index_sequence<K::kRows>());

// Every tile of `rows` activation rows of `b` over the weight rows [first, first + count)
// of the panels at `weights`, each `panel_stride` bytes long.
template <class K>
void tiles(const Block<K>& b, std::int64_t rows, const std::byte* weights, std::int64_t panel_stride,
           std::int64_t first, std::int64_t count, typename K::Sum* c, std::int64_t ldc) {
  const std::int64_t width = (rows <= kFewRows ? K::kFewPanels : K::kPanels) * kPanel;
  for (std::int64_t j = 0; j < count; j += width) {
    const std::int64_t cols = std::min(width, count - j);
    const std::int64_t panels = (cols + kPanel - 1) / kPanel;
    const std::byte* at = weights + (first + j) / kPanel * panel_stride;
    for (std::int64_t i = 0; i < rows; i += K::kRows) {
      Block<K> strip = b;
      strip.x += i * b.stride;
      if (b.offsets) strip.offsets += i;
      kTiles<K>[std::min<std::int64_t>(K::kRows, rows - i) - 1][panels - 1](strip, at, panel_stride, c + i * ldc + j,
                                                                            ldc, cols);
    }
  }
}

// The sum of a row of k int8 activations, by quads of them.
template <class K>
std::int32_t row_sum(const std::int8_t* a, std::int64_t k) {
  using Vec = typename K::Vec;
  constexpr std::int64_t kBytes = sizeof(Vec);
  const Vec ones = K::set1(0x01010101);
  Vec sum = K::zero();
  std::int64_t t = 0;
  for (; t + kBytes <= k; t += kBytes) sum = K::madd(sum, ones, K::load(a + t));
  alignas(64) std::int32_t lanes[kLanes<K>];
  K::store(lanes, sum);
  std::int32_t total = 0;
  for (const auto lane : lanes) total += lane;
  for (; t < k; ++t) total += a[t];
  return total;
}

// c[i][j] = sum_t a[i][t] w[first + j][t] for i < m, j < count: a is [m x depth] row-major,
// the weights are panels at `weights`, rows of c are ldc apart.
template <class K, class A>
void product(const std::byte* weights, std::int64_t depth, std::int64_t first, std::int64_t count, std::int64_t m,
             const A* a, typename K::Sum* c, std::int64_t ldc) {
  static_assert(!(K::kWiden && K::kOffsets), "widened activations are multiplied as they are");
  constexpr std::int64_t kRowsAtOnce = kRowBlock<K>;
  const std::int64_t row_bytes = depth * static_cast<std::int64_t>(sizeof(A));
  const std::int64_t units = K::kWiden ? (depth + 1) / 2 : (row_bytes + 3) / 4;
  const std::int64_t panel_stride = units * kGroupBytes<K>;
  for (std::int64_t r0 = 0; r0 < m; r0 += kRowsAtOnce) {
    const std::int64_t rows = std::min(kRowsAtOnce, m - r0);
    const auto* x = reinterpret_cast<const std::byte*>(a + r0 * depth);
    typename K::Sum* out = c + r0 * ldc;
    if constexpr (K::kWiden) {
      // Blocks of the depth widened to 16 bits, in pairs zero-padded at the end.
      alignas(64) std::int16_t wide[kRowsAtOnce * 2 * kWideUnits];
      for (std::int64_t u0 = 0; u0 < units; u0 += kWideUnits) {
        const std::int64_t block = std::min(kWideUnits, units - u0), values = std::min(2 * block, depth - 2 * u0);
        for (std::int64_t i = 0; i < rows; ++i) {
          const A* from = a + (r0 + i) * depth + 2 * u0;
          std::int16_t* to = wide + i * 2 * block;
#pragma omp simd
          for (std::int64_t t = 0; t < values; ++t) to[t] = from[t];
          if (values < 2 * block) to[values] = 0;
        }
        tiles<K>({reinterpret_cast<const std::byte*>(wide), 4 * block, u0, block, nullptr, u0 > 0}, rows, weights,
                 panel_stride, first, count, out, ldc);
      }
    } else {
      // The whole units of each row in place, then the last unit of a depth that 4 bytes do
      // not divide, from a copy padded with zeros.
      typename K::Sum offsets[kRowsAtOnce];
      if constexpr (K::kOffsets)
        for (std::int64_t i = 0; i < rows; ++i)
          offsets[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row_sum<K>(a + (r0 + i) * depth, depth)) << 7);
      const std::int64_t whole = row_bytes / 4;
      tiles<K>({x, row_bytes, 0, whole, K::kOffsets ? offsets : nullptr, false}, rows, weights, panel_stride, first, count,
               out, ldc);
      if (whole < units) {
        std::byte tail[kRowsAtOnce][4] = {};
        for (std::int64_t i = 0; i < rows; ++i)
          std::memcpy(tail[i], x + i * row_bytes + whole * 4, static_cast<std::size_t>(row_bytes - whole * 4));
        tiles<K>({tail[0], 4, whole, 1, nullptr, true}, rows, weights, panel_stride, first, count, out, ldc);
      }
    }
  }
}
