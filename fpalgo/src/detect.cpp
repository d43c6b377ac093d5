// Minutia detection on the skeleton: ridge ends and junctions, spurs at
// junctions and junctions that are only bridges between ridges.
#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// Reads the neighbouring cells without a bounds test, so r and c must stay off the map's edge, as
// the loops in DetectCandidates ensure.
bool AllForeground(const std::uint8_t* orientation, int r, int c) {
  for (int i = r - 1; i <= r + 1; ++i) {
    for (int j = c - 1; j <= c + 1; ++j) {
      if (Background(orientation[i * kCols + j])) return false;
    }
  }
  return true;
}

}  // namespace

// With two unmarked branches shorter than 4 and one longer than 9, and no side junction, the point
// becomes a ridge ending with the long branch's direction. Otherwise the image is restored and the
// three directions are packed into one int, branch 0 lowest, or -1 is returned if one is missing.
int CheckShortBranches(std::uint8_t* image, int y, int x, int& kind) noexcept {
  BranchTrace t = TraceBranchesLimited(image, y, x, 4, 10);
  int spurs = 0, longBranch = -1;
  for (int b = 0; b < 3; ++b) {
    if (t.length[b] < 4 && !t.marked[b]) ++spurs;
    if (t.length[b] > 9) longBranch = b;
  }
  if (!t.sideJunction && spurs == 2 && longBranch >= 0) {
    // The spurs stay erased: the junction is the end of the long ridge.
    image[t.junction] = 0;
    // Only the long branch is put back. The junction pixel was set to 0, the line value, so the
    // ridge ends there.
    t.record[longBranch].Restore(image);
    kind = kRidgeEnding;
    return t.direction[longBranch];
  }
  t.Restore(image);
  if (t.direction[0] < 0 || t.direction[1] < 0 || t.direction[2] < 0) return -1;
  return t.direction[0] | t.direction[1] << 8 | t.direction[2] << 16;
}

// Returns -1 when nothing was cut, -2 when a bridge was cut but no direction was found, else the
// direction at the new ridge end, whose position replaces y and x. Exactly one branch must match
// BridgeCode within its first four pixels.
int MeasureBranches(std::uint8_t* binary, std::uint8_t* skeleton, int& y, int& x) noexcept {
  BranchTrace t = TraceThreeBranches(skeleton, y, x);
  int hits = 0, branch = -1, step = -1;
  for (int b = 0; b < 3; ++b) {
    const int n = std::min(4, t.record[b].count);
    for (int s = 0; s < n; ++s) {
      const int p = t.record[b].at[s];
      int code;
      SkeletonNeighbourCode(p / W, p % W, &code, binary);
      if (BridgeCode(code)) {
        ++hits;
        branch = b;
        step = s;
        break;
      }
    }
  }
  // Keep the branch's pixels before the restore empties the records.
  const TraceRecord path = branch >= 0 ? t.record[branch] : TraceRecord{};
  t.Restore(skeleton);
  if (hits != 1) return -1;
  const int bridge = path.at[step];
  binary[bridge] = 255;
  skeleton[bridge] = 255;
  // Cut the branch back to the junction, stopping at a line pixel.
  for (int s = step - 1; s >= -1; --s) {
    const int p = s >= 0 ? path.at[s] : At(y, x);
    int code;
    // For step = 2 the walk visits at[1], at[0] and then the junction. Code 2 means that the pixel
    // continues a line, so erasing it would break a ridge that has to stay.
    if (SkeletonNeighbourCode(p / W, p % W, &code, skeleton) == 2) break;
    skeleton[p] = 255;
  }
  if (step + 1 >= path.count) return -2;
  const int end = path.at[step + 1];
  const int direction = RidgeDirectionAt(skeleton, end / W, end % W);
  if (direction < 0) return -2;
  y = end / W;
  x = end % W;
  return direction;
}

// Appends to candidates, so count must be set beforehand. Each loop tests the limit because the
// entries array has a fixed size.
void DetectCandidates(std::uint8_t* skeleton, std::uint8_t*, const std::uint8_t* orientation,
                      MinutiaCandidates& candidates) noexcept {
  for (int r = 1; r <= kRows - 2 && candidates.count < kMaxCandidates; ++r) {
    for (int c = 1; c <= kCols - 2 && candidates.count < kMaxCandidates; ++c) {
      if (!AllForeground(orientation, r, c)) continue;
      for (int y = 3 * r + 1; y <= 3 * r + 3 && candidates.count < kMaxCandidates; ++y) {
        for (int x = 3 * c + 1; x <= 3 * c + 3 && candidates.count < kMaxCandidates; ++x) {
          if (skeleton[At(y, x)] != 0) continue;
          int code;
          const int cn = SkeletonNeighbourCode(y, x, &code, skeleton);
          int kind, result;
          if (cn == 1) {
            kind = kRidgeEnding;
            result = RidgeDirectionAt(skeleton, y, x);
          } else if (cn == 3) {
            kind = kBifurcation;
            // May erase spurs and change kind, so pixels visited later see the altered skeleton.
            result = CheckShortBranches(skeleton, y, x, kind);
          } else {
            continue;
          }
          if (result == -1) continue;
          MinutiaCandidate& m = candidates.entries[candidates.count++];
          // A bifurcation keeps only the low byte, branch 0: 10 | 50 << 8 | 90 << 16 is stored as
          // 10.
          m = MinutiaCandidate{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                               static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(result & 0xFF),
                               0, 0};
        }
      }
    }
  }
}

// Bridges are cut in a second pass, so the cuts cannot affect which points the first one collects.
// A cut turns the bifurcation into a ridge ending beyond the gap, in the same slot; count does not
// change.
void DetectMinutiae(std::uint8_t* skeleton, std::uint8_t* binary, const std::uint8_t* orientation,
                    MinutiaCandidates& candidates) noexcept {
  DetectCandidates(skeleton, binary, orientation, candidates);
  for (std::uint32_t i = 0; i < candidates.count; ++i) {
    MinutiaCandidate& m = candidates.entries[i];
    if (m.kind != kBifurcation) continue;
    int y = m.y, x = m.x;
    const int result = MeasureBranches(binary, skeleton, y, x);
    if (result == -2) {
      // The entry stays listed as a bifurcation at its old position.
      m.direction = kInvalidDirection;
    } else if (result >= 0) {
      m.x = static_cast<std::uint16_t>(x);
      m.y = static_cast<std::uint16_t>(y);
      m.kind = kRidgeEnding;
      m.direction = static_cast<std::uint8_t>(result);
    }
  }
}

}  // namespace fpalgo
