// Ridge frequency: the period along the normal of every foreground cell,
// its mode over the neighbourhood and a smoothed map.
#include <array>
#include <cmath>
#include <cstdlib>

#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// S_b for codes 0..30; codes 31..60 mirror it and 60..119 repeat 0..59.
constexpr int kSpacingSteps[31] = {128, 128, 128, 128, 128, 130, 130, 130, 132, 132, 132,
                                   135, 135, 135, 139, 139, 139, 143, 143, 148, 148, 148,
                                   154, 154, 160, 160, 167, 167, 174, 174, 181};

int Spacing(int code) {
  const int c = code % 60;
  return kSpacingSteps[c <= 30 ? c : 60 - c];
}

std::array<NormalSamples, 120> BuildSamples() {
  std::array<NormalSamples, 120> table{};
  for (int b = 0; b < 120; ++b) {
    const double theta = b * 1.5 * M_PI / 180.0;
    const double nx = std::sin(theta), ny = -std::cos(theta);
    NormalSamples& s = table[static_cast<std::size_t>(b)];
    s.spacing = Spacing(b);
    for (int k = 1; k <= 12; ++k) {
      double dx, dy;
      if (std::fabs(ny) >= std::fabs(nx)) {
        dy = ny < 0 ? -k : k;
        dx = std::round(k * nx / std::fabs(ny));
      } else {
        dx = nx < 0 ? -k : k;
        dy = std::round(k * ny / std::fabs(nx));
      }
      s.dy[k - 1] = static_cast<std::int8_t>(dy);
      s.dx[k - 1] = static_cast<std::int8_t>(dx);
    }
  }
  return table;
}

// Step 1: the period value 1..9 of one cell, 0 without three changes.
int CellPeriod(const std::uint8_t* image, int r, int c, int code) {
  const NormalSamples& s = RidgeNormalSamples(code);
  const int centre = (3 * r + 2) * W + 3 * c + 2;
  int x[25];
  x[12] = image[centre];
  for (int k = 1; k <= 12; ++k) {
    const int off = s.dy[k - 1] * W + s.dx[k - 1];
    x[12 + k] = image[centre + off];
    x[12 - k] = image[centre - off];
  }
  int d[21];
  for (int k = 0; k <= 20; ++k) d[k] = 3 * (x[k + 4] - x[k]) + 5 * (x[k + 3] - x[k + 1]);
  int n = 0, first = 0, last = 0;
  int due = 0;  // 0 either kind, 1 falling, -1 rising
  for (int j = 0; j <= 19; ++j) {
    bool falling, rising;
    if (j < 19) {
      falling = d[j] > 0 && (d[j + 1] < 0 || (d[j + 1] == 0 && d[j + 2] < 0));
      rising = d[j] < 0 && (d[j + 1] > 0 || (d[j + 1] == 0 && d[j + 2] > 0));
    } else {
      falling = d[19] > 0 && d[20] < 0;
      rising = d[19] < 0 && d[20] > 0;
    }
    if ((falling && due != -1) || (rising && due != 1)) {
      if (n == 0) first = j;
      last = j;
      ++n;
      due = falling ? -1 : 1;
    }
  }
  if (n < 3) return 0;
  const int p = (s.spacing * 2 * (last - first) + ((128 * n - 127) >> 1)) / (128 * n - 128);
  return std::clamp(p, 4, 12) - 3;
}

// Step 2: 4m +- adj from the counts of the 7 x 7 window.
int ModeValue(const int counts[10]) {
  int m = 9;
  for (int v = 9; v >= 1; --v) {
    if (counts[v] > counts[m]) m = v;
  }
  int s, d;
  bool up;
  if (m == 1) {
    s = counts[1] + counts[2];
    d = counts[2];
    up = true;
  } else if (m == 9) {
    s = counts[9] + counts[8];
    d = counts[8];
    up = false;
  } else {
    s = counts[m - 1] + counts[m] + counts[m + 1];
    d = std::abs(counts[m + 1] - counts[m - 1]);
    up = counts[m + 1] >= counts[m - 1];
  }
  const int adj = s == 0 ? 0 : std::min(2, (8 * d + s) / (2 * s));  // floor(4d / s + 1/2)
  return up ? 4 * m + adj : 4 * m - adj;
}

}  // namespace

const NormalSamples& RidgeNormalSamples(int code) noexcept {
  static const std::array<NormalSamples, 120> table = BuildSamples();
  return table[static_cast<std::size_t>(code % 120)];
}

void EstimateRidgeFrequency(const std::uint8_t* image, const std::uint8_t* orientation,
                            std::uint8_t* frequency) noexcept {
  // Step 1 straight into the map; steps 2 and 3 read the step before from
  // a copy of the whole map, so no step sees its own writes.
  for (int r = 4; r <= 114; ++r) {
    for (int c = 4; c <= 79; ++c) {
      const std::uint8_t cell = orientation[r * kCols + c];
      if (Background(cell)) continue;
      frequency[r * kCols + c] = static_cast<std::uint8_t>(CellPeriod(image, r, c, Code(cell)));
    }
  }
  std::uint8_t before[kMapSize];
  std::memcpy(before, frequency, kMapSize);
  // Step 2 with running histograms: per column over 7 cell rows, then
  // along the row over 7 columns.
  int columns[kCols][10] = {};
  for (int y = 0; y <= 6; ++y) {
    for (int x = 0; x < kCols; ++x) ++columns[x][before[y * kCols + x]];
  }
  for (int r = 3; r <= 115; ++r) {
    if (r > 3) {
      for (int x = 0; x < kCols; ++x) {
        ++columns[x][before[(r + 3) * kCols + x]];
        --columns[x][before[(r - 4) * kCols + x]];
      }
    }
    int counts[10] = {};
    for (int x = 0; x <= 6; ++x) {
      for (int v = 0; v < 10; ++v) counts[v] += columns[x][v];
    }
    for (int c = 3; c <= 80; ++c) {
      if (c > 3) {
        for (int v = 0; v < 10; ++v) counts[v] += columns[c + 3][v] - columns[c - 4][v];
      }
      const int i = r * kCols + c;
      frequency[i] = Background(orientation[i]) ? 0 : static_cast<std::uint8_t>(ModeValue(counts));
    }
  }
  // Step 3: mean of the non-zero values of step 2 over the clipped 7 x 7
  // window, with running column sums.
  std::memcpy(before, frequency, kMapSize);
  int sum[kCols] = {}, nonZero[kCols] = {};
  for (int y = 0; y <= 2; ++y) {
    for (int x = 0; x < kCols; ++x) {
      sum[x] += before[y * kCols + x];
      nonZero[x] += before[y * kCols + x] != 0;
    }
  }
  for (int r = 0; r < kRows; ++r) {
    if (r + 3 < kRows) {
      for (int x = 0; x < kCols; ++x) {
        sum[x] += before[(r + 3) * kCols + x];
        nonZero[x] += before[(r + 3) * kCols + x] != 0;
      }
    }
    if (r - 4 >= 0) {
      for (int x = 0; x < kCols; ++x) {
        sum[x] -= before[(r - 4) * kCols + x];
        nonZero[x] -= before[(r - 4) * kCols + x] != 0;
      }
    }
    int total = 0, count = 0;
    for (int x = 0; x <= 2; ++x) {
      total += sum[x];
      count += nonZero[x];
    }
    for (int c = 0; c < kCols; ++c) {
      if (c + 3 < kCols) {
        total += sum[c + 3];
        count += nonZero[c + 3];
      }
      if (c - 4 >= 0) {
        total -= sum[c - 4];
        count -= nonZero[c - 4];
      }
      const int i = r * kCols + c;
      if (Background(orientation[i])) continue;
      // No value around the cell: keep 0 rather than divide by zero.
      frequency[i] = count == 0 ? 0 : static_cast<std::uint8_t>((4 * total + count / 2) / count);
    }
  }
}

}  // namespace fpalgo
