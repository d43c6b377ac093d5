// Pair lists of the two templates and the correspondences between them.
// Pairs are described by length and by the directions of their minutiae
// relative to the joining line, which a turn or move leaves unchanged.
#include <algorithm>
#include <cstdlib>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/matcher_area.h"

namespace fpalgo {

PassArea& PassAreaOf(std::uint8_t* workspace) noexcept {
  return *reinterpret_cast<PassArea*>(workspace + kPassAreaOffset);
}

int ListMinutiaPairs(std::uint32_t* keys, const MatcherMinutia* m, int count,
                     std::uint32_t bound) noexcept {
  count = std::min(count, 128);
  int u = 0;
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      const std::int64_t dx = m[j].x - m[i].x, dy = m[j].y - m[i].y;
      const std::uint64_t d = static_cast<std::uint64_t>(dx * dx + dy * dy);
      // The key is made only within the bound: D x 16384 would not fit beyond.
      if (d <= bound) keys[u++] = static_cast<std::uint32_t>(d * 16384 + i * 128 + j);
    }
  }
  return u;
}

void ExpandPairKeys(MinutiaPair* out, const std::uint32_t* keys, int first, int end) noexcept {
  const auto& ceilSqrt = Tables().ceilSqrt;
  std::uint32_t n = 35;
  for (int k = first; k < end; ++k) {
    MinutiaPair p{};
    p.d = keys[k] >> 14;
    p.i = static_cast<std::uint8_t>((keys[k] >> 7) & 127);
    p.j = static_cast<std::uint8_t>(keys[k] & 127);
    if (p.d < 1225) {
      p.n = ceilSqrt[p.d];
    } else {
      while (n * n < p.d) ++n;
      p.n = static_cast<std::uint16_t>(n);
    }
    if (p.n < 2) p.n = 2;
    out[k] = p;
  }
  out[end] = MinutiaPair{};
  out[end].d = kEndRecord;
}

int ComputePairAngles(MinutiaPair* records, const MatcherMinutia* m, std::uint32_t bound) noexcept {
  const MatcherTables& t = Tables();
  int k = 0;
  for (; records[k].d != kEndRecord && records[k].d <= bound; ++k) {
    MinutiaPair& p = records[k];
    const MatcherMinutia& a = m[p.i];
    const MatcherMinutia& b = m[p.j];
    p.phi = Atan2Byte(t, b.x - a.x, b.y - a.y);
    p.alphaPlus12 = static_cast<std::uint8_t>(a.direction - p.phi + 12);
    p.betaMinus116 = static_cast<std::uint8_t>(b.direction - p.phi - 116);
    p.markI = a.mark;
    p.markJ = b.mark;
  }
  return k;
}

Bounds TemplateBounds(const MatcherMinutia* m, int count) noexcept {
  Bounds b{0, 0, 0, 0};
  if (count <= 0) return b;
  b.minX = b.maxX = m[0].x;
  b.minY = b.maxY = m[0].y;
  for (int k = 1; k < count; ++k) {
    b.minX = std::min(b.minX, m[k].x);
    b.maxX = std::max(b.maxX, m[k].x);
    b.minY = std::min(b.minY, m[k].y);
    b.maxY = std::max(b.maxY, m[k].y);
  }
  return b;
}

namespace {

std::uint32_t WidenedBound(const MinutiaPair& p) {
  return p.d + Tables().toleranceUpper[std::min<int>(p.n, 379)];
}

}  // namespace

int BuildReferencePairs(MatcherState& state) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  MinutiaPair* refs = ReferencePairsOf(state.workspace);
  std::uint32_t* keys = QueryKeysOf(state.workspace);
  const MatcherTemplate& a = state.slotA;
  area.bounds[0] = TemplateBounds(a.minutiae, a.count);
  int r = ListMinutiaPairs(keys, a.minutiae, a.count, state.params.referencePairBound);
  SortPairKeys(keys, static_cast<std::size_t>(r));
  r = std::min(r, kPairCapacity);
  ExpandPairKeys(refs, keys, 0, r);
  PassLists& lists = area.lists[0];
  lists = PassLists{};
  lists.reference = refs;
  lists.referenceCount = r;
  if (r > 0) {
    ComputePairAngles(refs, a.minutiae, kEndRecord - 1);
    lists.queryBound = WidenedBound(refs[r - 1]);
  }
  state.referencePairs[0].records = state.workspace + kReferencePairsOffset;
  state.referencePairs[0].count = r;
  return r;
}

bool BuildQueryPairs(MatcherState& state) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  PassLists& lists = area.lists[0];
  const MinutiaPair* refs = lists.reference;
  const int r = lists.referenceCount;
  if (r <= 3) return false;
  std::uint32_t* keys = QueryKeysOf(state.workspace);
  const MatcherTemplate& b = state.slotB;
  const int u = ListMinutiaPairs(keys, b.minutiae, b.count, kQueryPairBound);

  const std::uint32_t firstBound = refs[std::min(r, kPairWindow) - 1].d;
  int h = static_cast<int>(PartitionKeys(keys, static_cast<std::size_t>(u), firstBound * 16384 + 16383));
  SortPairKeys(keys, static_cast<std::size_t>(h));
  if (h > kPairCapacity - 1) h = kPairCapacity;
  const int stepThree = h;
  if (r > kPairWindow && h < kPairWindow) {
    int w = kPairWindow;
    while (h < u) {
      const std::uint64_t bound = std::uint64_t{WidenedBound(refs[w - 1])} * 16384 + 16383;
      const auto k = PartitionKeys(keys + h, static_cast<std::size_t>(u - h),
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu)));
      SortPairKeys(keys + h, k);
      h += static_cast<int>(k);
      if (h >= kPairWindow) {
        h = kPairWindow;
        break;
      }
      if (w >= r) break;
      w = std::min(r, w + 100);
    }
  }
  area.keyCount = u;
  area.keptCount = h;
  lists.query = area.queryPairs;
  lists.queryCount = h;
  lists.referenceNormaliser = std::min(r, kPairWindow);
  lists.queryNormaliser = std::min(h, kPairWindow);
  if (r <= kPairWindow) {
    lists.supportWindow = std::min(h, kPairWindow);
  } else {
    lists.supportWindow = stepThree >= kPairWindow ? kPairWindow : stepThree;
  }
  ExpandPairKeys(area.queryPairs, keys, 0, h);
  state.queryPairs[0].records = reinterpret_cast<std::uint8_t*>(area.queryPairs);
  state.queryPairs[0].count = h;
  return h >= 3;
}

void PreparePassTwo(MatcherState& state) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  std::uint32_t* keys = QueryKeysOf(state.workspace);
  const int u = area.keyCount;
  const int h = area.keptCount;
  const int l = std::min(u, kPairCapacity);
  state.passTwoQueryCount = 0;
  if (l <= 0) return;
  SortPairKeys(keys + h, static_cast<std::size_t>(u - h));
  if (l > h) ExpandPairKeys(area.queryPairs, keys, h, l);
  area.queryPairs[l] = MinutiaPair{};
  area.queryPairs[l].d = kEndRecord;

  const MinutiaPair* refs = area.lists[0].reference;
  const int r = area.lists[0].referenceCount;
  auto upperBound = [&](int from, std::uint32_t value) {
    return static_cast<int>(std::upper_bound(refs + from, refs + r, value,
                                             [](std::uint32_t v, const MinutiaPair& p) { return v < p.d; }) -
                            refs);
  };
  int v = upperBound(0, area.queryPairs[std::min(l, kPairWindow) - 1].d);
  if (v < kPairWindow && l > kPairWindow) v = upperBound(v, area.queryPairs[l - 1].d);
  v = std::min(v, kPairWindow);
  if (v <= 0) return;

  const std::uint32_t bound = WidenedBound(refs[v - 1]);
  const MatcherTemplate& b = state.slotB;
  const int processed = ComputePairAngles(area.queryPairs, b.minutiae, bound);
  area.queryPairs[processed] = MinutiaPair{};
  area.queryPairs[processed].d = kEndRecord;

  PassLists& lists = area.lists[1];
  lists.reference = area.queryPairs;
  lists.referenceCount = processed;
  lists.query = ReferencePairsOf(state.workspace);
  lists.queryCount = v;
  lists.queryBound = bound;
  lists.referenceNormaliser = std::min(processed, kPairWindow);
  lists.queryNormaliser = std::min(v, kPairWindow);
  lists.supportWindow = std::min(v, kPairWindow);
  area.bounds[1] = TemplateBounds(b.minutiae, b.count);
  state.referencePairs[1].records = reinterpret_cast<std::uint8_t*>(area.queryPairs);
  state.referencePairs[1].count = processed;
  state.queryPairs[1].records = state.workspace + kReferencePairsOffset;
  state.queryPairs[1].count = v;
  state.passTwoQueryCount = v;
}

namespace {

// The reference records by their first relative angle, in groups of 8 units;
// each group keeps the records' list positions in list order. A query pair
// then visits only the groups its agreement window can reach.
constexpr int kAngleGroups = 32;

struct AngleIndex {
  std::uint16_t start[kAngleGroups + 1];
  std::uint16_t at[kAngleGroups];  // per group, its first record at or after the search position
  std::uint16_t positions[kPairCapacity + 1];
  // What the search tests of each record, beside its position.
  std::uint32_t d[kPairCapacity + 1];
  std::uint8_t alphaPlus12[kPairCapacity + 1];
  std::uint8_t betaMinus116[kPairCapacity + 1];
};

void BuildAngleIndex(const MinutiaPair* refs, int count, AngleIndex& index) {
  std::uint16_t size[kAngleGroups] = {};
  for (int k = 0; k < count; ++k) ++size[refs[k].alphaPlus12 >> 3];
  index.start[0] = 0;
  for (int g = 0; g < kAngleGroups; ++g) {
    index.start[g + 1] = static_cast<std::uint16_t>(index.start[g] + size[g]);
    index.at[g] = index.start[g];
  }
  std::uint16_t fill[kAngleGroups];
  std::copy(index.start, index.start + kAngleGroups, fill);
  for (int k = 0; k < count; ++k) {
    const int e = fill[refs[k].alphaPlus12 >> 3]++;
    index.positions[e] = static_cast<std::uint16_t>(k);
    index.d[e] = refs[k].d;
    index.alphaPlus12[e] = refs[k].alphaPlus12;
    index.betaMinus116[e] = refs[k].betaMinus116;
  }
}

}  // namespace

int FindPairMatches(const PassLists& lists, const MatcherMinutia* query, PairMatch* out,
                    std::int32_t* rotationHistogram) noexcept {
  const MatcherTables& t = Tables();
  std::fill(rotationHistogram, rotationHistogram + 256, 0);
  if (lists.queryCount <= 0) return 0;
  std::uint32_t bound = lists.queryBound;
  bound = std::min(bound, lists.query[lists.queryCount - 1].d);
  const MinutiaPair* refs = lists.reference;
  // Only the records within reach of the longest query pair walked are ever
  // compared: the index holds those.
  std::uint64_t reach = 0;
  for (int qi = 0; qi < lists.queryCount && lists.query[qi].d <= bound; ++qi) {
    const MinutiaPair& qp = lists.query[qi];
    reach = std::max(reach, std::uint64_t{qp.d} + t.toleranceUpper[std::min<int>(qp.n, 379)]);
  }
  int refCount = std::min(lists.referenceCount, kPairCapacity);
  refCount = static_cast<int>(
      std::upper_bound(refs, refs + refCount, reach,
                       [](std::uint64_t v, const MinutiaPair& r) { return v < r.d; }) -
      refs);
  AngleIndex index;
  BuildAngleIndex(refs, refCount, index);
  // Matches of one query pair, as list position x 2 + reversed.
  std::uint32_t found[2 * (kPairCapacity + 1)];
  int pos = 0;
  int count = 0;
  for (int qi = 0; qi < lists.queryCount; ++qi) {
    MinutiaPair& qp = lists.query[qi];
    if (qp.d > bound) break;
    const MatcherMinutia& mi = query[qp.i];
    const MatcherMinutia& mj = query[qp.j];
    const int phi = Atan2Byte(t, mj.x - mi.x, mj.y - mi.y);
    const int alpha = static_cast<int>(mi.direction) - phi;
    const int beta = static_cast<int>(mj.direction) - phi;
    qp.phi = static_cast<std::uint8_t>(phi);
    qp.alphaPlus12 = static_cast<std::uint8_t>(alpha + 12);
    qp.betaMinus116 = static_cast<std::uint8_t>(beta - 116);
    qp.markI = mi.mark;
    qp.markJ = mj.mark;

    const int n = std::min<int>(qp.n, 379);
    const std::int64_t low = std::int64_t{qp.d} - t.toleranceLower[n];
    // Each group's read position stays on its first record at or after pos.
    while (pos < refCount && std::int64_t{refs[pos].d} < low) {
      ++index.at[refs[pos].alphaPlus12 >> 3];
      ++pos;
    }
    if (pos >= refCount && qp.d > 1224) break;
    const std::uint64_t high = std::uint64_t{qp.d} + t.toleranceUpper[n];
    // Each agreement test as one byte difference: |x' - x| <= 12 exactly
    // when (x' - x + 12) mod 256 <= 24, which is also the weight's index.
    const int first[2] = {alpha, beta - 128};
    const int second[2] = {beta + 128, alpha};
    int nf = 0;
    for (int reversed = 0; reversed < 2; ++reversed) {
      // alpha' + 12 lies within first .. first + 24 (mod 256).
      const int g0 = (first[reversed] & 0xFF) >> 3;
      for (int step = 0; step < 4; ++step) {
        const int g = (g0 + step) & (kAngleGroups - 1);
        for (int e = index.at[g]; e < index.start[g + 1]; ++e) {
          if (index.d[e] > high) break;
          const unsigned ia = (index.alphaPlus12[e] - first[reversed]) & 0xFFu;
          const unsigned ib = (index.betaMinus116[e] - second[reversed] + 256) & 0xFFu;
          if (ia > 24 || ib > 24) continue;
          found[nf++] = static_cast<std::uint32_t>(2 * index.positions[e] + reversed);
        }
      }
    }
    // In list order, the direct match of a record before its reversed one;
    // mostly a handful, sorted by insertion.
    if (nf > 32) {
      std::sort(found, found + nf);
    } else {
      for (int f = 1; f < nf; ++f) {
        const std::uint32_t v = found[f];
        int at = f;
        for (; at > 0 && found[at - 1] > v; --at) found[at] = found[at - 1];
        found[at] = v;
      }
    }
    for (int f = 0; f < nf; ++f) {
      const int k = static_cast<int>(found[f] >> 1);
      const int reversed = static_cast<int>(found[f] & 1);
      const MinutiaPair& rp = refs[k];
      const int markFirst = reversed ? qp.markJ : qp.markI;
      const int markSecond = reversed ? qp.markI : qp.markJ;
      if (std::abs(rp.markI - markFirst) > 16 || std::abs(rp.markJ - markSecond) > 16) continue;
      const unsigned ia = (rp.alphaPlus12 - first[reversed]) & 0xFFu;
      const unsigned ib = (rp.betaMinus116 - second[reversed] + 256) & 0xFFu;
      const int wAlpha = kAngleAgreementWeight[ia];
      const int wBeta = kAngleAgreementWeight[ib];
      const int queryAngle = (phi + (reversed ? 128 : 0)) & 0xFF;
      if (qp.d > 1224) rotationHistogram[(rp.phi - queryAngle) & 0xFF] += wAlpha + wBeta - 14;
      if (count >= kPairCapacity) continue;
      PairMatch& m = out[count++];
      m.query1 = reversed ? qp.j : qp.i;
      m.query2 = reversed ? qp.i : qp.j;
      m.wAlpha = static_cast<std::uint8_t>(wAlpha);
      m.queryAngle = static_cast<std::uint8_t>(queryAngle);
      m.refI = rp.i;
      m.refJ = rp.j;
      m.refBetaMinus116 = rp.betaMinus116;
      m.refPhi = rp.phi;
      m.wBeta = static_cast<std::uint8_t>(wBeta);
      m.agrees = 0;
      m.support = 0;
      m.reversed = static_cast<std::uint8_t>(reversed);
      m.refPos = static_cast<std::uint16_t>(k);
      m.queryPos = static_cast<std::uint16_t>(qi);
    }
  }
  out[count] = PairMatch{};
  out[count].agrees = 0xEE;
  return count;
}

}  // namespace fpalgo
