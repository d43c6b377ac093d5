// Pruning and selection of the candidates: facing endings joined across
// gaps, candidates near the background, crowded or paired ones and false
// endings along the border dropped, at most 100 kept.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// Join thresholds by floor(sqrt(d^2)), 1..15.
constexpr int kJoinThreshold[16] = {92, 92, 92, 93, 93, 93, 94, 95, 96, 98, 100, 102, 103, 104, 105, 105};

constexpr int kLineCapacity = 512;

// Takes the shorter way round the circle, so 5 and 235 in a turn of 240 are 10 apart, not 230.
// Both values must lie in 0..turn - 1.
int Fold(int a, int b, int turn) {
  const int d = std::abs(a - b);
  return d > turn / 2 ? turn - d : d;
}

int Distance2(const MinutiaCandidate& a, const MinutiaCandidate& b) {
  const int dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

bool NearBackground(const std::uint8_t* orientation, int y, int x, int below, int above) {
  // Cell c covers pixels 3c + 1 to 3c + 3, so pixel p lies in cell (p - 1) / 3. That offset makes
  // the uneven reaches symmetric: 8 and 6 cover 7 pixels either way, 17 and 15 cover 16. The
  // clamps ignore whatever falls outside the grid.
  const int r0 = std::max((y - below) / 3, 0), r1 = std::min((y + above) / 3, kRows - 1);
  const int c0 = std::max((x - below) / 3, 0), c1 = std::min((x + above) / 3, kCols - 1);
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) {
      if (Background(orientation[r * kCols + c])) return true;
    }
  }
  return false;
}

// The circular mean of the closest pair of three directions, or -1.
int ClosestPairMean(const int d[3], int turn, int largestAtLeast) {
  if (d[0] < 0 || d[1] < 0 || d[2] < 0) return -1;
  constexpr int kPairs[3][2] = {{1, 2}, {0, 1}, {0, 2}};
  int best = 0, smallest = turn, largest = 0;
  for (int p = 0; p < 3; ++p) {
    const int f = Fold(d[kPairs[p][0]], d[kPairs[p][1]], turn);
    if (f < smallest) {
      smallest = f;
      best = p;
    }
    largest = std::max(largest, f);
  }
  // Two branches in the same direction leave no usable pair, and a largest angle under the limit
  // means all three leave to much the same side.
  if (smallest == 0 || largest < largestAtLeast) return -1;
  const int a = d[kPairs[best][0]], b = d[kPairs[best][1]];
  const int diff = std::abs(a - b);
  if (diff <= turn / 2) return (a + b) >> 1;
  // The short arc crosses zero here, where a plain average would point the opposite way. For 230
  // and 10 of 240, diff is 220, half the arc is 10, and 230 + 10 wraps to 0.
  int m = ((turn - diff) >> 1) + std::max(a, b);
  if (m >= turn) m -= turn;
  return m;
}

void Compact(MinutiaCandidates& c) {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < c.count; ++i) {
    if (c.entries[i].direction != kInvalidDirection) c.entries[kept++] = c.entries[i];
  }
  c.count = kept;
}

}  // namespace

int IntSqrtTable(int value) noexcept {
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> t{};
    int r = 0;
    for (int v = 0; v < 65536; ++v) {
      while ((r + 1) * (r + 1) <= v) ++r;
      t[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(r);
    }
    return t;
  }();
  if (value < 0) return 0;
  return value >= 65536 ? 255 : table[static_cast<std::size_t>(value)];
}

// Stores the start point but not the end point, so a full trace has as many points as the longer
// axis has steps. The longer axis moves on every step; the shorter one moves when the error sum,
// in hundredths of a pixel, passes 50. With dx = 5 and dy = 2 the slope is 40 and y runs 0, 0, 1,
// 1, 2.
int TraceLine(int y1, int x1, int y2, int x2, int* ys, int* xs, int capacity) noexcept {
  const int dy = y2 - y1, dx = x2 - x1;
  const int longer = std::max(std::abs(dx), std::abs(dy));
  if (longer == 0) return 0;  // one point: no line, and no division by zero
  const int shorter = std::min(std::abs(dx), std::abs(dy));
  const int slope = shorter * 100 / longer;
  const bool alongX = std::abs(dx) >= std::abs(dy);
  const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  int y = y1, x = x1, accumulated = 0, n = 0;
  for (int i = 0; i < longer && n < capacity; ++i) {
    ys[n] = y;
    xs[n] = x;
    ++n;
    accumulated += slope;
    if (accumulated > 50) {
      accumulated -= 100;
      if (alongX) {
        y += sy;
      } else {
        x += sx;
      }
    }
    if (alongX) {
      x += sx;
    } else {
      y += sy;
    }
  }
  return n;
}

bool LineClearOfSkeleton(const std::uint8_t* image, int y1, int x1, int y2, int x2) noexcept {
  int ys[kLineCapacity], xs[kLineCapacity];
  const int n = TraceLine(y1, x1, y2, x2, ys, xs, kLineCapacity);
  // Only a stretch in the nearer half, counted from the first point, is tested, so swapping the
  // end points can change the answer. With 15 points it is indices 4 to 6; with 7 or fewer it is
  // empty and the line counts as clear.
  const int from = std::max(2, n / 5) + 1, to = std::min(n - 2, 4 * n / 10);
  for (int i = from; i <= to && i < n; ++i) {
    if (ys[i] < 0 || ys[i] >= H || xs[i] < 0 || xs[i] >= W) continue;
    if (image[At(ys[i], xs[i])] == 0) return false;
  }
  return true;
}

int BifurcationDirection(std::uint8_t* skeleton, int y, int x) noexcept {
  BranchTrace t = TraceBranchesLimited(skeleton, y, x, 10, 20);
  t.Restore(skeleton);
  const int mean = ClosestPairMean(t.direction, 240, 60);
  return mean < 0 ? kInvalidDirection : mean;
}

int JunctionDirection(std::uint8_t* skeleton, int y, int x) noexcept {
  BranchTrace t = TraceBranchesAcrossJunctions(skeleton, y, x);
  t.Restore(skeleton);
  const int mean = ClosestPairMean(t.direction, 256, 64);
  return mean < 0 ? 0xFFFF : mean;
}

// Greedy in list order: an ending joins the first later ending that passes the tests, not the
// nearest, and both are then out of play. Joins are drawn into the skeleton as they are found, so
// they can block later ones.
void PruneMinutiae(std::uint8_t* skeleton, MinutiaCandidates& candidates) noexcept {
  int ys[kLineCapacity], xs[kLineCapacity];
  const int count = static_cast<int>(candidates.count);
  for (int i = 0; i < count; ++i) {
    MinutiaCandidate& a = candidates.entries[i];
    for (int j = i + 1; j < count; ++j) {
      if (a.kind != kRidgeEnding || a.direction == kInvalidDirection) break;
      MinutiaCandidate& b = candidates.entries[j];
      if (b.kind != kRidgeEnding || b.direction == kInvalidDirection) continue;
      const int d2 = Distance2(a, b);
      // Two endings on one pixel have no line between them.
      if (d2 == 0 || d2 > 225 || Fold(a.direction, b.direction, 240) < 98) continue;
      // h points from a to b. Each ending's direction must lie at least t from the way to its
      // partner, that is, point away from the gap; t grows from 92 to 105 units of 1.5 degrees, so
      // wider gaps need better alignment.
      const int h = DirectionUnits240(b.x - a.x, b.y - a.y);
      const int t = kJoinThreshold[std::clamp(IntSqrtTable(d2), 1, 15)];
      if (Fold(h, a.direction, 240) < t || Fold((h + 120) % 240, b.direction, 240) < t) continue;
      const int n = TraceLine(a.y, a.x, b.y, b.x, ys, xs, kLineCapacity);
      bool clear = true;
      // Starts at 1 because point 0 is a's own pixel; b is not part of the trace. Adjacent endings
      // have no pixels between them, so they are dropped with nothing drawn.
      for (int k = 1; k < n && clear; ++k) clear = skeleton[At(ys[k], xs[k])] != 0;
      if (!clear) continue;
      for (int k = 1; k < n; ++k) skeleton[At(ys[k], xs[k])] = 0;
      a.direction = kInvalidDirection;
      b.direction = kInvalidDirection;
      break;
    }
  }
}

// Drops are marked by setting direction to kInvalidDirection, and Compact removes them after steps
// 1 and 5, so entries keep their indices throughout steps 3 to 5. The caller's candidates are
// rewritten along the way, and their count must not exceed kMaxCandidates, which sizes the local
// arrays.
void SelectMinutiae(std::uint8_t* skeleton, const std::uint8_t* orientation,
                    MinutiaCandidates& candidates, MinutiaeSet& set) noexcept {
  // 1. Position and direction.
  for (std::uint32_t i = 0; i < candidates.count; ++i) {
    MinutiaCandidate& m = candidates.entries[i];
    if (m.direction == kInvalidDirection) continue;
    if (m.y < 8 || m.y > 351 || m.x < 8 || m.x > 247 ||
        NearBackground(orientation, m.y, m.x, 8, 6)) {
      m.direction = kInvalidDirection;
      continue;
    }
    if (m.kind == kRidgeEnding) {
      m.direction = static_cast<std::uint8_t>(TraceRidgeDirection(skeleton, m.y, m.x));
      const int d256 = RidgeDirection256At(skeleton, m.y, m.x);
      // Without a 256-unit direction the 240-unit one is rescaled with rounding: 239 becomes 61304
      // / 240 = 255.
      m.direction256 = static_cast<std::uint8_t>(
          d256 >= 0 ? d256 : std::min(255, (m.direction * 256 + 120) / 240));
    } else {
      m.direction = static_cast<std::uint8_t>(BifurcationDirection(skeleton, m.y, m.x));
      const int d256 = JunctionDirection(skeleton, m.y, m.x);
      // A direction found here does not rescue a bifurcation whose 240-unit direction failed:
      // Compact looks at that one only.
      if (d256 != 0xFFFF) {
        m.direction256 = static_cast<std::uint8_t>(d256);
      } else if (m.direction == kInvalidDirection) {
        m.direction256 = 0;
      } else {
        m.direction256 = static_cast<std::uint8_t>(std::min(255, (m.direction * 256 + 120) / 240));
      }
    }
  }
  // 2.
  Compact(candidates);
  const int count = static_cast<int>(candidates.count);
  MinutiaCandidate* e = candidates.entries;
  // 3. Crowding; the count includes candidates marked here.
  for (int i = 0; i < count; ++i) {
    int near = 0;
    // Marked entries still count, so the outcome does not depend on list order. Five others closer
    // than 20 pixels are enough to drop a candidate.
    for (int j = 0; j < count; ++j) near += j != i && Distance2(e[i], e[j]) < 400;
    if (near > 4) e[i].direction = kInvalidDirection;
  }
  // 4. Pairs.
  for (int i = 0; i < count; ++i) {
    if (e[i].direction == kInvalidDirection) continue;
    for (int j = 0; j < count; ++j) {
      if (j == i || e[j].direction == kInvalidDirection) continue;
      const int d2 = Distance2(e[i], e[j]);
      const bool opposed = Fold(e[i].direction, e[j].direction, 240) > 101;
      bool drop = false;
      // Two bifurcations at most 2 pixels apart on both axes go whatever their directions. Farther
      // apart, or with an ending involved, a pair goes only if its directions differ by more than
      // 101 of a possible 120 units.
      if (e[i].kind == kBifurcation && e[j].kind == kBifurcation && d2 < 36) {
        drop = d2 <= 8 || opposed;
      }
      if (!drop && d2 < 20) drop = opposed;
      if (drop) {
        e[i].direction = kInvalidDirection;
        e[j].direction = kInvalidDirection;
        break;
      }
    }
  }
  // 5. Endings along the border of the print.
  int listed[kMaxCandidates];
  int listedCount = 0;
  for (int i = 0; i < count; ++i) {
    if (e[i].direction == kInvalidDirection || e[i].kind != kRidgeEnding) continue;
    if (NearBackground(orientation, e[i].y, e[i].x, 17, 15)) listed[listedCount++] = i;
  }
  for (int a = 0; a < listedCount; ++a) {
    const int c = listed[a];
    int first = -1, second = -1, firstD = 0, secondD = 0;
    for (int b = 0; b < listedCount; ++b) {
      const int o = listed[b];
      if (o == c) continue;
      const int d2 = Distance2(e[c], e[o]);
      if (d2 >= 300) continue;
      if (first < 0 || d2 < firstD) {
        second = first;
        secondD = firstD;
        first = o;
        firstD = d2;
      } else if (second < 0 || d2 < secondD) {
        second = o;
        secondD = d2;
      }
    }
    if (first < 0 || second < 0) continue;
    if (Fold(e[first].direction, e[c].direction, 240) > 10 ||
        Fold(e[second].direction, e[c].direction, 240) > 10) {
      continue;
    }
    const int h1 = DirectionUnits240(e[first].x - e[c].x, e[first].y - e[c].y);
    const int h2 = DirectionUnits240(e[second].x - e[c].x, e[second].y - e[c].y);
    // At 110 of a possible 120 units the two neighbours lie on nearly opposite sides of c, so the
    // three form a row.
    if (Fold(h1, h2, 240) < 110) continue;
    if (!LineClearOfSkeleton(skeleton, e[c].y, e[c].x, e[first].y, e[first].x) ||
        !LineClearOfSkeleton(skeleton, e[c].y, e[c].x, e[second].y, e[second].x)) {
      continue;
    }
    e[c].direction = kInvalidDirection;
    e[first].direction = kInvalidDirection;
    e[second].direction = kInvalidDirection;
  }
  // 6.
  Compact(candidates);
  // 7. At most 100, the nearest to the centre of their bounding box.
  const int remaining = static_cast<int>(candidates.count);
  bool keep[kMaxCandidates];
  std::fill(keep, keep + remaining, true);
  if (remaining > kMaxMinutiae) {
    int minX = e[0].x, maxX = e[0].x, minY = e[0].y, maxY = e[0].y;
    for (int i = 1; i < remaining; ++i) {
      minX = std::min<int>(minX, e[i].x);
      maxX = std::max<int>(maxX, e[i].x);
      minY = std::min<int>(minY, e[i].y);
      maxY = std::max<int>(maxY, e[i].y);
    }
    const int cx = (minX + maxX) >> 1, cy = (minY + maxY) >> 1;
    std::array<std::pair<int, int>, kMaxCandidates> order{};
    for (int i = 0; i < remaining; ++i) {
      const int dx = e[i].x - cx, dy = e[i].y - cy;
      order[static_cast<std::size_t>(i)] = {dx * dx + dy * dy, i};
    }
    // Sorting by squared distance and then index favours the earlier of two equally distant
    // candidates; the flags set below keep the output in candidate order.
    std::sort(order.begin(), order.begin() + remaining);
    std::fill(keep, keep + remaining, false);
    for (int k = 0; k < kMaxMinutiae; ++k) keep[order[static_cast<std::size_t>(k)].second] = true;
  }
  set.count = 0;
  for (int i = 0; i < remaining; ++i) {
    if (!keep[i]) continue;
    set.entries[set.count++] = MinutiaeEntry{e[i].x, e[i].y, e[i].kind, e[i].direction256, {0, 0}};
  }
}

}  // namespace fpalgo
