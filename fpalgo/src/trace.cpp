// Ridge tracing on the skeleton: single ridges from an end, the three
// branches of a junction, and the spur cut at side junctions. Tracers erase
// what they visit (255) and record it so that it can be set back.
#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

constexpr int kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// Step order: north, east, south, west, then the diagonals.
constexpr int kStepOrder[8] = {0, 2, 4, 6, 1, 3, 5, 7};

bool InTraceArea(int y, int x) { return y >= 1 && y <= H - 2 && x >= 1 && x <= W - 2; }

int StepBit(int code) {
  for (const int bit : kStepOrder) {
    if (!((code >> bit) & 1)) return bit;
  }
  return -1;
}

struct Point {
  int y, x;
};

// A single ridge from an end: steps while the crossing number is 1.
int TraceSingle(std::uint8_t* image, int y, int x, int maximum, TraceRecord& record, Point& end) {
  int steps = 0;
  Point p{y, x};
  while (steps < maximum) {
    int code;
    if (SkeletonNeighbourCode(p.y, p.x, &code, image) != 1) break;
    image[At(p.y, p.x)] = 255;
    record.Push(At(p.y, p.x));
    const int bit = StepBit(code);
    const Point next{p.y + kDy[bit], p.x + kDx[bit]};
    if (!InTraceArea(next.y, next.x)) break;
    p = next;
    ++steps;
  }
  end = p;
  return steps;
}

// Follows one continuation of a side junction for up to 4 steps; a spur
// when it ends at a pixel of crossing number 0 within 3 steps.
bool FollowContinuation(std::uint8_t* image, Point from, TraceRecord& record) {
  Point p = from;
  for (int steps = 1; steps <= 4; ++steps) {
    int code;
    const int cn = SkeletonNeighbourCode(p.y, p.x, &code, image);
    image[At(p.y, p.x)] = 255;
    record.Push(At(p.y, p.x));
    if (cn == 0) return steps <= 3;
    if (steps == 4) return false;
    const int bit = StepBit(code);
    const Point next{p.y + kDy[bit], p.x + kDx[bit]};
    if (!InTraceArea(next.y, next.x)) return false;
    p = next;
  }
  return false;
}

// At a pixel of crossing number 2 (already erased): cuts the one spur and
// gives the other continuation's first pixel, or reports a stop.
bool TraceBranchRidges(std::uint8_t* image, Point at, int code, Point& next) {
  Point first[2];
  TraceRecord records[2];
  bool spur[2] = {false, false};
  int found = 0;
  for (int k = 0; k < 2; ++k) {
    if (k == 1) SkeletonNeighbourCode(at.y, at.x, &code, image);
    const int bit = StepBit(code);
    if (bit < 0) break;
    first[k] = Point{at.y + kDy[bit], at.x + kDx[bit]};
    if (!InTraceArea(first[k].y, first[k].x)) break;
    spur[k] = FollowContinuation(image, first[k], records[k]);
    ++found;
  }
  if (found == 2 && spur[0] != spur[1]) {
    const int keep = spur[0] ? 1 : 0;
    records[keep].Restore(image);  // the spur stays cut from the skeleton
    next = first[keep];
    return true;
  }
  for (int k = 0; k < found; ++k) records[k].Restore(image);
  return false;
}

enum class Mode { kThree, kLimited, kAcross };

// One branch from the (erased) junction j. Returns the steps taken.
int TraceBranch(std::uint8_t* image, Point j, Mode mode, int maximum, TraceRecord& record,
                bool& marked, bool& sideJunction, Point& end) {
  int code;
  SkeletonNeighbourCode(j.y, j.x, &code, image);
  marked = false;
  end = j;
  int bit = StepBit(code);
  if (bit < 0) return 0;
  Point p{j.y + kDy[bit], j.x + kDx[bit]};
  if (!InTraceArea(p.y, p.x)) return 0;
  // For the second step the junction's other neighbours across the first
  // step are hidden, so the branch does not turn into a sibling branch.
  const bool vertical = (bit == 0 || bit == 4);
  const bool horizontal = (bit == 2 || bit == 6);
  int steps = 1;
  const int sideJunctionFrom = mode == Mode::kAcross ? 4 : 3;
  while (true) {
    int hidden[2] = {-1, -1};
    std::uint8_t saved[2] = {0, 0};
    if (steps == 1 && (vertical || horizontal)) {
      hidden[0] = vertical ? At(j.y, j.x - 1) : At(j.y - 1, j.x);
      hidden[1] = vertical ? At(j.y, j.x + 1) : At(j.y + 1, j.x);
      for (int k = 0; k < 2; ++k) {
        saved[k] = image[hidden[k]];
        image[hidden[k]] = 255;
      }
    }
    const int cn = SkeletonNeighbourCode(p.y, p.x, &code, image);
    for (int k = 0; k < 2; ++k) {
      if (hidden[k] >= 0) image[hidden[k]] = saved[k];
    }
    image[At(p.y, p.x)] = 255;
    record.Push(At(p.y, p.x));
    end = p;
    if (mode != Mode::kThree && steps >= sideJunctionFrom && cn == 2) {
      sideJunction = true;
      Point next;
      if (!TraceBranchRidges(image, p, code, next)) {
        marked = true;
        return steps;
      }
      if (steps >= maximum) {
        marked = true;
        return steps;
      }
      p = next;
      ++steps;
      continue;
    }
    if (steps >= 4 && cn != 1) {
      marked = cn != 0;
      return steps;
    }
    if (steps >= maximum) {
      marked = cn != 0;
      return steps;
    }
    bit = StepBit(code);
    if (bit < 0) {
      marked = cn != 0;
      return steps;
    }
    const Point next{p.y + kDy[bit], p.x + kDx[bit]};
    if (!InTraceArea(next.y, next.x)) {
      marked = true;
      return steps;
    }
    p = next;
    ++steps;
  }
}

BranchTrace TraceBranches(std::uint8_t* image, int y, int x, Mode mode, int minimum, int maximum,
                          bool units256) {
  BranchTrace t{};
  t.junction = At(y, x);
  image[t.junction] = 255;
  const Point j{y, x};
  for (int b = 0; b < 3; ++b) {
    Point end;
    bool marked = false;
    const int steps = TraceBranch(image, j, mode, maximum, t.record[b], marked, t.sideJunction, end);
    t.length[b] = steps;
    t.marked[b] = marked;
    if (steps < minimum || steps == 0) {
      t.direction[b] = -1;
    } else {
      t.direction[b] = units256 ? DirectionUnits256(end.x - x, end.y - y)
                                : DirectionUnits240(end.x - x, end.y - y);
    }
  }
  return t;
}

}  // namespace

int RidgeDirectionAt(std::uint8_t* image, int y, int x) noexcept {
  TraceRecord record;
  Point end;
  const int steps = TraceSingle(image, y, x, 10, record, end);
  record.Restore(image);
  if (steps < 4) return -1;
  return DirectionUnits240(end.x - x, end.y - y);
}

int TraceRidgeDirection(std::uint8_t* image, int y, int x) noexcept {
  TraceRecord record;
  Point end;
  const int steps = TraceSingle(image, y, x, 20, record, end);
  record.Restore(image);
  const int dx = end.x - x, dy = end.y - y;
  if (steps < 16 || dx * dx + dy * dy < 90) return kInvalidDirection;
  return DirectionUnits240(dx, dy);
}

int RidgeDirection256At(std::uint8_t* image, int y, int x) noexcept {
  TraceRecord record;
  Point end;
  const int steps = TraceSingle(image, y, x, 20, record, end);
  record.Restore(image);
  if (steps < 16) return -1;
  return DirectionUnits256(end.x - x, end.y - y);
}

BranchTrace TraceThreeBranches(std::uint8_t* image, int y, int x) noexcept {
  return TraceBranches(image, y, x, Mode::kThree, 1, 10, false);
}

BranchTrace TraceBranchesLimited(std::uint8_t* image, int y, int x, int minimum,
                                 int maximum) noexcept {
  return TraceBranches(image, y, x, Mode::kLimited, minimum, maximum, false);
}

BranchTrace TraceBranchesAcrossJunctions(std::uint8_t* image, int y, int x) noexcept {
  return TraceBranches(image, y, x, Mode::kAcross, 10, 20, true);
}

}  // namespace fpalgo
