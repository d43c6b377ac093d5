// Small helpers the extraction stages share: pixel and cell addressing and
// the clipped box mean with running sums.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fpalgo/types.h"

namespace fpalgo::detail {

inline constexpr int W = kImageWidth;
inline constexpr int H = kImageHeight;
inline constexpr int kCols = kCellColumns;
inline constexpr int kRows = kCellRows;

inline int At(int y, int x) { return y * W + x; }
inline bool Background(std::uint8_t cell) { return (cell & kBackgroundBit) != 0; }
inline int Code(std::uint8_t cell) { return cell & 0x7F; }

// Clipped (2r + 1)^2 box mean of `plane`, in place, truncating. `ring`
// holds 2r + 2 rows: input rows are kept there before they are overwritten,
// so every output uses input values only.
inline void BoxMeanInPlace(std::uint8_t* plane, int r, std::uint8_t* ring) {
  const int slots = 2 * r + 2;
  std::int32_t column[W];
  std::int32_t prefix[W + 1];
  std::memset(column, 0, sizeof column);
  // Rows 0..r-1 enter first; row y + r enters at output row y.
  for (int y = 0; y < std::min(r, H); ++y) {
    std::memcpy(ring + (y % slots) * W, plane + y * W, W);
    for (int x = 0; x < W; ++x) column[x] += plane[y * W + x];
  }
  for (int y = 0; y < H; ++y) {
    const int enter = y + r;
    if (enter < H) {
      std::memcpy(ring + (enter % slots) * W, plane + enter * W, W);
      for (int x = 0; x < W; ++x) column[x] += plane[enter * W + x];
    }
    const int leave = y - r - 1;
    if (leave >= 0) {
      const std::uint8_t* row = ring + (leave % slots) * W;
      for (int x = 0; x < W; ++x) column[x] -= row[x];
    }
    const int rowsIn = std::min(H - 1, y + r) - std::max(0, y - r) + 1;
    prefix[0] = 0;
    for (int x = 0; x < W; ++x) prefix[x + 1] = prefix[x] + column[x];
    for (int x = 0; x < W; ++x) {
      const int lo = std::max(0, x - r);
      const int hi = std::min(W - 1, x + r);
      const int count = rowsIn * (hi - lo + 1);
      plane[y * W + x] = static_cast<std::uint8_t>((prefix[hi + 1] - prefix[lo]) / count);
    }
  }
}

// Rings of cell-row results: a stage that reads up to two cell rows around
// the cell it writes keeps its results here and writes a cell row back once
// no later cell row reads it.
struct CellRowRing {
  std::uint8_t rows[3][3][W];
  void Flush(std::uint8_t* plane, int cellRow) {
    if (cellRow < 0) return;
    for (int k = 0; k < 3; ++k) {
      const int y = 3 * cellRow + 1 + k;
      std::memcpy(plane + y * W + 1, rows[cellRow % 3][k] + 1, 3 * kCols);
    }
  }
  std::uint8_t* Row(int cellRow, int k) { return rows[cellRow % 3][k]; }
};

}  // namespace fpalgo::detail
