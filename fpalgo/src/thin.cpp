// Thinning of the binary ridges to one-pixel lines, the neighbour code and
// crossing number, and the direction tables shared by the tracers.
#include <array>
#include <cmath>

#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// Codes at which a ridge pixel is deleted, a set bit meaning a background neighbour. Code 1
// (north) and 64 (west) are listed but 4 (east) and 16 (south) are not, so one sub-iteration peels
// two sides only. Codes 0 (interior), 255 (isolated) and those with seven set bits (line ends) are
// absent, so such pixels stay.
constexpr int kDeletionCodes[34] = {1,   3,   7,   15,  28,  30,  31,  39,  47,  60,  62,  64,
                                    96,  112, 120, 124, 129, 131, 135, 143, 156, 158, 167, 188,
                                    192, 193, 195, 199, 224, 225, 227, 240, 241, 248};
// In each of these codes the background lies in two separate runs round the pixel, and none is
// also a deletion code.
constexpr int kBridgeCodes[63] = {
    23,  27,  29,  51,  55,  57,  59,  61,  71,  78,  79,  92,  94,  95,  99,  102,
    103, 108, 110, 111, 113, 115, 116, 118, 119, 121, 123, 125, 141, 147, 151, 153,
    155, 157, 177, 179, 183, 185, 187, 189, 197, 198, 204, 205, 206, 209, 211, 215,
    216, 217, 219, 220, 221, 222, 228, 229, 230, 236, 237, 238, 244, 245, 246};

template <std::size_t N>
constexpr std::array<bool, 256> Flags(const int (&codes)[N]) {
  std::array<bool, 256> flags{};
  for (const int c : codes) flags[static_cast<std::size_t>(c)] = true;
  return flags;
}
constexpr std::array<bool, 256> kDeletes = Flags(kDeletionCodes);
constexpr std::array<bool, 256> kBridges = Flags(kBridgeCodes);

// Counts the set bits followed clockwise by a clear one, which is the number of background runs.
// Code 127, a single ridge neighbour at north-west, gives 1; 0 and 255 both give 0, so interior
// and isolated pixels look alike here.
constexpr std::array<std::uint8_t, 256> MakeCrossings() {
  std::array<std::uint8_t, 256> t{};
  for (int code = 0; code < 256; ++code) {
    int n = 0;
    for (int i = 0; i < 8; ++i) n += ((code >> i) & 1) && !((code >> ((i + 1) % 8)) & 1);
    t[static_cast<std::size_t>(code)] = static_cast<std::uint8_t>(n);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kCrossings = MakeCrossings();

// Offsets of the neighbours by code bit, clockwise from north.
constexpr int kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};

// Neighbour code of pixel p from three rows.
int CodeOf(const std::uint8_t* above, const std::uint8_t* here, const std::uint8_t* below, int x) {
  // The bit order must match kDy and kDx, and x must lie in 1..W-2.
  return (above[x] != 0) | (above[x + 1] != 0) << 1 | (here[x + 1] != 0) << 2 |
         (below[x + 1] != 0) << 3 | (below[x] != 0) << 4 | (below[x - 1] != 0) << 5 |
         (here[x - 1] != 0) << 6 | (above[x - 1] != 0) << 7;
}

// Angle tables: round(atan2(dy, dx) * half / pi) for 0 <= dx, dy < 128.
template <int Half>
std::array<std::uint8_t, 128 * 128> MakeAtan() {
  std::array<std::uint8_t, 128 * 128> t{};
  for (int dy = 0; dy < 128; ++dy) {
    for (int dx = 0; dx < 128; ++dx) {
      t[static_cast<std::size_t>(dy * 128 + dx)] =
          static_cast<std::uint8_t>(std::lround(std::atan2(dy, dx) * Half / M_PI));
    }
  }
  return t;
}

template <int Half>
int DirectionUnits(int dx, int dy) {
  static const std::array<std::uint8_t, 128 * 128> table = MakeAtan<Half>();
  int ax = std::abs(dx), ay = std::abs(dy);
  const int larger = std::max(ax, ay);
  if (larger >= 128) {
    // Long offsets are scaled with rounding so the larger one becomes 127: (200, 100) is looked up
    // as (127, 64).
    ax = (ax * 127 + larger / 2) / larger;
    ay = (ay * 127 + larger / 2) / larger;
  }
  const int a = table[static_cast<std::size_t>(ay * 128 + ax)];
  int d;
  // The table covers one quadrant; the signs place its angle in the full turn of 2 * Half units,
  // with y growing downwards. For Half 120, east is 0, south 60, west 120, north 180; (0, 0) gives
  // 120.
  if (dx <= 0 && dy > 0) {
    d = Half - a;
  } else if (dx <= 0 && dy <= 0) {
    d = Half + a;
  } else if (dx > 0 && dy < 0) {
    d = 2 * Half - a;
  } else {
    d = a;
  }
  // A slightly negative dy can round to a full turn: (127, -1) gives 240 - 0, which must wrap to
  // 0.
  return d >= 2 * Half ? d - 2 * Half : d;
}

}  // namespace

int CrossingNumber(int code) noexcept { return kCrossings[static_cast<std::size_t>(code & 0xFF)]; }
bool ThinningDeletes(int code) noexcept { return kDeletes[static_cast<std::size_t>(code & 0xFF)]; }
bool BridgeCode(int code) noexcept { return kBridges[static_cast<std::size_t>(code & 0xFF)]; }

// Reads the image as it stands, so pixels a tracer has erased count as background. There is no
// bounds check: y must be in 1..H-2 and x in 1..W-2.
int SkeletonNeighbourCode(int y, int x, int* code, const std::uint8_t* image) noexcept {
  int c = 0;
  for (int bit = 0; bit < 8; ++bit) c |= (image[(y + kDy[bit]) * W + x + kDx[bit]] != 0) << bit;
  *code = c;
  return CrossingNumber(c);
}

int DirectionUnits240(int dx, int dy) noexcept { return DirectionUnits<120>(dx, dy); }
int DirectionUnits256(int dx, int dy) noexcept { return DirectionUnits<128>(dx, dy); }

void ThinRidges(std::uint8_t* image) noexcept {
  constexpr int kRounds = 6;
  // Rows in which a sub-iteration deleted nothing; that sub-iteration
  // skips them in later rounds.
  bool done[2][H] = {};
  // Copies of the rows as they were before this pass changed them; deletions go to the image only,
  // so a pixel's fate does not depend on its neighbours' deletions in the same pass.
  std::uint8_t above[W], here[W];
  for (int round = 0; round < kRounds; ++round) {
    bool deleted = false;
    for (int pass = 0; pass < 2; ++pass) {
      std::memcpy(above, image, W);
      for (int y = 1; y <= H - 2; ++y) {
        std::memcpy(here, image + y * W, W);
        const std::uint8_t* below = image + (y + 1) * W;  // not yet changed in this pass
        if (!done[pass][y]) {
          bool any = false;
          for (int x = 1; x <= W - 2; ++x) {
            if (here[x] != 0) continue;
            int code = CodeOf(above, here, below, x);
            // Swapping the half-bytes turns south (16) into north (1) and east (4) into west (64),
            // so one table serves the opposite sides.
            if (pass == 1) code = ((code >> 4) | (code << 4)) & 0xFF;  // turned by 180 degrees
            if (kDeletes[static_cast<std::size_t>(code)]) {
              image[y * W + x] = 255;
              any = true;
            }
          }
          if (any) {
            deleted = true;
          } else {
            // The mark holds for the rest of the call, even if a neighbouring row changes later.
            done[pass][y] = true;
          }
        }
        // Needed for skipped rows too, or the next row would see the wrong one above it.
        std::memcpy(above, here, W);
      }
    }
    if (!deleted) break;
  }
}

}  // namespace fpalgo
