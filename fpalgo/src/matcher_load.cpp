// Unpacks a 512-byte template into a matcher slot: sorted, de-duplicated
// minutiae in 256ths of a turn, each with its nearest-neighbour descriptor
// (which the passes' loader leaves to the slot's first scoring).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/template.h"

namespace fpalgo {

int LoadMatcherTemplateDeferred(MatcherTemplate& slot, const std::uint8_t* tmpl) noexcept {
  const MatcherTables& t = Tables();
  std::memset(slot.auxiliary, 0, sizeof slot.auxiliary);
  slot.quality = tmpl[kOffsetQuality] != 0 ? tmpl[kOffsetQuality] : 32;

  slot.singularCount = 0;
  for (int k = 0; k < kMatcherMaxSingular; ++k) {
    const std::uint8_t* s = tmpl + kOffsetSingular + 3 * k;
    const int x = s[0];
    const int y = (s[2] & 1) * 256 + s[1];
    if (x + y == 0 || x + y == 766) break;
    MatcherSingularPoint p{};
    p.x = x;
    p.y = y;
    slot.singular[slot.singularCount++] = p;
  }

  const int n = std::min<int>(tmpl[kOffsetCount], kMatcherMaxMinutiae);
  std::uint32_t keys[kMatcherMaxMinutiae];
  for (int k = 0; k < n; ++k) {
    const std::uint8_t* r = tmpl + kOffsetMinutiae + 4 * k;
    const std::uint32_t y = (r[3] & 1u) * 256 + r[1];
    const std::uint32_t a = t.degreeToAngle[r[2] + 256 * ((r[3] >> 1) & 1)];
    keys[k] = (y << 23) + (std::uint32_t{r[0]} << 8) + a;
  }
  SortItems(keys, static_cast<std::size_t>(n));

  int count = 0;
  int px = 2000, py = 2000;
  for (int k = 0; k < n; ++k) {
    const int y = static_cast<int>(keys[k] >> 23);
    const int x = static_cast<int>((keys[k] >> 8) & 0xFF);
    const int dx = x - px, dy = y - py;
    px = x;
    py = y;
    if (dx * dx + dy * dy <= 2) continue;
    MatcherMinutia m{};
    m.y = y;
    m.x = x;
    m.direction = keys[k] & 0xFF;
    m.mark = 63;
    slot.minutiae[count++] = m;
  }
  slot.count = count;
  slot.neighboursPending = true;
  return 0;
}

int LoadMatcherTemplate(MatcherTemplate& slot, const std::uint8_t* tmpl) noexcept {
  const int result = LoadMatcherTemplateDeferred(slot, tmpl);
  SettleNeighbourFeature(slot, slot.count);
  return result;
}

bool SettleNeighbourFeature(MatcherTemplate& slot, int count) noexcept {
  if (!slot.neighboursPending) return false;
  ComputeNeighbourFeature(slot.minutiae, slot.minutiae + count);
  slot.neighboursPending = false;
  return true;
}

void ComputeNeighbourFeature(MatcherMinutia* first, MatcherMinutia* end) noexcept {
  const MatcherTables& t = Tables();
  for (MatcherMinutia* p = first; p != end; ++p) {
    p->neighbourAngle = 0;
    p->neighbourCurvature = 16;
    int best = 4096;
    int bestDirection = 0;
    int bestT = 0;
    auto consider = [&](const MatcherMinutia* q) {
      const int dx = q->x - p->x, dy = q->y - p->y;
      const int d = dx * dx + dy * dy;
      if (d >= best) return;
      const int v = NearAtan2Byte(t, dx, dy);  // d below 4096: both below 64
      const int tt = (v - static_cast<int>(p->direction) - 48) & 0xFF;
      if (tt <= 32 || ((tt - 128) & 0xFF) <= 32) return;
      best = d;
      bestDirection = static_cast<int>(q->direction);
      bestT = tt;
    };
    // The rows are sorted, so each scan ends where the row distance alone
    // reaches the best distance so far: no minutia beyond can be nearer.
    // As the best starts at 4096, that is at 64 rows at the latest. Rows
    // lie within 0..511, as the loader leaves them: the squares fit.
    for (MatcherMinutia* q = p; q != first;) {
      --q;
      const int dy = p->y - q->y;
      if (dy * dy >= best) break;
      consider(q);
    }
    for (MatcherMinutia* q = p + 1; q != end; ++q) {
      const int dy = q->y - p->y;
      if (dy * dy >= best) break;
      consider(q);
    }
    if (best >= 4096) continue;
    const int d = best <= 1225 ? t.ceilSqrt[best] : 2 * t.ceilSqrt[best / 4];
    int e = (bestDirection - static_cast<int>(p->direction)) & 127;
    if (e >= 64) e -= 128;
    const std::uint32_t curvature = (static_cast<std::uint32_t>(std::abs(e)) * t.reciprocal[d + 8]) >> 17;
    p->neighbourCurvature = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, curvature));
    p->neighbourAngle = static_cast<std::uint8_t>(bestT);
  }
}

}  // namespace fpalgo
