// Scoring of one alignment: nearest compatible partners, minutiae missing
// inside the common area, ridge-flow agreement of unpaired minutiae,
// singular points, and the size and coherence of the supported area.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include <immintrin.h>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/matcher_area.h"
#include "vector_io.h"

namespace fpalgo {
namespace {

constexpr int kBorderMargin = 12;
constexpr int kBoxReach = 35;
// Grid cells count votes from a neutral 0, so that clearing is a plain fill
// of zero bytes; a cell is ahead from kAhead on, up to kAheadTop.
constexpr std::int32_t kAhead = 1;
constexpr std::int32_t kAheadTop = 256;

// Puts `v` into sorted[0 .. count - 1], after the entries it does not come
// before: lists that arrive nearly in order are sorted at little cost.
template <typename T, typename Before>
void InsertSorted(T* sorted, int count, const T& v, Before before) {
  int at = count;
  for (; at > 0 && before(v, sorted[at - 1]); --at) sorted[at] = sorted[at - 1];
  sorted[at] = v;
}

// ---- Convex hull --------------------------------------------------------------

struct Pt {
  std::int64_t x, y;
};

struct Hull {
  int n = 0;
  Pt p[kMatcherMaxMinutiae + 1];
  // Edge i, from p[i] to the next vertex, as the cross product of the edge
  // and a point q: ex qy - ey qx - c. Wrapping arithmetic, so that it agrees
  // with Cross wherever that does not overflow.
  // Edges of nothing (all 0) follow up to a whole vector of four.
  std::uint64_t ex[kMatcherMaxMinutiae + 3], ey[kMatcherMaxMinutiae + 3], c[kMatcherMaxMinutiae + 3];
  bool edges32;  // every ex and ey fits 32 bits
};

void SetEdges(Hull& hull) {
  hull.edges32 = true;
  for (int i = 0; i < hull.n; ++i) {
    const Pt& a = hull.p[i];
    const Pt& b = hull.p[i + 1 < hull.n ? i + 1 : 0];
    hull.ex[i] = static_cast<std::uint64_t>(b.x) - static_cast<std::uint64_t>(a.x);
    hull.ey[i] = static_cast<std::uint64_t>(b.y) - static_cast<std::uint64_t>(a.y);
    hull.c[i] = hull.ex[i] * static_cast<std::uint64_t>(a.y) - hull.ey[i] * static_cast<std::uint64_t>(a.x);
    for (const std::uint64_t e : {hull.ex[i], hull.ey[i]}) {
      const auto v = static_cast<std::int64_t>(e);
      hull.edges32 &= v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    }
  }
  for (int i = hull.n; i < (hull.n + 3) / 4 * 4; ++i) hull.ex[i] = hull.ey[i] = hull.c[i] = 0;
}

std::int64_t Cross(const Pt& o, const Pt& a, const Pt& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Counter-clockwise hull (monotone chain over the points by row, then
// column); fewer than 3 vertices when the points lie on one line. Templates
// hold their minutiae by row and the query list runs by row, so the points
// come nearly in order and an insertion sort costs little. Each chain runs
// only over the points on its side of the line from the first point to the
// last: no other point can be a vertex of it.
void BuildHull(const int (*points)[2], int count, Hull& hull) {
  count = std::min(count, kMatcherMaxMinutiae);
  Pt sorted[kMatcherMaxMinutiae];
  for (int k = 0; k < count; ++k) {
    InsertSorted(sorted, k, Pt{points[k][0], points[k][1]},
                 [](const Pt& a, const Pt& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  }
  if (count < 3) {
    hull.n = 0;
    return;
  }
  const Pt& first = sorted[0];
  const Pt& last = sorted[count - 1];
  // Which side a point lies on is hard to foresee: appends by selects.
  Pt right[kMatcherMaxMinutiae], left[kMatcherMaxMinutiae];
  int nr = 0, nl = 0;
  for (int i = 1; i + 1 < count; ++i) {
    const std::int64_t side = Cross(first, last, sorted[i]);
    right[nr] = sorted[i];
    left[nl] = sorted[i];
    nr += side < 0;
    nl += side > 0;
  }
  Pt h[kMatcherMaxMinutiae + 2];
  int k = 0;
  h[k++] = first;
  for (int i = 0; i < nr; ++i) {
    while (k >= 2 && Cross(h[k - 2], h[k - 1], right[i]) <= 0) --k;
    h[k++] = right[i];
  }
  while (k >= 2 && Cross(h[k - 2], h[k - 1], last) <= 0) --k;
  h[k++] = last;
  const int lower = k + 1;
  for (int i = nl - 1; i >= 0; --i) {
    while (k >= lower && Cross(h[k - 2], h[k - 1], left[i]) <= 0) --k;
    h[k++] = left[i];
  }
  while (k >= lower && Cross(h[k - 2], h[k - 1], first) <= 0) --k;
  h[k++] = first;
  hull.n = std::min(k - 1, kMatcherMaxMinutiae);
  for (int i = 0; i < hull.n; ++i) hull.p[i] = h[i];
  SetEdges(hull);
}

// On the left of or on every edge.
bool HullContains(const Hull& hull, int x, int y) {
  if (hull.n < 3) return false;
  const auto qx = static_cast<std::uint64_t>(std::int64_t{x}), qy = static_cast<std::uint64_t>(std::int64_t{y});
  for (int i = 0; i < hull.n; ++i) {
    if (static_cast<std::int64_t>(hull.ex[i] * qy - hull.ey[i] * qx - hull.c[i]) < 0) return false;
  }
  return true;
}

// The same four edges at a time where the processor has the wider
// registers: with ex and ey within 32 bits the products are those of 32-bit
// factors, and the wrapping sums agree as before.
[[gnu::target("avx2")]] bool HullContainsWide(const Hull& hull, int x, int y) {
  if (hull.n < 3) return false;
  if (!hull.edges32) return HullContains(hull, x, y);
  const __m256i qx = _mm256_set1_epi64x(x), qy = _mm256_set1_epi64x(y);
  for (int i = 0; i < hull.n; i += 4) {
    const __m256i ex = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hull.ex + i));
    const __m256i ey = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hull.ey + i));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hull.c + i));
    const __m256i v = _mm256_sub_epi64(_mm256_sub_epi64(_mm256_mul_epi32(ex, qy), _mm256_mul_epi32(ey, qx)), c);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(v)) != 0) return false;
  }
  return true;
}

// ---- Stamps ---------------------------------------------------------------------

// Rows padded with zeros to whole vectors of eight cells: a stamp row is
// then vector adds only, the padding adding nothing to the cells it reaches.
struct Kernels {
  std::int16_t a[13][16];
  std::int16_t b[13][16];
  std::int16_t c[11][16];
};

const Kernels& Stamps() {
  static const Kernels k = [] {
    static constexpr std::int32_t kC[6][6] = {{256, 192, 128, 32, 8, 2}, {192, 165, 92, 26, 7, 2},
                                              {128, 92, 41, 12, 4, 1},   {32, 26, 12, 6, 2, 0},
                                              {8, 7, 4, 2, 0, 0},        {2, 2, 0, 0, 0, 0}};
    Kernels out{};
    for (int dy = -6; dy <= 6; ++dy) {
      for (int dx = -6; dx <= 6; ++dx) {
        const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
        if (d > 6.5) continue;
        out.a[dy + 6][dx + 6] = static_cast<std::int16_t>(std::lround(84 - 12 * d));
        out.b[dy + 6][dx + 6] = static_cast<std::int16_t>(std::lround(112 - 16 * d));
      }
    }
    for (int dy = -5; dy <= 5; ++dy) {
      for (int dx = -5; dx <= 5; ++dx) {
        out.c[dy + 5][dx + 5] = static_cast<std::int16_t>(kC[std::abs(dy)][std::abs(dx)]);
      }
    }
    return out;
  }();
  return k;
}

bool Stampable(int x, int y) { return x >= 0 && x < 512 && y >= 0 && y < 512; }

// Cells of a grid that the scoring reads.
struct Window {
  int x0, x1, y0, y1;
};

// One kernel row of sixteen cells added or taken away. Every grid takes
// its additions before its subtractions, so saturation leaves a cell's sign
// as it is: it only ever stops a coarse cell falling further below neutral.
// Cells beside the window are never cleared and may hold anything; nothing
// reads them. Eight cells at a time on any processor...
struct NarrowRows {
  template <bool Add>
  [[gnu::always_inline]] static void Stamp(std::int16_t* row, const std::int16_t* kernel) {
    for (int d = 0; d < 16; d += 8) {
      const __m128i r = Load(row + d);
      const __m128i k = Load(kernel + d);
      Store(row + d, Add ? _mm_adds_epi16(r, k) : _mm_subs_epi16(r, k));
    }
  }
};

// ... or the whole row at once where the processor has the wider registers.
struct WideRows {
  template <bool Add>
  [[gnu::target("avx2")]] static void Stamp(std::int16_t* row, const std::int16_t* kernel) {
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kernel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), Add ? _mm256_adds_epi16(r, k) : _mm256_subs_epi16(r, k));
  }
};

// A stamp is added whole, without a test: its cells outside the window
// take values that nothing reads, as every read lies in the window of its
// call, cleared by that call. The padding of a stamp's last row reaches at
// most into the grid's next row; the coarse grid keeps room after its last.
template <typename Rows, bool Add, int N>
void Stamp(std::int16_t* grid, int side, int cx, int cy, const std::int16_t (&k)[N][16]) {
  constexpr int r = N / 2;
  std::int16_t* at = grid + (cy - r) * side + cx - r;
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) Rows::template Stamp<Add>(at + i * side, k[i]);
}

// The last cell a stamp of a point in 0..511 reaches, inside the grid.
constexpr int LastStampCell(int cellShift, int margin, int side, int radius) {
  const int last = (511 >> cellShift) + margin;
  return (last + radius) * side + last - radius + 15;
}
static_assert(LastStampCell(3, kFineMargin, kFineSide, 6) < sizeof(ScoreArea::support) / 2);
static_assert(LastStampCell(4, kCoarseMargin, kCoarseSide, 5) < sizeof(ScoreArea::coarse) / 2);

template <typename Rows, bool Add>
void StampFine(std::int16_t* grid, int x, int y, const std::int16_t (&k)[13][16]) {
  Stamp<Rows, Add>(grid, kFineSide, (x >> 3) + kFineMargin, (y >> 3) + kFineMargin, k);
}

template <typename Rows, bool Add>
void StampCoarse(std::int16_t* grid, int x, int y, const std::int16_t (&k)[11][16]) {
  Stamp<Rows, Add>(grid, kCoarseSide, (x >> 4) + kCoarseMargin, (y >> 4) + kCoarseMargin, k);
}

// The window's cells, the only ones the scoring reads.
template <typename T>
void ClearWindow(T* grid, int side, const Window& w) {
  const auto length = sizeof(T) * static_cast<std::size_t>(w.x1 - w.x0 + 1);
  for (int y = w.y0; y <= w.y1; ++y) std::memset(grid + y * side + w.x0, 0, length);
}

int FloorHalf(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Replaces a profile by its lower envelope. value[0] is the anchor; has[k]
// tells whether position k is a point; the last position always is.
void LowerEnvelope(int* value, const bool* has, int length) {
  const auto& rec = Tables().reciprocal;
  int stack[kFineSide + 1];
  int top = 0;
  stack[top++] = 0;
  for (int k = 1; k < length; ++k) {
    if (!has[k]) continue;
    while (top >= 2) {
      const int t = stack[top - 1], u = stack[top - 2];
      // slope(T->P) <= slope(U->T) removes T
      const std::int64_t lhs = std::int64_t{value[k] - value[t]} * (t - u);
      const std::int64_t rhs = std::int64_t{value[t] - value[u]} * (k - t);
      if (lhs <= rhs) {
        --top;
      } else {
        break;
      }
    }
    stack[top++] = k;
  }
  for (int v = 0; v + 1 < top; ++v) {
    const int a = stack[v], b = stack[v + 1];
    if (b - a < 2) continue;
    const int p = value[a], q = value[b];
    // Floor of / 65536 and ceiling of / 256 as arithmetic shifts; the k-th step
    // at k x s, summed as it goes.
    const std::int64_t s = (std::int64_t{q - p} * rec[static_cast<std::size_t>(b - a)]) >> 16;
    std::int64_t ks = 0;
    for (int k = 1; k < b - a; ++k) {
      ks += s;
      value[a + k] = static_cast<int>(p + ((ks + 255) >> 8));
    }
  }
}

// Marked cells of a row (open, ahead, below neutral) as bits: bit k of word
// k / 64 for cell x0 + k.
using RowBits = std::uint64_t[2];

// Bits of cells x0 .. x1 (at most 128), sixteen at a time. `sixteen(x)`
// answers the bits of cells x .. x + 15 in its low half, and may answer a
// second set in its high half, gathered into `second`. Bits past x1 come
// from cells beside the window, whose values nothing reads, and are
// dropped. The cells read lie inside the grid: x1 + 15 stays in the next
// row, and the window's rows end before the grid's last one.
template <typename Sixteen>
void GatherBits(int x0, int x1, RowBits& words, Sixteen sixteen, RowBits* second = nullptr) {
  const int n = x1 - x0 + 1;
  std::uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  int k = 0;
  for (; k < std::min(n, 64); k += 16) {
    const std::uint64_t bits = sixteen(x0 + k);
    a0 |= (bits & 0xFFFF) << k;
    b0 |= (bits >> 16) << k;
  }
  for (; k < n; k += 16) {
    const std::uint64_t bits = sixteen(x0 + k);
    a1 |= (bits & 0xFFFF) << (k - 64);
    b1 |= (bits >> 16) << (k - 64);
  }
  const std::uint64_t keep0 = n < 64 ? (std::uint64_t{1} << n) - 1 : ~std::uint64_t{0};
  const std::uint64_t keep1 = n < 64 ? 0 : n < 128 ? (std::uint64_t{1} << (n - 64)) - 1 : ~std::uint64_t{0};
  words[0] = a0 & keep0;
  words[1] = a1 & keep1;
  if (second != nullptr) {
    (*second)[0] = b0 & keep0;
    (*second)[1] = b1 & keep1;
  }
}

// A bit for each of sixteen 16-bit lanes that are all ones or zero.
std::uint32_t LaneBits(__m128i low, __m128i high) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

// Finds in each row of the window the first and the last cell ahead;
// answers the number of cells below neutral.
int SettleRows(const std::int16_t* support, const Window& w, int* left, int* right, bool* has) {
  const __m128i zero = _mm_setzero_si128();
  int below = 0;
  for (int y = w.y0; y <= w.y1; ++y) {
    const std::int16_t* s = support + y * kFineSide;
    RowBits ahead, under;  // bit k: cell w.x0 + k
    GatherBits(
        w.x0, w.x1, ahead,
        [&](int x) {
          const __m128i v0 = Load(s + x), v1 = Load(s + x + 8);
          return LaneBits(_mm_cmpgt_epi16(v0, zero), _mm_cmpgt_epi16(v1, zero)) |
                 LaneBits(_mm_cmplt_epi16(v0, zero), _mm_cmplt_epi16(v1, zero)) << 16;
        },
        &under);
    below += std::popcount(under[0]) + std::popcount(under[1]);
    has[y] = (ahead[0] | ahead[1]) != 0;
    left[y] = w.x0 + (ahead[0] != 0 ? std::countr_zero(ahead[0]) : 64 + std::countr_zero(ahead[1]));
    right[y] = w.x0 + (ahead[1] != 0 ? 127 - std::countl_zero(ahead[1]) : 63 - std::countl_zero(ahead[0]));
  }
  return below;
}

// A bit for each of 32 16-bit lanes that are all ones or zero, in lane order.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t LaneBits32(__m256i low, __m256i high) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xD8);
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(packed))};
}

// The same thirty-two cells at a time where the processor has the wider
// registers. The reads reach at most x1 + 31, in the next row.
[[gnu::target("avx2")]] int SettleRowsWide(const std::int16_t* support, const Window& w, int* left, int* right,
                                           bool* has) {
  const __m256i zero = _mm256_setzero_si256();
  const int n = w.x1 - w.x0 + 1;  // at most 128
  const std::uint64_t keep0 = n < 64 ? (std::uint64_t{1} << n) - 1 : ~std::uint64_t{0};
  const std::uint64_t keep1 = n < 64 ? 0 : n < 128 ? (std::uint64_t{1} << (n - 64)) - 1 : ~std::uint64_t{0};
  int below = 0;
  for (int y = w.y0; y <= w.y1; ++y) {
    const std::int16_t* s = support + y * kFineSide + w.x0;
    RowBits ahead = {0, 0}, under = {0, 0};  // bit k: cell w.x0 + k
    for (int k = 0; k < n; k += 32) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k + 16));
      ahead[k >> 6] |= LaneBits32(_mm256_cmpgt_epi16(v0, zero), _mm256_cmpgt_epi16(v1, zero)) << (k & 63);
      under[k >> 6] |= LaneBits32(_mm256_cmpgt_epi16(zero, v0), _mm256_cmpgt_epi16(zero, v1)) << (k & 63);
    }
    ahead[0] &= keep0;
    ahead[1] &= keep1;
    below += std::popcount(under[0] & keep0) + std::popcount(under[1] & keep1);
    has[y] = (ahead[0] | ahead[1]) != 0;
    left[y] = w.x0 + (ahead[0] != 0 ? std::countr_zero(ahead[0]) : 64 + std::countr_zero(ahead[1]));
    right[y] = w.x0 + (ahead[1] != 0 ? 127 - std::countl_zero(ahead[1]) : 63 - std::countl_zero(ahead[0]));
  }
  return below;
}

// Marks the cells of rows rf .. rl, columns cx0 .. cx1, that are open for
// labelling: ahead once the cells between the row's edges gain a vote (up
// to kAheadTop) and the cells under a coarse cell below neutral lose one.
// With t the cell less that loss, this is t >= 0 between the edges and
// 1 <= t <= kAheadTop elsewhere. Sixteen cells at a time; OddStart is cx0's
// parity, which decides how the fine cells lie under the coarse ones.
template <bool OddStart>
void MarkOpenRows(RowBits* open, const ScoreArea& area, int rf, int rl, int cx0, int cx1, const int* left,
                  const int* right) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i aboveTop = _mm_set1_epi16(kAheadTop + 1);
  const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  static_assert(kAhead == 1);
  for (int y = rf; y <= rl; ++y) {
    const std::int16_t* s = area.support + y * kFineSide;
    // The coarse cell over fine cell x is at (x - kFineMargin) / 2 + kCoarseMargin, rounded down.
    const std::int16_t* c = area.coarse + (((y - kFineMargin) >> 1) + kCoarseMargin) * kCoarseSide;
    const __m128i afterLeft = _mm_set1_epi16(static_cast<std::int16_t>(left[y] - 1));
    const __m128i beforeRight = _mm_set1_epi16(static_cast<std::int16_t>(right[y] + 1));
    // Eight cells from x, `under` all ones below a coarse cell below neutral.
    auto openLanes = [&](int x, __m128i under) {
      const __m128i at = _mm_add_epi16(_mm_set1_epi16(static_cast<std::int16_t>(x)), lanes);
      const __m128i inside = _mm_and_si128(_mm_cmpgt_epi16(at, afterLeft), _mm_cmplt_epi16(at, beforeRight));
      const __m128i t = _mm_add_epi16(Load(s + x), under);
      // inside is all ones (-1) or zero: t > -1 inside, t > 0 and t <= kAheadTop outside.
      return _mm_and_si128(_mm_cmpgt_epi16(t, inside), _mm_or_si128(inside, _mm_cmplt_epi16(t, aboveTop)));
    };
    GatherBits(cx0, cx1, open[y - rf], [&](int x) {
      // Coarse cells below neutral, each under two fine cells: sixteen fine
      // cells lie under eight or nine of them.
      const std::int16_t* from = c + ((x - kFineMargin) >> 1) + kCoarseMargin;
      const __m128i negative = _mm_cmplt_epi16(Load(from), zero);
      const __m128i first = _mm_unpacklo_epi16(negative, negative);
      const __m128i second = _mm_unpackhi_epi16(negative, negative);
      if constexpr (OddStart) {
        return LaneBits(openLanes(x, first), openLanes(x + 8, second));
      } else {
        // Cell x is the second under its coarse cell: the pairs move on by
        // one lane, and the last cell lies under a ninth coarse cell.
        const __m128i ninth = _mm_cmplt_epi16(Load(from + 8), zero);
        return LaneBits(openLanes(x, _mm_or_si128(_mm_srli_si128(first, 2), _mm_slli_si128(second, 14))),
                        openLanes(x + 8, _mm_or_si128(_mm_srli_si128(second, 2), _mm_slli_si128(ninth, 14))));
      }
    });
  }
}

void MarkOpen(RowBits* open, const ScoreArea& area, int rf, int rl, int cx0, int cx1, const int* left,
              const int* right) {
  if ((cx0 & 1) != 0) {
    MarkOpenRows<true>(open, area, rf, rl, cx0, cx1, left, right);
  } else {
    MarkOpenRows<false>(open, area, rf, rl, cx0, cx1, left, right);
  }
}

// Runs of open cells in scan order, joined into four-connected components
// by union-find; a component's root is its first run.
struct Runs {
  static constexpr int kCapacity = kFineSide * (kFineSide + 1) / 2;
  int count;
  std::int16_t x0[kCapacity], x1[kCapacity];
  std::int16_t parent[kCapacity];
  std::int16_t rowFirst[kFineSide + 1];  // the runs of row rf + i start at rowFirst[i]
};

int FindRoot(std::int16_t* parent, int a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

void Unite(std::int16_t* parent, int a, int b) {
  a = FindRoot(parent, a);
  b = FindRoot(parent, b);
  if (a < b) {
    parent[b] = static_cast<std::int16_t>(a);
  } else {
    parent[a] = static_cast<std::int16_t>(b);
  }
}

// The lowest set cell of a 128-cell row mask (low word first), cleared.
int PopLowest(std::uint64_t& low, std::uint64_t& high) {
  if (low != 0) {
    const int at = std::countr_zero(low);
    low &= low - 1;
    return at;
  }
  const int at = 64 + std::countr_zero(high);
  high &= high - 1;
  return at;
}

void ListRuns(const RowBits* open, int rows, int cx0, Runs& runs) {
  runs.count = 0;
  for (int i = 0; i < rows; ++i) {
    runs.rowFirst[i] = static_cast<std::int16_t>(runs.count);
    const std::uint64_t m0 = open[i][0], m1 = open[i][1];
    // First and last cells of runs; they alternate along the row.
    std::uint64_t s0 = m0 & ~(m0 << 1), s1 = m1 & ~((m1 << 1) | (m0 >> 63));
    std::uint64_t e0 = m0 & ~((m0 >> 1) | (m1 << 63)), e1 = m1 & ~(m1 >> 1);
    while ((s0 | s1) != 0) {
      const int a = PopLowest(s0, s1);
      const int b = PopLowest(e0, e1);
      const int n = runs.count++;
      runs.x0[n] = static_cast<std::int16_t>(cx0 + a);
      runs.x1[n] = static_cast<std::int16_t>(cx0 + b);
      runs.parent[n] = static_cast<std::int16_t>(n);
    }
    if (i == 0) continue;
    // Runs of the row above that share a column with one of this row.
    int p = runs.rowFirst[i - 1], c = runs.rowFirst[i];
    const int pEnd = runs.rowFirst[i], cEnd = runs.count;
    while (p < pEnd && c < cEnd) {
      if (runs.x1[p] < runs.x0[c]) {
        ++p;
      } else if (runs.x1[c] < runs.x0[p]) {
        ++c;
      } else {
        Unite(runs.parent, p, c);
        if (runs.x1[p] < runs.x1[c]) {
          ++p;
        } else {
          ++c;
        }
      }
    }
  }
  runs.rowFirst[rows] = static_cast<std::int16_t>(runs.count);
}

struct VoteResult {
  int r = 0, a = 0, jc = 0;
  // Stopped below the floor: `score` is what the scoring answers.
  bool stopped = false;
  int score = 0;
};

int RotationPenalty(std::int64_t score, int theta, int correction);

// The score once only the votes are missing. It rises with A and R, so
// bounds of them and the exact Jc bound it; with A and R at 0 it is at
// most the score.
struct ScoreTerms {
  std::int64_t kMin;
  std::int64_t qualities;
  std::int64_t dpen;
  int gh;  // G + H
  int ssing;
  int support;
  int theta;
  int correction;
  std::int64_t floor;
  bool positiveMatters;

  int Of(std::int64_t a, std::int64_t r, std::int64_t jc) const {
    // Wide arithmetic: crafted templates must not overflow the combination.
    const std::int64_t k = kMin + 54 * jc * qualities * 7;
    std::int64_t l = k >> 9;
    if (gh > 0) l += ((dpen / gh) * (k >> 15)) >> 6;
    std::int64_t i = 128 * (a + ssing) + 143 * r - l + 6000;
    if (i < 0) i >>= 2;
    i += 64 * std::int64_t{support};
    return RotationPenalty((12 * std::max<std::int64_t>(i, 0)) >> 10, theta, correction);
  }

  // Whether A at most aMax and R at most rMax leave the score not above
  // the floor, as the caller's contract lets it stop; sets what it answers.
  bool Stops(std::int64_t aMax, std::int64_t rMax, int jc, VoteResult& out) const {
    if (floor < 0) return false;
    const int bound = Of(aMax, rMax, jc);
    if (bound > floor) return false;
    if (bound == 0) {
      out.score = 0;
    } else {
      if (positiveMatters && Of(0, 0, jc) <= 0) return false;
      out.score = static_cast<int>(std::min<std::int64_t>(floor, 0x7FFFFFFF));
    }
    out.stopped = true;
    return true;
  }
};

struct Box {
  int x0, x1, y0, y1;
};

// The stamps of one scoring, and what they leave for the votes.
struct VoteStamps {
  const int* paired;  // reference entries with a partner, in list order
  int np;
  const ListEntry* const* missing;  // unpaired list entries inside the other print's hull
  int nm;
  const MatcherSingularPoint* qs;
  const MatcherSingularPoint* rs;
  const int* singularPartner;
  const int* singularZ;
  int qsCount;
};

// By paired entry: its midpoint's fine cell, -1 outside the window, and the
// support there before the missing votes are taken away.
struct Stamped {
  int cellAt[kMatcherMaxMinutiae];
  int cellSupport[kMatcherMaxMinutiae];
};

template <typename Rows>
void StampVotes(ScoreArea& area, const Window& fine, const VoteStamps& in, Stamped& out) {
  const Kernels& k = Stamps();
  int midX[kMatcherMaxMinutiae], midY[kMatcherMaxMinutiae];  // by paired entry
  for (int i = 0; i < in.np; ++i) {
    const ListEntry& re = area.refList[in.paired[i]];
    const ListEntry& qe = area.queryList[re.partner];
    midX[i] = (re.x + qe.x) >> 1;
    midY[i] = (re.y + qe.y) >> 1;
    if (!Stampable(midX[i], midY[i])) continue;
    if (re.weight > 9) {
      StampFine<Rows, true>(area.support, midX[i], midY[i], k.b);
    } else {
      StampFine<Rows, true>(area.support, midX[i], midY[i], k.a);
    }
    StampCoarse<Rows, true>(area.coarse, midX[i], midY[i], k.c);
  }
  for (int s = 0; s < in.qsCount; ++s) {
    if (in.singularPartner[s] < 0) continue;
    const int mx = (in.qs[s].x + in.rs[in.singularPartner[s]].x) >> 1;
    const int my = (in.qs[s].y + in.rs[in.singularPartner[s]].y) >> 1;
    if (!Stampable(mx, my)) continue;
    if (5 * (16 - in.singularZ[s]) > 30) {
      StampFine<Rows, true>(area.support, mx, my, k.b);
    } else {
      StampFine<Rows, true>(area.support, mx, my, k.a);
    }
  }
  // The missing votes are taken from the support itself: the missing votes
  // at a paired entry's cell are what its value loses to them.
  for (int i = 0; i < in.np; ++i) {
    const int cx = (midX[i] >> 3) + kFineMargin, cy = (midY[i] >> 3) + kFineMargin;
    const bool inWindow =
        Stampable(midX[i], midY[i]) && cx >= fine.x0 && cx <= fine.x1 && cy >= fine.y0 && cy <= fine.y1;
    out.cellAt[i] = inWindow ? cy * kFineSide + cx : -1;
    out.cellSupport[i] = area.support[std::max(out.cellAt[i], 0)];
  }
  for (int i = 0; i < in.nm; ++i) {
    const ListEntry& m = *in.missing[i];
    if (!Stampable(m.x, m.y)) continue;
    StampFine<Rows, false>(area.support, m.x, m.y, k.a);
    StampCoarse<Rows, false>(area.coarse, m.x, m.y, k.c);
  }
}

// `terms`, when given, lets the votes stop once the score is proven not
// above its floor, with A at most `aMax`.
template <typename Rows>
VoteResult AccumulateVotes(ScoreArea& area, const Box& box, const VoteStamps& stamps, const ScoreTerms* terms,
                           std::int64_t aMax) {
  VoteResult out;
  if (box.x0 > box.x1 || box.y0 > box.y1) return out;
  const int wx0 = (std::clamp(box.x0, 0, 511) >> 3) + kFineMargin - 5;
  const int wx1 = (std::clamp(box.x1, 0, 511) >> 3) + kFineMargin + 5;
  const int wy0 = (std::clamp(box.y0, 0, 511) >> 3) + kFineMargin - 5;
  const int wy1 = (std::clamp(box.y1, 0, 511) >> 3) + kFineMargin + 5;
  const Window fine{wx0, wx1, wy0, wy1};
  // The coarse cells over the window.
  const Window coarse{FloorHalf(wx0 - kFineMargin) + kCoarseMargin, FloorHalf(wx1 - kFineMargin) + kCoarseMargin,
                      FloorHalf(wy0 - kFineMargin) + kCoarseMargin, FloorHalf(wy1 - kFineMargin) + kCoarseMargin};
  ClearWindow(area.support, kFineSide, fine);
  ClearWindow(area.coarse, kCoarseSide, coarse);

  Stamped stamped;
  StampVotes<Rows>(area, fine, stamps, stamped);
  const int* paired = stamps.paired;
  const int np = stamps.np;
  const int* cellAt = stamped.cellAt;
  const int* cellSupport = stamped.cellSupport;

  // Region of rows with support ahead, with edges that only bulge outwards.
  int left[kFineSide], right[kFineSide];
  bool has[kFineSide] = {};
  if constexpr (std::is_same_v<Rows, WideRows>) {
    out.jc = SettleRowsWide(area.support, fine, left, right, has);
  } else {
    out.jc = SettleRows(area.support, fine, left, right, has);
  }
  // R at most what each paired entry adds in or out of the winner.
  std::int64_t rMax = 0;
  if (terms != nullptr) {
    for (int i = 0; i < np; ++i) {
      const int w = area.refList[paired[i]].weight;
      const int m = cellAt[i] >= 0 ? cellSupport[i] - area.support[cellAt[i]] : 0;
      rMax += std::max({0, 2 * w - m, w - m / 16});
    }
    if (terms->Stops(aMax, rMax, out.jc, out)) return out;
  }
  int rf = -1, rl = -1;
  for (int y = wy0; y <= wy1; ++y) {
    if (has[y]) {
      if (rf < 0) rf = y;
      rl = y;
    }
  }
  if (rf < 0 || rl - rf < 4) return out;

  auto shapeSide = [&](int* edge, bool smallest) {
    int extreme = -1, first = -1, last = -1;
    for (int y = rf; y <= rl; ++y) {
      if (!has[y]) continue;
      const int v = smallest ? edge[y] : -edge[y];
      if (first < 0 || v < extreme) {
        extreme = v;
        first = last = y;
      } else if (v == extreme) {
        last = y;
      }
    }
    int value[kFineSide];
    bool point[kFineSide];
    // Rows from `first` back to rf, then from `last` on to rl; values are
    // distances from the extreme edge so that both sides take a lower envelope.
    auto run = [&](int anchor, int step, int end) {
      int len = 0;
      for (int y = anchor;; y += step) {
        point[len] = has[y] || y == anchor;
        value[len] = has[y] ? (smallest ? edge[y] : -edge[y]) - extreme : 0;
        ++len;
        if (y == end) break;
      }
      LowerEnvelope(value, point, len);
      for (int k2 = 0; k2 < len; ++k2) {
        const int v = value[k2] + extreme;
        edge[anchor + step * k2] = smallest ? v : -v;
      }
    };
    run(first, -1, rf);
    run(last, 1, rl);
    for (int y = first; y <= last; ++y) edge[y] = smallest ? extreme : -extreme;
  };
  shapeSide(left, true);
  shapeSide(right, false);

  int cx0 = kFineSide, cx1 = -1;
  for (int y = rf; y <= rl; ++y) {
    left[y] = std::clamp(left[y], 0, kFineSide - 1);
    right[y] = std::clamp(right[y], 0, kFineSide - 1);
    cx0 = std::min(cx0, left[y]);
    cx1 = std::max(cx1, right[y]);
  }

  // Labels 129.. in scan order, four-connected, within the region's span;
  // components after label 255 stay unlabelled.
  RowBits open[kFineSide];
  MarkOpen(open, area, rf, rl, cx0, cx1, left, right);
  if (terms != nullptr) {
    // The winner's cells are open cells.
    std::int64_t openCells = 0;
    for (int i = 0; i <= rl - rf; ++i) openCells += std::popcount(open[i][0]) + std::popcount(open[i][1]);
    if (terms->Stops(openCells, rMax, out.jc, out)) return out;
  }
  Runs runs;
  ListRuns(open, rl - rf + 1, cx0, runs);
  std::uint8_t runLabel[Runs::kCapacity];
  // Only the labels handed out, and 0, are counted and summed: only those
  // are cleared.
  int next = 129;
  int cellCount[256];
  cellCount[0] = 0;
  // A run's parent comes before it (the union keeps the lower root), so
  // the parent's label, set before, is its root's.
  for (int n = 0; n < runs.count; ++n) {
    const int parent = runs.parent[n];
    if (parent == n) {
      if (next <= 255) cellCount[next] = 0;
      runLabel[n] = static_cast<std::uint8_t>(next <= 255 ? next++ : 0);
    } else {
      runLabel[n] = runLabel[parent];
    }
    cellCount[runLabel[n]] += runs.x1[n] - runs.x0[n] + 1;
  }
  auto labelAt = [&](int x, int y) {
    if (y < rf || y > rl) return 0;
    for (int n = runs.rowFirst[y - rf]; n < runs.rowFirst[y - rf + 1]; ++n) {
      if (x >= runs.x0[n] && x <= runs.x1[n]) return static_cast<int>(runLabel[n]);
    }
    return 0;
  };

  std::int64_t sum[256];
  std::fill(sum + 129, sum + next, std::int64_t{0});
  int cellLabel[kMatcherMaxMinutiae];  // by paired entry
  int cellMissing[kMatcherMaxMinutiae];
  for (int i = 0; i < np; ++i) {
    const ListEntry& re = area.refList[paired[i]];
    cellLabel[i] = 0;
    cellMissing[i] = 0;
    if (cellAt[i] >= 0) {
      cellLabel[i] = labelAt(cellAt[i] % kFineSide, cellAt[i] / kFineSide);
      cellMissing[i] = cellSupport[i] - area.support[cellAt[i]];
    }
    const int v = 2 * re.weight - cellMissing[i];
    if (cellLabel[i] != 0 && v > 0) sum[cellLabel[i]] += v;
  }
  int win = 0;
  for (int l = 129; l < next; ++l) {
    if (win == 0 || sum[l] > sum[win]) win = l;
  }
  if (win == 0 || sum[win] == 0) return out;
  out.a = cellCount[win];
  std::int64_t r = sum[win];
  for (int i = 0; i < np; ++i) {
    if (cellLabel[i] == win) continue;
    r += std::max(0, area.refList[paired[i]].weight - cellMissing[i] / 16);
  }
  out.r = static_cast<int>(std::min<std::int64_t>(r, 1 << 30));
  return out;
}

// The votes compiled for the wider registers, their stamps among them.
[[gnu::target("avx2"), gnu::flatten]] VoteResult AccumulateVotesWide(ScoreArea& area, const Box& box,
                                                                     const VoteStamps& stamps,
                                                                     const ScoreTerms* terms, std::int64_t aMax) {
  return AccumulateVotes<WideRows>(area, box, stamps, terms, aMax);
}

}  // namespace

int InsideHull(const int (*points)[2], int count, int x, int y) noexcept {
  Hull hull;
  BuildHull(points, count, hull);
  return HullContains(hull, x, y) ? 1 : 0;
}

namespace {

constexpr int kFar = (kBoxReach * kBoxReach + 1) * 256;

// Of the run of entries from `from` on within reach of row y: how many are
// near (their key below kFar) and the nearest. An entry's key is its squared
// distance x 256 + its minutia, so that of equally near ones the first
// minutia counts; keys differ, as minutiae do.
struct Near {
  int n = 0;
  int nearest = -1;
  int nearestKey = kFar;
};

// An entry at a time. Appends and the nearest are selects, not branches.
Near ScanNear(const BoxEntry* box, int from, int boxCount, int x, int y, int* near) {
  Near out;
  for (int k = from; k < boxCount && box[k].y <= y + kBoxReach; ++k) {
    const int dx =
        static_cast<int>(std::clamp<std::int64_t>(std::int64_t{box[k].x} - x, -kBoxReach - 1, kBoxReach + 1));
    const int dy = box[k].y - y;  // within reach in this run
    const int key = (dx * dx + dy * dy) * 256 + box[k].index;
    near[out.n] = k;
    out.n += key < kFar;
    const int nearer = -static_cast<int>(key < out.nearestKey);  // all ones or zero; GCC keeps a branch for `?:`
    out.nearest ^= (out.nearest ^ k) & nearer;
    out.nearestKey = std::min(key, out.nearestKey);
  }
  return out;
}

// The same eight entries at a time, where the processor has the wider
// registers; the coordinates must be small enough for 32-bit differences.
[[gnu::target("avx2")]] Near ScanNearWide(const BoxColumns& c, int from, int boxCount, int x, int y, int* near) {
  const __m256i vx = _mm256_set1_epi32(x), vy = _mm256_set1_epi32(y);
  const __m256i lastRow = _mm256_set1_epi32(y + kBoxReach);
  const __m256i outside = _mm256_set1_epi32(kBoxReach + 1);
  const __m256i nearLimit = _mm256_set1_epi32(kBoxReach * kBoxReach + 1);
  const __m256i end = _mm256_set1_epi32(boxCount);
  const __m256i far = _mm256_set1_epi32(kFar);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i best = far;
  Near out;
  for (int k = from; k < boxCount; k += 8) {
    const __m256i by = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.y + k));
    const __m256i bx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.x + k));
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.index + k));
    const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(k), lanes);
    const __m256i inRun = _mm256_andnot_si256(_mm256_cmpgt_epi32(by, lastRow), _mm256_cmpgt_epi32(end, at));
    // Distances past reach count as just past it, as for an entry at a time.
    const __m256i dx = _mm256_min_epi32(_mm256_abs_epi32(_mm256_sub_epi32(bx, vx)), outside);
    const __m256i dy = _mm256_min_epi32(_mm256_abs_epi32(_mm256_sub_epi32(by, vy)), outside);
    const __m256i d = _mm256_add_epi32(_mm256_mullo_epi32(dx, dx), _mm256_mullo_epi32(dy, dy));
    const __m256i isNear = _mm256_and_si256(inRun, _mm256_cmpgt_epi32(nearLimit, d));
    const __m256i key = _mm256_or_si256(_mm256_slli_epi32(d, 8), index);
    best = _mm256_min_epi32(best, _mm256_blendv_epi8(far, key, isNear));
    for (auto bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(isNear))); bits != 0;
         bits &= bits - 1) {
      near[out.n++] = k + std::countr_zero(bits);
    }
    if (_mm256_movemask_ps(_mm256_castsi256_ps(inRun)) != 0xFF) break;  // the run ends here
  }
  if (out.n == 0) return out;
  __m256i m = _mm256_min_epi32(best, _mm256_permute2x128_si256(best, best, 1));
  m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0x4E));
  m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0xB1));
  out.nearestKey = _mm256_cvtsi256_si32(m);
  // Keys differ: the nearest is the near entry of the least key's minutia.
  const int minutia = out.nearestKey & 0xFF;
  for (int i = 0; i < out.n; ++i) {
    if (c.index[near[i]] == minutia) out.nearest = near[i];
  }
  return out;
}

bool SmallCoordinate(std::int64_t v) { return v > -(std::int64_t{1} << 30) && v < (std::int64_t{1} << 30); }

// Every entry lies within reach of the box.
void FillColumns(BoxColumns& c, const BoxEntry* box, int count, const Box& within) {
  c.small = SmallCoordinate(std::int64_t{within.x0} - kBoxReach) && SmallCoordinate(std::int64_t{within.x1} + kBoxReach) &&
            SmallCoordinate(std::int64_t{within.y0} - kBoxReach) && SmallCoordinate(std::int64_t{within.y1} + kBoxReach);
  for (int k = 0; k < count; ++k) {
    c.y[k] = box[k].y;
    c.x[k] = box[k].x;
    c.index[k] = box[k].index;
  }
}

// The first entry at or after `row`, found from `at`, the answer of the
// list's last call: the penalties of a list's minutiae come by row.
int FirstAtRowFrom(const BoxEntry* box, int count, int row, int& at) {
  while (at > 0 && box[at - 1].y >= row) --at;
  while (at < count && box[at].y < row) ++at;
  return at;
}

// `columns`, when given, are the entries for the scan eight at a time.
int OrientationPenalty(int x, int y, int direction, int curvature, const BoxEntry* box, const BoxColumns* columns,
                       int boxCount, int& cursor) {
  const MatcherTables& t = Tables();
  int near[kMatcherMaxMinutiae];
  // The entries run by row, so those within reach of y form one run.
  const int from = FirstAtRowFrom(box, boxCount, y - kBoxReach, cursor);
  const Near scan = columns != nullptr && columns->small && SmallCoordinate(x) && SmallCoordinate(y)
                        ? ScanNearWide(*columns, from, boxCount, x, y, near)
                        : ScanNear(box, from, boxCount, x, y, near);
  const int n = scan.n;
  const int nearest = scan.nearest;
  const int nearestKey = scan.nearestKey;
  const int nearestD = nearestKey >> 8;
  if (n == 0) return 0;
  int dir = box[nearest].direction;
  const int s = t.ceilSqrt[static_cast<std::size_t>(nearestD)];
  int f = (((s + 16) * (curvature + 32)) >> 7) + 3;
  if (n > 2 && f > 20) {
    int kept[kMatcherMaxMinutiae];
    int diff[kMatcherMaxMinutiae];
    int nk = 0;
    int sigma = 0;
    // Which are kept is hard to foresee: appends by selects.
    for (int k = 0; k < n; ++k) {
      const int dd = AngleDiff(2 * box[near[k]].direction, 2 * dir);
      const int keep = (near[k] == nearest) | (std::abs(dd) <= 20);
      kept[nk] = near[k];
      diff[nk] = dd;
      sigma += dd & -keep;
      nk += keep;
    }
    if (nk > 2) {
      int angles[kMatcherMaxMinutiae];
      for (int k = 0; k < nk; ++k) angles[k] = Atan2Byte(t, box[kept[k]].x - x, box[kept[k]].y - y);
      std::sort(angles, angles + nk);
      bool surrounded = angles[nk - 1] - angles[0] > 128;
      for (int k = 1; k < nk && surrounded; ++k) surrounded = angles[k] - angles[k - 1] <= 127;
      if (surrounded) {
        int widest = 0;
        for (int k = 0; k < nk; ++k) widest = std::max(widest, std::abs(diff[k]));
        f = 2 + widest;
        dir += sigma / (2 * nk);
      }
    }
  }
  const int h = AngleDiff(2 * direction, 2 * dir);
  const std::int64_t v = (std::int64_t{std::abs(h)} * t.reciprocal[static_cast<std::size_t>(std::min(f, 2048))]) >> 16;
  if (v <= 256) return 0;
  std::int64_t m = v - 256;
  if (m > 256) m = 2 * std::min<std::int64_t>(m, 768) - 256;
  if (m > 128) m = 2 * m - 128;
  return static_cast<int>(m);
}

bool WithinReach(const Box& box, int x, int y) {
  return x >= box.x0 - kBoxReach && x <= box.x1 + kBoxReach && y >= box.y0 - kBoxReach && y <= box.y1 + kBoxReach;
}

int ListBoxMinutiae(BoxEntry* out, const Box& box, const MatcherMinutia* m, int count) {
  int n = 0;
  for (int k = 0; k < count; ++k) {
    if (!WithinReach(box, m[k].x, m[k].y)) continue;
    // By row, then minutia.
    const BoxEntry e{m[k].y, m[k].x, static_cast<std::uint8_t>(m[k].direction), static_cast<std::uint8_t>(k)};
    InsertSorted(out, n++, e, [](const BoxEntry& a, const BoxEntry& b) { return a.y < b.y; });
  }
  return n;
}

// The same from a list that already runs by row, then minutia.
int ListBoxEntries(BoxEntry* out, const Box& box, const ListEntry* list, int count) {
  int n = 0;
  for (int k = 0; k < count; ++k) {
    const ListEntry& e = list[k];
    out[n] = BoxEntry{e.y, e.x, e.direction, static_cast<std::uint8_t>(e.index)};
    n += WithinReach(box, e.x, e.y);
  }
  return n;
}

int RotationPenalty(std::int64_t score, int theta, int correction) {
  const int w = std::abs(AngleDiff(theta + correction, 0));
  if (score <= 5760 && w > 20) score = (std::max(0, 84 - w) * score) >> 6;
  return static_cast<int>(std::clamp<std::int64_t>(score, 0, 0x7FFFFFFF));
}

int Score(const ScoreInput& in, ScoreArea& area, ScoreParts* parts, bool wide) {
  ScoreParts local;
  ScoreParts& out = parts ? *parts : local;
  out = ScoreParts{};
  const Bounds rb = TemplateBounds(in.reference, in.referenceCount);
  const Bounds qb = TemplateBounds(in.query, in.queryCount);

  // Query list by row, then index.
  int order[kMatcherMaxMinutiae];
  const int nq = std::min(in.queryCount, kMatcherMaxMinutiae);
  // By insertion: the turned query keeps much of its template's order by row.
  for (int k = 0; k < nq; ++k) {
    InsertSorted(order, k, k, [&](int a, int b) { return in.query[a].y < in.query[b].y; });
  }
  bool anyInside = false;
  Box inside{0, 0, 0, 0};
  for (int k = 0; k < nq; ++k) {
    const MatcherMinutia& m = in.query[order[k]];
    ListEntry& e = area.queryList[k];
    e = ListEntry{m.y, m.x, static_cast<std::uint8_t>(m.direction), m.neighbourCurvature, 0, 0, 0, order[k]};
    e.inside = m.x >= rb.minX - kBorderMargin && m.x <= rb.maxX + kBorderMargin &&
               m.y >= rb.minY - kBorderMargin && m.y <= rb.maxY + kBorderMargin;
    area.queryRows[k][0] = m.x;
    area.queryRows[k][1] = m.y;
    if (!e.inside) continue;
    if (!anyInside) {
      inside = Box{m.x, m.x, m.y, m.y};
      anyInside = true;
    }
    inside.x0 = std::min(inside.x0, m.x);
    inside.x1 = std::max(inside.x1, m.x);
    inside.y0 = std::min(inside.y0, m.y);
    inside.y1 = std::max(inside.y1, m.y);
  }
  const int nr = std::min(in.referenceCount, kMatcherMaxMinutiae);
  int listed = 0;
  int refEntry[kMatcherMaxMinutiae];
  bool inRange[kMatcherMaxMinutiae];
  for (int k = 0; k < nr; ++k) {
    const MatcherMinutia& m = in.reference[k];
    area.refRows[k][0] = m.x;
    area.refRows[k][1] = m.y;
    refEntry[k] = -1;
    inRange[k] = m.x >= qb.minX && m.x <= qb.maxX && m.y >= qb.minY && m.y <= qb.maxY;
    if (anyInside && m.x >= inside.x0 - kBorderMargin && m.x <= inside.x1 + kBorderMargin &&
        m.y >= inside.y0 - kBorderMargin && m.y <= inside.y1 + kBorderMargin) {
      area.refList[listed] =
          ListEntry{m.y, m.x, static_cast<std::uint8_t>(m.direction), m.neighbourCurvature, 0, 0, 0, k};
      refEntry[k] = listed++;
    }
  }
  out.listed = listed;
  const Box common{std::max(rb.minX, qb.minX), std::min(rb.maxX, qb.maxX), std::max(rb.minY, qb.minY),
                   std::min(rb.maxY, qb.maxY)};
  if (listed <= 1) {
    out.score = RotationPenalty(in.support, in.theta, in.correction);
    out.bound = out.score;
    return out.score;
  }

  // Nearest compatible reference entry of each inside query entry.
  // Both lists run by row, so the candidates within 12 rows form one run
  // whose start only moves forward: a merge of the lists finds the starts,
  // a step per entry of either list, which one being a select.
  int runStart[kMatcherMaxMinutiae];
  for (int qi = 0, e = 0; qi < nq;) {
    const bool before = (e < listed) & (area.refList[std::min(e, listed - 1)].y < area.queryList[qi].y - 12);
    runStart[qi] = e;
    e += before;
    qi += !before;
  }
  const auto& sine = Tables().sine;
  for (int qi = 0; qi < nq; ++qi) {
    const ListEntry& qe = area.queryList[qi];
    if (!qe.inside) continue;
    int best = -1, bestWeight = -1;
    for (int e = runStart[qi]; e < listed && area.refList[e].y <= qe.y + 12; ++e) {
      const ListEntry& re = area.refList[e];
      const int dx = re.x - qe.x, dy = re.y - qe.y;
      if (std::abs(dx) > 12 || std::abs(dy) > 12) continue;
      const int de = AngleDiff(re.direction, qe.direction);
      if (std::abs(de) > 14) continue;
      const int m = (qe.direction + (de >> 1)) & 0xFF;
      const std::int64_t l = (std::int64_t{dx} * sine[(m + 64) & 0xFF] - std::int64_t{dy} * sine[m]) >> 4;
      const std::int64_t k = std::max<std::int64_t>(0, dx * dx + dy * dy - ((l * l) >> 22));
      const int w = k < 128 ? kNeighbourDistanceWeight[k] * kNearestAngleWeight[std::abs(de)] : 0;
      if (w > bestWeight) {
        bestWeight = w;
        best = e;
      }
    }
    // Whether a partner is found and taken is hard to foresee: a select.
    ListEntry& re = area.refList[std::max(best, 0)];
    const int g = (bestWeight * 1397) >> 19;
    const bool taken = best >= 0 && g >= re.weight;
    re.weight = taken ? g : re.weight;
    re.partner = taken ? static_cast<std::uint8_t>(qi) : re.partner;
  }

  // Singular points paired.
  const int nqs = std::min(in.querySingularCount, kMatcherMaxSingular);
  const int nrs = std::min(in.refSingularCount, kMatcherMaxSingular);
  int singularPartner[kMatcherMaxSingular] = {-1, -1, -1};
  int singularZ[kMatcherMaxSingular] = {};
  bool refPaired[kMatcherMaxSingular] = {};
  for (int s = 0; s < nqs; ++s) {
    const MatcherSingularPoint& q = in.querySingular[s];
    int bestZ = 1 << 30;
    for (int r = 0; r < nrs; ++r) {
      const MatcherSingularPoint& p = in.refSingular[r];
      if (p.y - q.y > 16) break;
      const std::int64_t dx = p.x - q.x, dy = p.y - q.y;
      if (std::abs(dx) > 16 || std::abs(dy) > 16 || 2 * (dx * dx + dy * dy) > 256) continue;
      const int z = static_cast<int>(IntSqrt(static_cast<std::uint32_t>(2 * (dx * dx + dy * dy))));
      if (z < bestZ) {
        bestZ = z;
        singularPartner[s] = r;
      }
    }
    if (singularPartner[s] >= 0) {
      singularZ[s] = bestZ;
      out.ssing += 5 * (16 - bestZ);
      refPaired[singularPartner[s]] = true;
    }
  }

  // What the score can at most be, from the partners found: R is at most
  // twice the partner weights, and the area A at most the cells that the
  // support stamps reach within the window (only they can rise above
  // neutral, and the region only spans rows and columns between them).
  std::int64_t rMax = 0;
  std::int64_t aMax = 0;
  {
    int x0 = kFineSide, x1 = -1, y0 = kFineSide, y1 = -1;
    auto reach = [&](int x, int y) {
      if (!Stampable(x, y)) return;
      x0 = std::min(x0, (x >> 3) + kFineMargin - 6);
      x1 = std::max(x1, (x >> 3) + kFineMargin + 6);
      y0 = std::min(y0, (y >> 3) + kFineMargin - 6);
      y1 = std::max(y1, (y >> 3) + kFineMargin + 6);
    };
    for (int e = 0; e < listed; ++e) {
      const ListEntry& re = area.refList[e];
      if (re.weight <= 0) continue;
      rMax += 2 * re.weight;
      const ListEntry& qe = area.queryList[re.partner];
      reach((re.x + qe.x) >> 1, (re.y + qe.y) >> 1);
    }
    for (int k = 0; k < nqs; ++k) {
      if (singularPartner[k] < 0) continue;
      const MatcherSingularPoint& r = in.refSingular[singularPartner[k]];
      reach((in.querySingular[k].x + r.x) >> 1, (in.querySingular[k].y + r.y) >> 1);
    }
    if (common.x0 <= common.x1 && common.y0 <= common.y1) {
      x0 = std::max(x0, (std::clamp(common.x0, 0, 511) >> 3) + kFineMargin - 5);
      x1 = std::min(x1, (std::clamp(common.x1, 0, 511) >> 3) + kFineMargin + 5);
      y0 = std::max(y0, (std::clamp(common.y0, 0, 511) >> 3) + kFineMargin - 5);
      y1 = std::min(y1, (std::clamp(common.y1, 0, 511) >> 3) + kFineMargin + 5);
      if (x0 <= x1 && y0 <= y1) aMax = std::int64_t{x1 - x0 + 1} * (y1 - y0 + 1);
    }
  }
  // With lMin a lower bound of the penalties L (all of whose parts are
  // non-negative).
  auto boundOf = [&](std::int64_t lMin) {
    // Qualities below 0, which no loaded template has, could make L negative.
    if (std::int64_t{in.qualityA} + in.qualityB < 0) return std::numeric_limits<std::int64_t>::max();
    std::int64_t i = 128 * (aMax + out.ssing) + 143 * rMax - lMin + 6000;
    if (i < 0) i >>= 2;
    i += 64 * std::int64_t{in.support};
    return std::int64_t{RotationPenalty((12 * std::max<std::int64_t>(i, 0)) >> 10, in.theta, in.correction)};
  };
  // A score proven not above the caller's floor is not worked out; when
  // the caller also asks whether it is above 0, only once that is known.
  auto belowFloor = [&](std::int64_t bound, bool positive) {
    out.bound = bound;
    if (in.floor < 0 || bound > in.floor) return false;
    if (bound == 0) {
      out.score = 0;
      return true;
    }
    if (in.positiveMatters && !positive) return false;
    out.score = static_cast<int>(std::min<std::int64_t>(in.floor, 0x7FFFFFFF));
    return true;
  };
  if (belowFloor(boundOf(0), false)) return out.score;

  // Missing minutiae inside the other print's hull.
  Hull queryHull, refHull;
  BuildHull(area.queryRows, nq, queryHull);
  const bool sameRefPoints =
      area.refHullPointCount == nr &&
      std::memcmp(area.refHullPoints, area.refRows, sizeof(int[2]) * static_cast<std::size_t>(nr)) == 0;
  if (sameRefPoints) {
    refHull.n = std::clamp(area.refHullCount, 0, kMatcherMaxMinutiae);
    for (int i = 0; i < refHull.n; ++i) refHull.p[i] = Pt{area.refHull[i][0], area.refHull[i][1]};
    SetEdges(refHull);
  } else {
    BuildHull(area.refRows, nr, refHull);
    area.refHullCount = refHull.n;
    for (int i = 0; i < refHull.n; ++i) {
      area.refHull[i][0] = static_cast<std::int32_t>(refHull.p[i].x);
      area.refHull[i][1] = static_cast<std::int32_t>(refHull.p[i].y);
    }
    std::memcpy(area.refHullPoints, area.refRows, sizeof(int[2]) * static_cast<std::size_t>(nr));
    area.refHullPointCount = nr;
  }
  auto inHullOf = [wide](const Hull& hull, int x, int y) {
    return wide ? HullContainsWide(hull, x, y) : HullContains(hull, x, y);
  };
  // Which minutiae are paired, inside the other's hull or unpaired is hard to
  // foresee: the candidates are listed by selects, and only the hull test
  // is a branch.
  int paired[kMatcherMaxMinutiae];  // reference entries with a partner
  int np = 0;
  for (int e = 0; e < listed; ++e) {
    paired[np] = e;
    np += area.refList[e].weight > 0;
  }
  for (int i = 0; i < np; ++i) {
    const ListEntry& re = area.refList[paired[i]];
    area.queryList[re.partner].weight = re.weight;
  }
  // The missing list entries, the query's then the reference's, each in
  // list order.
  const ListEntry* missing[2 * kMatcherMaxMinutiae];
  int nm = 0;
  int queryUnpaired[kMatcherMaxMinutiae];
  int nqu = 0;
  {
    int candidate[kMatcherMaxMinutiae];
    int nc = 0;
    for (int qi = 0; qi < nq; ++qi) {
      const ListEntry& qe = area.queryList[qi];
      queryUnpaired[nqu] = qi;
      nqu += qe.weight <= 0;
      candidate[nc] = qi;
      nc += qe.inside && qe.weight <= 0;
    }
    for (int c = 0; c < nc; ++c) {
      const ListEntry& qe = area.queryList[candidate[c]];
      const bool inHull = inHullOf(refHull, qe.x, qe.y);
      missing[nm] = &qe;
      nm += inHull;
    }
    out.h = nm;
  }
  int refUnpaired[kMatcherMaxMinutiae];  // reference minutiae
  int nu = 0;
  {
    int candidate[kMatcherMaxMinutiae];
    int nc = 0;
    for (int k = 0; k < nr; ++k) {
      const int e = refEntry[k];
      candidate[nc] = k;
      const bool unpairedEntry = area.refList[std::max(e, 0)].weight <= 0;
      nc += e >= 0 ? unpairedEntry : inRange[k];
    }
    for (int c = 0; c < nc; ++c) {
      const int k = candidate[c];
      const bool inHull = inHullOf(queryHull, in.reference[k].x, in.reference[k].y);
      refUnpaired[nu] = k;
      nu += inHull;
      const int e = refEntry[k];
      missing[nm] = &area.refList[std::max(e, 0)];
      nm += inHull & (e >= 0);
    }
    out.g = nu;
  }

  // Singular points unpaired.
  int u = 0;
  for (int s = 0; s < nqs; ++s) {
    if (singularPartner[s] >= 0) continue;
    u += 2;
    if (inHullOf(refHull, in.querySingular[s].x, in.querySingular[s].y)) ++out.sIn;
  }
  for (int r = 0; r < nrs; ++r) {
    if (refPaired[r]) continue;
    u += 2;
    if (inHullOf(queryHull, in.refSingular[r].x, in.refSingular[r].y)) ++out.sIn;
  }
  out.simb = std::max(0, u - 2);
  std::int64_t fs = 0;
  for (int s = 0; s < nqs; ++s) {
    for (int r = 0; r < nrs; ++r) {
      if (singularPartner[s] >= 0 && refPaired[r]) continue;
      const std::int64_t dx = in.refSingular[r].x - in.querySingular[s].x;
      const std::int64_t dy = in.refSingular[r].y - in.querySingular[s].y;
      fs = std::max(fs, 3 * (dx * dx + dy * dy));
    }
  }
  out.f = fs >= 147456 ? static_cast<int>(IntSqrt(static_cast<std::uint32_t>(std::min<std::int64_t>(fs, 0xFFFFFFFF)))) - 384 : 0;

  // The penalties known before the ridge flow and the votes: those of the
  // cells where missing outweighs support (Jc) count as none.
  const std::int64_t missingCount = out.g + out.h + 4 * out.sIn + 4 * out.simb;
  const std::int64_t qualities = std::int64_t{in.qualityA} + in.qualityB;
  const std::int64_t kMin = (384 * missingCount + 256 * out.f) * qualities * 7;
  if (belowFloor(boundOf(kMin >> 9), false)) return out.score;

  // Ridge-flow agreement of the unpaired minutiae.
  const int queryBoxCount = ListBoxEntries(area.queryBox, common, area.queryList, nq);
  const int refBoxCount = ListBoxMinutiae(area.refBox, common, in.reference, nr);
  const BoxColumns* queryColumns = nullptr;
  const BoxColumns* refColumns = nullptr;
  if (wide) {
    FillColumns(area.queryColumns, area.queryBox, queryBoxCount, common);
    FillColumns(area.refColumns, area.refBox, refBoxCount, common);
    queryColumns = &area.queryColumns;
    refColumns = &area.refColumns;
  }
  int queryCursor = 0, refCursor = 0;
  std::int64_t dpen = 0;
  for (int k = 0; k < nu; ++k) {
    const MatcherMinutia& m = in.reference[refUnpaired[k]];
    dpen += OrientationPenalty(m.x, m.y, static_cast<int>(m.direction), m.neighbourCurvature,
                               area.queryBox, queryColumns, queryBoxCount, queryCursor);
  }
  for (int k = 0; k < nqu; ++k) {
    const ListEntry& qe = area.queryList[queryUnpaired[k]];
    dpen += OrientationPenalty(qe.x, qe.y, qe.direction, qe.curvature, area.refBox, refColumns, refBoxCount, refCursor);
  }
  out.dpen = static_cast<int>(std::min<std::int64_t>(dpen, 1 << 30));
  {
    // Now only the votes are missing: R and A are at least 0, and Jc at
    // most the cells of their window.
    auto penalties = [&](std::int64_t k) {
      return (k >> 9) + (out.g + out.h > 0 ? ((dpen / (out.g + out.h)) * (k >> 15)) >> 6 : 0);
    };
    std::int64_t windowCells = 0;
    if (common.x0 <= common.x1 && common.y0 <= common.y1) {
      auto cells = [](int lo, int hi) { return (std::clamp(hi, 0, 511) >> 3) - (std::clamp(lo, 0, 511) >> 3) + 11; };
      windowCells = std::int64_t{cells(common.x0, common.x1)} * cells(common.y0, common.y1);
    }
    std::int64_t low = 128 * std::int64_t{out.ssing} - penalties(kMin + 54 * windowCells * qualities * 7) + 6000;
    if (low < 0) low >>= 2;
    low += 64 * std::int64_t{in.support};
    const bool positive = qualities >= 0 && RotationPenalty((12 * std::max<std::int64_t>(low, 0)) >> 10, in.theta,
                                                            in.correction) > 0;
    if (belowFloor(boundOf(penalties(kMin)), positive)) return out.score;
  }

  const ScoreTerms terms{kMin, qualities, dpen, out.g + out.h, out.ssing, in.support, in.theta, in.correction,
                         in.floor, in.positiveMatters};
  const ScoreTerms* stop = in.floor >= 0 ? &terms : nullptr;
  const VoteStamps stamps{paired, np, missing, nm, in.querySingular, in.refSingular, singularPartner, singularZ, nqs};
  const VoteResult votes = wide ? AccumulateVotesWide(area, common, stamps, stop, aMax)
                                : AccumulateVotes<NarrowRows>(area, common, stamps, stop, aMax);
  if (votes.stopped) {
    out.score = votes.score;
    return out.score;
  }
  out.r = votes.r;
  out.a = votes.a;
  out.jc = votes.jc;
  out.score = terms.Of(out.a, out.r, out.jc);
  return out.score;
}

}  // namespace

int ScoreCorrespondences(const ScoreInput& in, ScoreArea& area, ScoreParts* parts) noexcept {
  return Score(in, area, parts, Wide());
}

int ScoreCorrespondencesNarrow(const ScoreInput& in, ScoreArea& area, ScoreParts* parts) noexcept {
  return Score(in, area, parts, false);
}

}  // namespace fpalgo
