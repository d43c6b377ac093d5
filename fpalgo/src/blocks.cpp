// Block analysis: directional measures per cell, window sums, the ridge
// direction of every cell, the background decision and the image quality.
#include <cstdlib>

#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// Pixel pairs of the four measures inside the 5 x 5 neighbourhood of a
// cell, as (row, column) - (row, column), by weight +2, -2, +1, -1.
struct Pair {
  std::int8_t r1, c1, r2, c2, weight;
};
// In each measure the weights sum to zero, so a flat neighbourhood gives 0, and their magnitudes
// sum to 16. Measure 0 sets vertical pairs (+) against horizontal ones (-), so stripes along x
// come out positive and stripes along y negative.
constexpr Pair kPairs[4][12] = {
    {{2, 2, 4, 2, 2}, {2, 2, 0, 2, 2}, {2, 2, 2, 4, -2}, {2, 2, 2, 0, -2},
     {2, 1, 0, 1, 1}, {2, 1, 4, 1, 1}, {2, 3, 0, 3, 1}, {2, 3, 4, 3, 1},
     {1, 2, 1, 0, -1}, {1, 2, 1, 4, -1}, {3, 2, 3, 0, -1}, {3, 2, 3, 4, -1}},
    {{2, 2, 4, 1, 2}, {2, 2, 0, 3, 2}, {2, 2, 1, 0, -2}, {2, 2, 3, 4, -2},
     {2, 1, 4, 0, 1}, {2, 3, 4, 2, 1}, {2, 1, 0, 2, 1}, {2, 3, 0, 4, 1},
     {1, 2, 2, 4, -1}, {1, 2, 0, 0, -1}, {3, 2, 4, 4, -1}, {3, 2, 2, 0, -1}},
    {{2, 2, 4, 0, 2}, {2, 2, 0, 4, 2}, {2, 2, 4, 4, -2}, {2, 2, 0, 0, -2},
     {2, 3, 4, 1, 1}, {3, 2, 1, 4, 1}, {2, 1, 0, 3, 1}, {1, 2, 3, 0, 1},
     {2, 1, 4, 3, -1}, {2, 3, 0, 1, -1}, {1, 2, 3, 4, -1}, {3, 2, 1, 0, -1}},
    {{2, 2, 1, 4, 2}, {2, 2, 3, 0, 2}, {2, 2, 0, 1, -2}, {2, 2, 4, 3, -2},
     {3, 2, 4, 0, 1}, {3, 2, 2, 4, 1}, {1, 2, 0, 4, 1}, {1, 2, 2, 0, 1},
     {2, 1, 4, 2, -1}, {2, 1, 0, 0, -1}, {2, 3, 4, 4, -1}, {2, 3, 0, 2, -1}},
};
// Factors in 1/32 steps, so 48 means 1.5. The largest scaled measure, 8 * 255 * 48 / 32 = 3060,
// fits the int16 it is cast to.
constexpr int kMeasureScale[4] = {48, 43, 34, 43};

// Eight candidate directions.
constexpr int kBase[8] = {0, 71, 120, 169, 240, 311, 360, 409};
// Each base plus its scale reaches the next base (0 + 71, 71 + 49, 120 + 49, 169 + 71), in
// quarters of a direction code. The last, 409 + 71 = 480, is code 120 and wraps to 0, so the two
// tables must change together.
constexpr int kScale[8] = {71, 49, 49, 71, 71, 49, 49, 71};
// The bases in whole codes, rounded: 71 / 4 gives 18.
constexpr int kFallback[8] = {0, 18, 30, 42, 60, 78, 90, 102};

constexpr int kMnPerCell = 240;
constexpr int kEnergyPerCell = 432;
constexpr int kFullWindowCells = 121;
constexpr int kMajority = 60;

// Halves round away from zero in both signs, 16 to 1 and -16 to -1, so a measure and its negation
// stay mirror images.
int RoundScaled(int v, int scale) {
  const int x = v * scale;
  return x >= 0 ? (x + 16) >> 5 : (x + 15) >> 5;
}

// Window sums of the cell measures over (2R + 1)^2 cells, clipped, with
// column sums over a ring of 2R + 1 cell rows.
template <int R>
class WindowSums {
 public:
  // Loads rows 0..R-1 only; Row(0) adds row R. Row must be called with r = 0, 1, 2 and so on
  // without gaps, because a call adds and removes at most one cell row.
  explicit WindowSums(const std::uint8_t* image) : image_(image) {
    std::memset(column_, 0, sizeof column_);
    for (int r = 0; r < std::min(R, kRows); ++r) Enter(r);
  }
  // Moves the window to cell row r; `sums` receives per cell the window sums
  // of S0..S3 and Mn, `cells` the count of cells in the clipped window.
  void Row(int r, std::int32_t sums[kCols][5], int cells[kCols]) {
    if (r + R < kRows) Enter(r + R);
    // The new row enters before the old one leaves, so rows r-R-1..r+R coexist and the ring needs
    // 2R + 2 slots. Leave subtracts the stored measures and need not read the image again.
    if (r - R - 1 >= 0) Leave(r - R - 1);
    const int rowsIn = std::min(kRows - 1, r + R) - std::max(0, r - R) + 1;
    for (int c = 0; c < kCols; ++c) {
      const int lo = std::max(0, c - R), hi = std::min(kCols - 1, c + R);
      for (int k = 0; k < 5; ++k) {
        std::int32_t s = 0;
        for (int j = lo; j <= hi; ++j) s += column_[j][k];
        sums[c][k] = s;
      }
      cells[c] = rowsIn * (hi - lo + 1);
    }
  }

 private:
  void Enter(int r) {
    CellMeasures* m = ring_[r % (2 * R + 2)];
    DirectionalDifferences(image_, r, m);
    for (int c = 0; c < kCols; ++c) {
      for (int k = 0; k < 4; ++k) column_[c][k] += m[c].s[k];
      column_[c][4] += m[c].mn;
    }
  }
  void Leave(int r) {
    const CellMeasures* m = ring_[r % (2 * R + 2)];
    for (int c = 0; c < kCols; ++c) {
      for (int k = 0; k < 4; ++k) column_[c][k] -= m[c].s[k];
      column_[c][4] -= m[c].mn;
    }
  }
  const std::uint8_t* image_;
  CellMeasures ring_[2 * R + 2][kCols];
  std::int32_t column_[kCols][5];
};

// The sums are signed, so opposing directions inside the window cancel before the absolute values
// are taken.
int Energy(const std::int32_t sums[5]) {
  return std::abs(sums[0]) + std::abs(sums[1]) + std::abs(sums[2]) + std::abs(sums[3]);
}

// A cell becomes foreground when more than 60 cells of its clipped 11 x 11
// window were foreground before the filter.
void MajorityFilter(std::uint8_t* map, std::uint8_t* before) {
  // Decisions read this copy, because map is overwritten while later windows still need the old
  // bits.
  std::memcpy(before, map, kMapSize);
  int column[kCols] = {};
  for (int r = 0; r < std::min(5, kRows); ++r) {
    for (int c = 0; c < kCols; ++c) column[c] += !Background(before[r * kCols + c]);
  }
  for (int r = 0; r < kRows; ++r) {
    if (r + 5 < kRows) {
      for (int c = 0; c < kCols; ++c) column[c] += !Background(before[(r + 5) * kCols + c]);
    }
    if (r - 6 >= 0) {
      for (int c = 0; c < kCols; ++c) column[c] -= !Background(before[(r - 6) * kCols + c]);
    }
    // column now counts rows r-5..r+5. The running total starts with columns 0..4, and column c+5
    // is added before cell c is decided.
    int foreground = 0;
    for (int c = 0; c < std::min(5, kCols); ++c) foreground += column[c];
    for (int c = 0; c < kCols; ++c) {
      if (c + 5 < kCols) foreground += column[c + 5];
      if (c - 6 >= 0) foreground -= column[c - 6];
      std::uint8_t& cell = map[r * kCols + c];
      // Only the top bit changes; the direction code stays. The limit is not scaled at the border:
      // a corner window has 6 x 6 = 36 cells and cannot exceed 60, so corner cells always end as
      // background.
      cell = static_cast<std::uint8_t>(foreground > kMajority ? cell & 0x7F : cell | kBackgroundBit);
    }
  }
}

// Gives a score of 1..100. w counts the cells that passed the full-window test and energy sums
// their strengths, both from before the majority filter, whereas mapA is read after it. w = 0
// gives a = 100 and the result 25 * 3 / 7 = 10; a = 400 gives 42.
int QualityFrom(int w, std::int64_t energy, const std::uint8_t* mapA) {
  int a;
  if (w == 0) {
    a = 100;
  } else {
    a = static_cast<int>(std::max<std::int64_t>(100, (energy + w / 2) / w));
    // 39984 is 4 * 9996, so this catches fewer than 40 % of the cells passing (w up to 3998); the
    // result is 3 * 3 / 7 = 1.
    if (10 * w < 39984) {
      a = 12;
    } else {
      std::int64_t sumRow = 0, sumColumn = 0, count = 0;
      for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
          if (Background(mapA[r * kCols + c])) continue;
          sumRow += r;
          sumColumn += c;
          ++count;
        }
      }
      if (count == 0) {
        a = 12;
      } else {
        const double u = static_cast<double>(sumColumn) / static_cast<double>(count);
        const double t = static_cast<double>(sumRow) / static_cast<double>(count);
        // The foreground's centroid must lie within 14 columns and 20 rows of the map centre.
        // Otherwise 20, 30, 40 and 50 become the results 2, 3, 4 and 5, which tell the side; a
        // column offset takes precedence over a row offset.
        if (u - 42 < -14) {
          a = 20;
        } else if (u - 42 > 14) {
          a = 30;
        } else if (t - 59 < -20) {
          a = 40;
        } else if (t - 59 > 20) {
          a = 50;
        } else {
          a = std::max(a - 96, 100);
        }
      }
    }
  }
  return std::min(100, (a >> 2) * 3 / 7);
}

}  // namespace

void DirectionalDifferences(const std::uint8_t* image, int cellRow, CellMeasures* out) noexcept {
  // Pair offsets inside the plane, resolved once.
  struct Offsets {
    int a[4][12], b[4][12], w[4][12];
  };
  static const Offsets offsets = [] {
    Offsets o{};
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 12; ++i) {
        const Pair& p = kPairs[k][i];
        o.a[k][i] = p.r1 * W + p.c1;
        o.b[k][i] = p.r2 * W + p.c2;
        o.w[k][i] = p.weight;
      }
    }
    return o;
  }();
  const int top = 3 * cellRow;
  for (int c = 0; c < kCols; ++c) {
    // Starts one pixel above and left of the cell, so (2, 2) is the cell's centre pixel. The last
    // cell reaches row 3 * 118 + 4 = 358 and column 3 * 83 + 4 = 253, so no bounds test is needed.
    const std::uint8_t* n = image + top * W + 3 * c;  // 5 x 5 neighbourhood
    int m[4];
    for (int k = 0; k < 4; ++k) {
      int v = 0, magnitude = 0;
      for (int i = 0; i < 12; ++i) {
        const int d = std::abs(n[offsets.a[k][i]] - n[offsets.b[k][i]]);
        v += offsets.w[k][i] * d;
        magnitude += std::abs(offsets.w[k][i]) * d;
      }
      out[c].s[k] = static_cast<std::int16_t>(RoundScaled(v, kMeasureScale[k]));
      m[k] = magnitude;
    }
    out[c].mn = static_cast<std::int16_t>((m[1] + m[3] + 2) >> 2);
  }
}

// The four sums and their negatives are taken as eight directions in a circle; the adjacent pair
// with the largest total wins, and the result is interpolated between its two members. {100, 50,
// 0, 0} gives best = 0, l = 150, m = (50 * 71 + 75) / 150 + 2 = 26 and code 26 / 4 = 6.
int DirectionFromSums(const std::int32_t sums[4]) noexcept {
  std::int64_t v[8];
  for (int k = 0; k < 4; ++k) {
    v[k] = sums[k];
    v[k + 4] = -static_cast<std::int64_t>(sums[k]);
  }
  int best = 0;
  for (int i = 1; i < 8; ++i) {
    if (v[i] + v[(i + 1) % 8] > v[best] + v[(best + 1) % 8]) best = i;
  }
  const std::int64_t next = v[(best + 1) % 8], previous = v[(best + 7) % 8];
  const std::int64_t l = v[best] + next - v[(best + 2) % 8] - previous;
  // Avoids a division by zero, for example on a flat window, where the code becomes 0.
  if (l == 0) return kFallback[best];
  const std::int64_t m = ((next - previous) * kScale[best] + (l >> 1)) / l + kBase[best] + 2;
  if (m < 0) return 0;
  const std::int64_t code = m / 4;
  return code >= 120 ? 0 : static_cast<int>(code);
}

// mapArea must hold three maps: A, B and the filter's copy. Map A serves only the quality; B
// replaces it at the end and is what callers get as directions and background.
int AnalyseBlockMeasures(const std::uint8_t* normalised, std::uint8_t* mapArea) noexcept {
  std::uint8_t* mapA = mapArea;
  std::uint8_t* mapB = mapArea + kMapSize;
  std::uint8_t* before = mapArea + 2 * kMapSize;

  // Steps 1 and 2: directions and both background maps.
  int w = 0;
  std::int64_t energy = 0;
  {
    WindowSums<5> window(normalised);
    std::int32_t sums[kCols][5];
    int cells[kCols];
    for (int r = 0; r < kRows; ++r) {
      window.Row(r, sums, cells);
      for (int c = 0; c < kCols; ++c) {
        const int code = DirectionFromSums(sums[c]);
        const int n = Energy(sums[c]);
        const int mn = sums[c][4];
        std::uint8_t a = static_cast<std::uint8_t>(code);
        // Map A demands the full-window total, 240 * 121 = 29040, even where the window is
        // clipped, so border cells fail more easily. Map B scales the limit to the cells present,
        // 240 * 36 = 8640 in a corner.
        if (mn < kMnPerCell * kFullWindowCells || n < kEnergyPerCell * kFullWindowCells) {
          a |= kBackgroundBit;
        } else {
          energy += n >> 8;
          ++w;
        }
        std::uint8_t b = static_cast<std::uint8_t>(code);
        if (mn < kMnPerCell * cells[c] || n < kEnergyPerCell * cells[c]) b |= kBackgroundBit;
        mapA[r * kCols + c] = a;
        mapB[r * kCols + c] = b;
      }
    }
  }
  // Steps 3 and 4.
  MajorityFilter(mapA, before);
  const int quality = QualityFrom(w, energy, mapA);
  // Step 5: B's background becomes O1's.
  MajorityFilter(mapB, before);
  std::memcpy(mapA, mapB, kMapSize);
  return quality;
}

// Stops after step 5: normalised stays unchanged and the directions come from it alone.
int AnalyseBlocksCoarse(std::uint8_t*, std::uint8_t* normalised, std::uint8_t* mapArea) noexcept {
  return AnalyseBlockMeasures(normalised, mapArea);
}

// smoothed is only read, while normalised ends as a 0/255 image. mapArea must span three image
// planes: the scratch planes start at kImageSize, beyond the maps of steps 1 to 5.
int AnalyseBlocks(std::uint8_t* smoothed, std::uint8_t* normalised, std::uint8_t* mapArea) noexcept {
  std::uint8_t* mapA = mapArea;
  std::uint8_t* mapB = mapArea + kMapSize;
  std::uint8_t* scratch1 = mapArea + kImageSize;
  std::uint8_t* scratch2 = mapArea + 2 * kImageSize;
  const int quality = AnalyseBlockMeasures(normalised, mapArea);  // steps 1 to 5
  // Step 6.
  std::memcpy(normalised, smoothed, kImageSize);
  SmoothAlongRidges(normalised, mapA);
  // Step 7: local binarisation against two box means.
  std::memcpy(scratch1, normalised, kImageSize);
  BoxBlur(scratch1, 3);
  std::memcpy(scratch2, normalised, kImageSize);
  BoxBlur(scratch2, 7);
  for (std::size_t i = 0; i < kImageSize; ++i) {
    // Compares the pixel with the average of both blurred values without dividing: 100 against 90
    // and 115 is 200 < 205, so 0. A tie, as on flat ground, gives 255.
    normalised[i] = 2 * normalised[i] >= scratch1[i] + scratch2[i] ? 255 : 0;
  }
  // Step 8: directions of the binarised image, background bits kept.
  ComputeOrientationMap(normalised, mapB);
  for (std::size_t i = 0; i < kMapSize; ++i) {
    // mapB now holds bare codes, so the background decision must come from mapA.
    mapA[i] = static_cast<std::uint8_t>((mapA[i] & kBackgroundBit) | (mapB[i] & 0x7F));
  }
  return quality;
}

// Writes codes 0..119 from 9 x 9 windows and no background bits; a caller that needs those must
// add them afterwards.
void ComputeOrientationMap(const std::uint8_t* image, std::uint8_t* map) noexcept {
  WindowSums<4> window(image);
  std::int32_t sums[kCols][5];
  int cells[kCols];
  for (int r = 0; r < kRows; ++r) {
    window.Row(r, sums, cells);
    for (int c = 0; c < kCols; ++c) map[r * kCols + c] = static_cast<std::uint8_t>(DirectionFromSums(sums[c]));
  }
}

void MergeBackgroundBits(const std::uint8_t* source, std::uint8_t* destination) noexcept {
  for (std::size_t i = 0; i < kMapSize; ++i) {
    destination[i] = static_cast<std::uint8_t>((destination[i] & 0x7F) | (source[i] & kBackgroundBit));
  }
}

}  // namespace fpalgo
