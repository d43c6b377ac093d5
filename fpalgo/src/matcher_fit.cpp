// Support of a candidate alignment, the one-to-one assignment of query to
// reference minutiae it implies, and the least-squares fit that refines it.
#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <immintrin.h>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/matcher_area.h"
#include "bit_positions.h"
#include "vector_io.h"

namespace fpalgo {

namespace {

// The matches that agree with the rotation under test, in list order: all
// of them read through their mark, or the list of them that the vote kept,
// whose marks need not be read (nor set).
struct AllMatches {
  int count;
  int operator[](int k) const { return k; }
  static bool Agrees(const PairMatch& m) { return m.agrees == 1; }
};
struct ListedMatches {
  const std::uint16_t* at;
  int count;
  int operator[](int k) const { return at[k]; }
  static bool Agrees(const PairMatch&) { return true; }
};

// Whether both ends of a match lie within 16 in direction and 15 in
// distance, the two ends side by side in SSE2 lanes. A minutia is (y, x,
// direction, bytes), so one subtraction gives its differences.
[[gnu::always_inline]] inline bool BothNear(const MatcherMinutia& ri, const MatcherMinutia& q1,
                                            const MatcherMinutia& rj, const MatcherMinutia& q2) noexcept {
  const __m128i gi = _mm_sub_epi32(Load(&ri), Load(&q1));
  const __m128i gj = _mm_sub_epi32(Load(&rj), Load(&q2));
  // Differences saturated to 16 bits (-32767 at least, so that two squares
  // still fit), which keeps far ones far: lanes 0 and 2 hold the squared
  // distances of the two ends.
  const __m128i p = _mm_max_epi16(_mm_packs_epi32(gi, gj), _mm_set1_epi16(-32767));
  const __m128i distanceFar = _mm_cmpgt_epi32(_mm_madd_epi16(p, p), _mm_set1_epi32(225));
  // The direction differences' low bytes as signed 256ths, lanes 0 and 1.
  const __m128i turns = _mm_srai_epi32(_mm_slli_epi32(_mm_unpackhi_epi32(gi, gj), 24), 24);
  const __m128i turnFar = _mm_or_si128(_mm_cmpgt_epi32(turns, _mm_set1_epi32(16)),
                                       _mm_cmplt_epi32(turns, _mm_set1_epi32(-16)));
  const int far = (_mm_movemask_ps(_mm_castsi128_ps(distanceFar)) & 0b0101) |
                  (_mm_movemask_ps(_mm_castsi128_ps(turnFar)) & 0b0011);
  return far == 0;
}

// The weight of a match whose ends lie close: from its pair records and
// the difference of its ends' direction differences only.
[[gnu::always_inline]] inline std::uint8_t MatchWeight(const MatcherTables& t, const MatcherMinutia* reference,
                                                       const MatcherMinutia* query, const PassLists& lists,
                                                       const PairMatch& m) noexcept {
  const int di = AngleDiff(static_cast<int>(reference[m.refI].direction),
                           static_cast<int>(query[m.query1].direction));
  const int dj = AngleDiff(static_cast<int>(reference[m.refJ].direction),
                           static_cast<int>(query[m.query2].direction));
  const MinutiaPair& rp = lists.reference[m.refPos];
  const MinutiaPair& qp = lists.query[m.queryPos];
  // The shorter pair's length, by a mask: which list holds it follows no
  // pattern a branch could learn.
  const int refShorter = -static_cast<int>(rp.d < qp.d);  // all ones or zero
  const int n = std::min((rp.n & refShorter) | (qp.n & ~refShorter), 379);
  // Both quotients in 32 bits, whose division is quicker: squared
  // lengths lie below 2^18, so their difference times 128 fits.
  const std::uint32_t dd = rp.d > qp.d ? rp.d - qp.d : qp.d - rp.d;
  const int k128 = static_cast<int>(std::min<std::uint32_t>(128, dd * 128 / t.toleranceUpper[n]));

  const int alphaQ = qp.alphaPlus12 - 12;
  const int betaQ = qp.betaMinus116 + 116;
  const int a = m.reversed ? betaQ - 128 : alphaQ;
  const int b = m.reversed ? alphaQ - 128 : betaQ;
  const int e1 = AngleDiff(rp.alphaPlus12 - 12, a);
  const int e3 = AngleDiff(rp.betaMinus116 + 116, b);
  const int e2 = AngleDiff(di, dj);
  const int q = e1 * e1 + e2 * e2 + e3 * e3;
  const int g = q < 400 ? kSupportAngleWeight[static_cast<std::size_t>(q)] : 469 - q;
  if (g <= 0) return 0;

  const std::int64_t av = (std::int64_t{kLengthDifferenceWeight[k128]} * g * 2925) >> 9;
  const std::int64_t factor = (std::int64_t{n} * 13844 + 991043) * (64 - k128) + 0x35C00000;
  const std::int64_t bv = std::int64_t{kPairLengthPrior[n]} * (static_cast<std::uint32_t>(factor) >> 21);
  // av is below 2^19 and |bv| below 2^27, so the quotient's terms fit.
  const std::int64_t total = av + bv;
  const std::uint32_t weight =
      total > 0 ? static_cast<std::uint32_t>(258 * av) / static_cast<std::uint32_t>(total) : 0;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(weight, 255));
}

template <typename Matches>
int SupportOf(const MatcherMinutia* reference, const MatcherMinutia* query, const PassLists& lists,
              PairMatch* matches, Matches which, std::int16_t* known = nullptr) noexcept {
  const MatcherTables& t = Tables();
  // The agreeing matches whose both ends lie close in position and
  // direction, listed without branches: which ones do follows no pattern a
  // branch could learn. The others keep no support.
  std::uint16_t close[kPairCapacity + 1];
  int closeCount = 0;
  const int count = std::min(which.count, kPairCapacity + 1);  // the most a match list holds
  for (int w = 0; w < count; ++w) {
    const int k = which[w];
    PairMatch& m = matches[k];
    const bool agrees = Matches::Agrees(m);
    m.support = agrees ? 0 : m.support;
    const bool near = BothNear(reference[m.refI], query[m.query1], reference[m.refJ], query[m.query2]);
    close[closeCount] = static_cast<std::uint16_t>(k);
    closeCount += agrees & near;
  }

  int sum = 0;
  for (int w = 0; w < closeCount; ++w) {
    PairMatch& m = matches[close[w]];
    if (known != nullptr && known[close[w]] >= 0) {
      m.support = static_cast<std::uint8_t>(known[close[w]]);
      sum += m.support;
      continue;
    }
    m.support = MatchWeight(t, reference, query, lists, m);
    if (known != nullptr) known[close[w]] = m.support;
    sum += m.support;
  }
  return sum;
}

// The assignment over the live matches: those with support, in list order.
int AssignLive(int* partial, int* assignedCount, AssignedPair* assigned, AssignmentArea& area,
               int referenceCount, int queryCount, int supportWindow, const PairMatch* matches,
               const std::uint16_t* live, int liveCount) noexcept {
  std::fill(area.head, area.head + kMatcherMaxMinutiae, std::int16_t{-1});
  int cells = 0;
  auto add = [&](int ref, int q, int w) {
    for (int c = area.head[ref]; c >= 0; c = area.cells[c].next) {
      if (area.cells[c].query == q) {
        area.cells[c].weight += w;
        return;
      }
    }
    AssignmentArea::Cell& cell = area.cells[cells];
    cell.weight = w;
    cell.next = -1;
    cell.query = static_cast<std::uint8_t>(q);
    if (area.head[ref] < 0) {
      area.head[ref] = static_cast<std::int16_t>(cells);
    } else {
      area.cells[area.tail[ref]].next = static_cast<std::int16_t>(cells);
    }
    area.tail[ref] = static_cast<std::int16_t>(cells);
    ++cells;
  };
  for (int w = 0; w < liveCount; ++w) {
    const PairMatch& m = matches[live[w]];
    add(m.refI, m.query1, m.support);
    add(m.refJ, m.query2, m.support);
  }

  // A query's weight is read only once it has a reference.
  int slotRef[kMatcherMaxMinutiae];
  int slotWeight[kMatcherMaxMinutiae];
  std::fill(slotRef, slotRef + kMatcherMaxMinutiae, -1);
  for (int r = 0; r < referenceCount; ++r) {
    int pick = -1;
    for (int c = area.head[r]; c >= 0; c = area.cells[c].next) {
      if (pick < 0 || area.cells[c].weight > area.cells[pick].weight) pick = c;
    }
    if (pick < 0) continue;
    const int q = area.cells[pick].query;
    if (slotRef[q] < 0 || area.cells[pick].weight > slotWeight[q]) {
      slotRef[q] = r;
      slotWeight[q] = area.cells[pick].weight;
    }
  }

  // At most 1400 supports of 255: every sum fits 32 bits.
  std::int32_t score[kMatcherMaxMinutiae] = {};
  std::int32_t total = 0, part = 0;
  bool withinWindow = true;
  for (int w = 0; w < liveCount; ++w) {
    const PairMatch& m = matches[live[w]];
    withinWindow = withinWindow & (m.queryPos < supportWindow);
    // Adds 0 when the pair is not the one assigned, rather than branching.
    const bool assignedPair = (slotRef[m.query1] == m.refI) & (slotRef[m.query2] == m.refJ);
    const int support = m.support & -static_cast<int>(assignedPair);
    score[m.query1] += support;
    score[m.query2] += support;
    total += support;
    part += withinWindow ? support : 0;
  }
  int n = 0;
  for (int q = 0; q < queryCount && q < kMatcherMaxMinutiae; ++q) {
    // Written always, kept when scored: n never passes q.
    assigned[n].query = static_cast<std::uint8_t>(q);
    assigned[n].ref = static_cast<std::uint8_t>(slotRef[q]);
    assigned[n].score = static_cast<std::uint32_t>(std::min<std::int32_t>(score[q], 0xFFFF));
    n += score[q] != 0;
  }
  *assignedCount = n;
  *partial = static_cast<int>(part);
  return static_cast<int>(total);
}

template <typename Matches>
int Assign(int* partial, int* assignedCount, AssignedPair* assigned, AssignmentArea& area,
           int referenceCount, int queryCount, int supportWindow, const PairMatch* matches,
           Matches which) noexcept {
  // The matches with support, in list order, listed without branches:
  // about half of them have none, in no pattern a branch could learn.
  std::uint16_t live[kPairCapacity + 1];
  int liveCount = 0;
  const int count = std::min(which.count, kPairCapacity + 1);  // the most a match list holds
  for (int w = 0; w < count; ++w) {
    const int k = which[w];
    const PairMatch& m = matches[k];
    live[liveCount] = static_cast<std::uint16_t>(k);
    liveCount += (m.support != 0) & Matches::Agrees(m);
  }
  return AssignLive(partial, assignedCount, assigned, area, referenceCount, queryCount, supportWindow, matches,
                    live, liveCount);
}

}  // namespace

int TranslationSupport(const MatcherMinutia* reference, const MatcherMinutia* query,
                       const PassLists& lists, PairMatch* matches, int matchCount) noexcept {
  return SupportOf(reference, query, lists, matches, AllMatches{matchCount});
}

int TranslationSupport(const MatcherMinutia* reference, const MatcherMinutia* query,
                       const PassLists& lists, PairMatch* matches, const std::uint16_t* agreeing,
                       int agreeingCount) noexcept {
  return SupportOf(reference, query, lists, matches, ListedMatches{agreeing, agreeingCount});
}

int TranslationSupport(const MatcherMinutia* reference, const MatcherMinutia* query,
                       const PassLists& lists, PairMatch* matches, const std::uint16_t* agreeing,
                       int agreeingCount, std::int16_t* known) noexcept {
  return SupportOf(reference, query, lists, matches, ListedMatches{agreeing, agreeingCount}, known);
}

namespace {

// The positions e of the ends close at the move, in order; returns their
// count. The ends are moved, saturated and squared as BothNear does; a step
// writes as many positions as it reads ends and keeps the close ones.
int CloseEndsNarrow(const TurnedEnds* ends, int endCount, int dy, int dx, std::uint16_t* close) noexcept {
  const __m128i move = _mm_setr_epi32(dy, dx, dy, dx);
  const __m128i least = _mm_set1_epi16(-32767);
  const __m128i reach = _mm_set1_epi32(225);
  int n = 0;
  for (int e = 0; e < endCount; e += 4) {
    const __m128i a = _mm_sub_epi32(Load(ends + e), move);
    const __m128i b = _mm_sub_epi32(Load(ends + e + 1), move);
    const __m128i c = _mm_sub_epi32(Load(ends + e + 2), move);
    const __m128i d = _mm_sub_epi32(Load(ends + e + 3), move);
    const __m128i ab = _mm_max_epi16(_mm_packs_epi32(a, b), least);
    const __m128i cd = _mm_max_epi16(_mm_packs_epi32(c, d), least);
    const __m128i farAB = _mm_cmpgt_epi32(_mm_madd_epi16(ab, ab), reach);
    const __m128i farCD = _mm_cmpgt_epi32(_mm_madd_epi16(cd, cd), reach);
    // A match per 32-bit lane, its two ends in the halves.
    const __m128i near = _mm_cmpeq_epi32(_mm_packs_epi32(farAB, farCD), _mm_setzero_si128());
    int mask = _mm_movemask_ps(_mm_castsi128_ps(near));
    mask &= (1 << std::min(endCount - e, 4)) - 1;
    const std::uint64_t at = kBitPositions[static_cast<std::size_t>(mask)] +
                             static_cast<std::uint64_t>(e) * 0x0001000100010001u;
    std::memcpy(close + n, &at, sizeof at);
    n += kBitCounts[static_cast<std::size_t>(mask)];
  }
  return n;
}

[[gnu::target("avx2")]] inline __m256i TwoEnds(const TurnedEnds* ends) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ends));
}

[[gnu::target("avx2")]] int CloseEndsWide(const TurnedEnds* ends, int endCount, int dy, int dx,
                                          std::uint16_t* close) noexcept {
  const __m256i move = _mm256_setr_epi32(dy, dx, dy, dx, dy, dx, dy, dx);
  const __m256i least = _mm256_set1_epi16(-32767);
  const __m256i reach = _mm256_set1_epi32(225);
  int n = 0;
  for (int e = 0; e < endCount; e += 8) {
    const __m256i a = _mm256_sub_epi32(TwoEnds(ends + e), move);
    const __m256i b = _mm256_sub_epi32(TwoEnds(ends + e + 2), move);
    const __m256i c = _mm256_sub_epi32(TwoEnds(ends + e + 4), move);
    const __m256i d = _mm256_sub_epi32(TwoEnds(ends + e + 6), move);
    const __m256i ab = _mm256_max_epi16(_mm256_packs_epi32(a, b), least);
    const __m256i cd = _mm256_max_epi16(_mm256_packs_epi32(c, d), least);
    const __m256i farAB = _mm256_cmpgt_epi32(_mm256_madd_epi16(ab, ab), reach);
    const __m256i farCD = _mm256_cmpgt_epi32(_mm256_madd_epi16(cd, cd), reach);
    const __m256i near = _mm256_cmpeq_epi32(_mm256_packs_epi32(farAB, farCD), _mm256_setzero_si256());
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(near)) & kInterleaved.first[std::min(endCount - e, 8)];
    const __m128i at = _mm_add_epi16(Load(kInterleaved.at[mask]), _mm_set1_epi16(static_cast<short>(e)));
    Store(close + n, at);
    n += kInterleaved.count[mask];
  }
  return n;
}

template <bool kWide>
int SupportAtMove(const MatcherMinutia* reference, const MatcherMinutia* query, const PassLists& lists,
                  const PairMatch* matches, const TurnedEnds* ends, const std::uint16_t* endMatch, int endCount,
                  int dy, int dx, std::int16_t* known, std::uint16_t* close, int* closeCount) noexcept {
  const int n = kWide ? CloseEndsWide(ends, endCount, dy, dx, close) : CloseEndsNarrow(ends, endCount, dy, dx, close);
  const MatcherTables& t = Tables();
  int sum = 0;
  for (int w = 0; w < n; ++w) {
    const int k = endMatch[close[w]];
    int weight = known[k];
    if (weight < 0) {
      weight = MatchWeight(t, reference, query, lists, matches[k]);
      known[k] = static_cast<std::int16_t>(weight);
    }
    sum += weight;
  }
  *closeCount = n;
  return sum;
}

}  // namespace

int MovedSupport(const MatcherMinutia* reference, const MatcherMinutia* query, const PassLists& lists,
                 const PairMatch* matches, const TurnedEnds* ends, const std::uint16_t* endMatch, int endCount,
                 int dy, int dx, std::int16_t* known, std::uint16_t* close, int* closeCount) noexcept {
  return Wide() ? SupportAtMove<true>(reference, query, lists, matches, ends, endMatch, endCount, dy, dx, known,
                                      close, closeCount)
                : SupportAtMove<false>(reference, query, lists, matches, ends, endMatch, endCount, dy, dx, known,
                                       close, closeCount);
}

int MovedSupportNarrow(const MatcherMinutia* reference, const MatcherMinutia* query, const PassLists& lists,
                       const PairMatch* matches, const TurnedEnds* ends, const std::uint16_t* endMatch,
                       int endCount, int dy, int dx, std::int16_t* known, std::uint16_t* close,
                       int* closeCount) noexcept {
  return SupportAtMove<false>(reference, query, lists, matches, ends, endMatch, endCount, dy, dx, known, close,
                              closeCount);
}

int AssignPairMatches(int* partial, int* assignedCount, AssignedPair* assigned,
                      AssignmentArea& area, int referenceCount, int queryCount,
                      int supportWindow, const PairMatch* matches, int matchCount) noexcept {
  return Assign(partial, assignedCount, assigned, area, referenceCount, queryCount, supportWindow,
                matches, AllMatches{matchCount});
}

int AssignPairMatches(int* partial, int* assignedCount, AssignedPair* assigned,
                      AssignmentArea& area, int referenceCount, int queryCount,
                      int supportWindow, const PairMatch* matches, const std::uint16_t* agreeing,
                      int agreeingCount) noexcept {
  return Assign(partial, assignedCount, assigned, area, referenceCount, queryCount, supportWindow,
                matches, ListedMatches{agreeing, agreeingCount});
}

int AssignSupportedMatches(int* partial, int* assignedCount, AssignedPair* assigned, AssignmentArea& area,
                           int referenceCount, int queryCount, int supportWindow, const PairMatch* matches,
                           const std::uint16_t* supported, int supportedCount) noexcept {
  return AssignLive(partial, assignedCount, assigned, area, referenceCount, queryCount, supportWindow, matches,
                    supported, std::min(supportedCount, kPairCapacity + 1));
}

namespace {

// Least-squares coefficient times 65536, or false when it does not fit the
// 32-bit arithmetic of the mapping.
bool Fixed(double v, std::int64_t& out) {
  const double scaled = std::nearbyint(v * 65536.0);
  if (!std::isfinite(scaled) || scaled > std::numeric_limits<std::int32_t>::max() ||
      scaled < std::numeric_limits<std::int32_t>::min()) {
    return false;
  }
  out = static_cast<std::int64_t>(scaled);
  return true;
}

struct Affine {
  std::int64_t a, b, c, d, e, f;
  std::int32_t X(std::int64_t x, std::int64_t y, std::int64_t shift) const {
    return static_cast<std::int32_t>((a * x + b * y + shift + 32768) >> 16);
  }
  std::int32_t Y(std::int64_t x, std::int64_t y, std::int64_t shift) const {
    return static_cast<std::int32_t>((d * x + e * y + shift + 32768) >> 16);
  }
};

// Whether the least-squares sums of the pairs are exact in doubles, and
// so the same in any order: every coordinate below 2^20, so every product
// below 2^40 and every sum of at most 112 of them below 2^53.
bool ExactSums(const MatcherMinutia* query, const MatcherMinutia* reference,
               const AssignedPair* pairs, int n) noexcept {
  constexpr std::int64_t kLimit = std::int64_t{1} << 20;
  bool exact = true;
  for (int k = 0; k < n; ++k) {
    const MatcherMinutia& q = query[pairs[k].query];
    const MatcherMinutia& r = reference[pairs[k].ref];
    exact = exact & (std::abs(std::int64_t{q.x}) < kLimit) & (std::abs(std::int64_t{q.y}) < kLimit) &
            (std::abs(std::int64_t{r.x}) < kLimit) & (std::abs(std::int64_t{r.y}) < kLimit);
  }
  return exact;
}

}  // namespace

int FitAffineAlignment(MatcherMinutia* query, int queryCount, const MatcherMinutia* reference,
                       MatcherSingularPoint* querySingular, int querySingularCount,
                       const AssignedPair* pairs, int pairCount) noexcept {
  if (pairCount < 3) return 0;
  const MatcherTables& t = Tables();
  int order[kMatcherMaxMinutiae];
  int n = std::min(pairCount, kMatcherMaxMinutiae);
  for (int k = 0; k < n; ++k) order[k] = k;

  if (n >= 13) {
    int diff[kMatcherMaxMinutiae];
    std::int64_t sum = 0;
    int lo = 1 << 30, hi = -(1 << 30);
    for (int k = 0; k < n; ++k) {
      diff[k] = AngleDiff(static_cast<int>(query[pairs[k].query].direction),
                          static_cast<int>(reference[pairs[k].ref].direction));
      sum += diff[k];
      lo = std::min(lo, diff[k]);
      hi = std::max(hi, diff[k]);
    }
    const std::int64_t s = sum - lo - hi;
    // 256 x s / (n - 2) through the reciprocal, floored.
    const std::int64_t mean = (256 * s * static_cast<std::int64_t>(t.reciprocal[static_cast<std::size_t>(n - 2)])) >> 24;
    std::int64_t deviation[kMatcherMaxMinutiae];
    int above = 0;
    for (int k = 0; k < n; ++k) {
      deviation[k] = std::abs(256 * std::int64_t{diff[k]} - mean);
      above += deviation[k] > 2304;
    }
    const int keep = std::max(12, n - n / 4);
    if (above <= n - keep && ExactSums(query, reference, pairs, n)) {
      // Every pair that deviates goes, and the sums below come out the
      // same in any order: no sort is needed.
      int kept = 0;
      for (int k = 0; k < n; ++k) {
        order[kept] = k;
        kept += deviation[k] <= 2304;
      }
      n = kept;
    } else {
      std::stable_sort(order, order + n, [&](int x, int y) { return deviation[x] > deviation[y]; });
      int first = 0;
      while (n - first > keep && deviation[order[first]] > 2304) ++first;
      std::copy(order + first, order + n, order);
      n -= first;
    }
  }

  double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0;
  double sxX = 0, syX = 0, sX = 0, sxY = 0, syY = 0, sY = 0;
  for (int k = 0; k < n; ++k) {
    const MatcherMinutia& q = query[pairs[order[k]].query];
    const MatcherMinutia& r = reference[pairs[order[k]].ref];
    const double x = q.x, y = q.y, rx = r.x, ry = r.y;
    sxx += x * x;
    sxy += x * y;
    sx += x;
    syy += y * y;
    sy += y;
    sxX += x * rx;
    syX += y * rx;
    sX += rx;
    sxY += x * ry;
    syY += y * ry;
    sY += ry;
  }
  const double m = n;
  auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23, double a31,
                 double a32, double a33) {
    return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
  };
  const double det = det3(sxx, sxy, sx, sxy, syy, sy, sx, sy, m);
  if (det == 0.0) return 0;
  const double a = det3(sxX, sxy, sx, syX, syy, sy, sX, sy, m) / det;
  const double b = det3(sxx, sxX, sx, sxy, syX, sy, sx, sX, m) / det;
  const double c = det3(sxx, sxy, sxX, sxy, syy, syX, sx, sy, sX) / det;
  const double d = det3(sxY, sxy, sx, syY, syy, sy, sY, sy, m) / det;
  const double e = det3(sxx, sxY, sx, sxy, syY, sy, sx, sY, m) / det;
  const double f = det3(sxx, sxy, sxY, sxy, syy, syY, sx, sy, sY) / det;
  Affine fit{};
  if (!Fixed(a, fit.a) || !Fixed(b, fit.b) || !Fixed(c, fit.c) || !Fixed(d, fit.d) ||
      !Fixed(e, fit.e) || !Fixed(f, fit.f)) {
    return 0;
  }
  if (fit.a < 53248 || fit.a > 80659 || fit.e < 53248 || fit.e > 80659) return 0;
  if (std::abs(fit.c) > 13107200 || std::abs(fit.f) > 13107200) return 0;

  for (int k = 0; k < queryCount; ++k) {
    MatcherMinutia& q = query[k];
    const std::int32_t x = fit.X(q.x, q.y, fit.c);
    const std::int32_t y = fit.Y(q.x, q.y, fit.f);
    const auto& v = t.directionVector[q.direction & 0xFF];
    q.direction = Atan2Byte(t, fit.X(v[0], v[1], 0), fit.Y(v[0], v[1], 0));
    q.x = x;
    q.y = y;
  }
  for (int k = 0; k < querySingularCount; ++k) {
    MatcherSingularPoint& p = querySingular[k];
    const std::int32_t x = fit.X(p.x, p.y, fit.c);
    const std::int32_t y = fit.Y(p.x, p.y, fit.f);
    for (auto& dir : p.directions) {
      const auto& v = t.directionVector[dir];
      dir = Atan2Byte(t, fit.X(v[0], v[1], 0), fit.Y(v[0], v[1], 0));
    }
    p.x = x;
    p.y = y;
  }
  const std::int64_t tt = (fit.b - fit.d) * 16384 / (fit.a + fit.e);
  const std::int64_t mag = (std::abs(tt) + 201) / 402;
  return static_cast<int>(tt < 0 ? -mag : mag);
}

}  // namespace fpalgo
