// Bad rows and columns of a sensor image: candidate marks, runs, the check
// against a neighbouring line, and the repair by the lines beside them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imageproc.h"

namespace dactyr {

namespace {
constexpr uint8_t kRowMark = 1, kColumnMark = 2;
}

// Compares each pixel with its two neighbours along the row (dh) and along the column (dv). A row
// mark means nearly flat along the row but less so across it: with 100 left and right of a 100 and
// 120 above and below, dh = 0 and dv = -40. The two outermost lines on every side stay 0.
void MarkLineCandidates(const uint8_t* img, int w, int h, uint8_t* marks) {
  std::memset(marks, 0, static_cast<size_t>(w) * h);
  for (int y = 2; y <= h - 3; ++y)
    for (int x = 2; x <= w - 3; ++x) {
      const int p = 2 * img[y * w + x];
      const int dh = p - img[y * w + x - 1] - img[y * w + x + 1];
      const int dv = p - img[(y - 1) * w + x] - img[(y + 1) * w + x];
      const int hh = dh * dh, vv = dv * dv;
      // The square stays below 100 for differences up to 9. Equal squares, as in a flat area, give
      // no mark.
      if (hh < 100 && hh < vv) marks[y * w + x] = kRowMark;
      else if (vv < 100 && vv < hh) marks[y * w + x] = kColumnMark;
    }
}

// Closes one-element gaps between two runs of at least n marks. After a gap has been looked at,
// the scan resumes behind the right-hand run, so that run does not serve as the left side of the
// next gap: with n = 1, 1 0 1 0 1 becomes 1 1 1 0 1.
void FillMarkGaps(uint8_t* a, int len, int n) {
  int i = 0;
  while (i < len) {
    if (!a[i]) {
      ++i;
      continue;
    }
    const int start = i;
    while (i < len && a[i]) ++i;
    if (i >= len) return;  // the run reached the end
    const int gap = i;
    if (i - start >= n && gap + 1 < len && a[gap + 1]) {
      int j = gap + 1;
      while (j < len && a[j]) ++j;
      if (j - (gap + 1) >= n) a[gap] = 1;
      i = j;
    } else {
      i = gap + 1;
    }
  }
}

// Looks for run marks in a row that start before len - run. With len = 20 and run = 12, marks 7 to
// 18 count but marks 8 to 19 do not.
bool HasMarkRun(const uint8_t* a, int len, int run) {
  for (int x = 0, k = 0; x < len; ++x) {
    k = a[x] ? k + 1 : 0;
    if (k >= run && x - run + 1 < len - run) return true;
  }
  return false;
}

// Clears the flags of lines that look like an unflagged reference line. A column must agree in
// mean and in variance to be cleared; a row is judged by its mean alone, so varTol has no effect
// on rows. Either flag array may be null to skip that direction.
void ConfirmBadLines(const uint8_t* img, int w, int h, uint8_t* columnFlags, uint8_t* rowFlags, int meanTol,
                     int varTol) {
  if (columnFlags) {
    FillMarkGaps(columnFlags, w, 1);
    // References are chosen from this copy, so a column cleared during the loop does not become
    // the reference for a later one.
    const std::vector<uint8_t> was(columnFlags, columnFlags + w);
    auto sum = [&](int x) {
      int64_t s = 0;
      for (int y = 0; y < h; ++y) s += img[y * w + x];
      return s;
    };
    auto spread = [&](int x, int64_t mean) {
      int64_t d = 0;
      for (int y = 0; y < h; ++y) d += (img[y * w + x] - mean) * (img[y * w + x] - mean);
      return d;
    };
    for (int x = 1; x <= w - 2; ++x) {
      if (!was[x]) continue;
      int ref = -1;
      // The left side is searched first, down to column 1, and the right side only if that finds
      // nothing; the last column is the fallback.
      for (int k = x - 1; k >= 1 && ref < 0; --k)
        if (!was[k]) ref = k;
      for (int k = x + 1; k < w - 1 && ref < 0; ++k)
        if (!was[k]) ref = k;
      if (ref < 0) ref = w - 1;
      const int64_t sx = sum(x), sr = sum(ref);
      // Comparing sums with h * meanTol compares means without rounding: for h = 200 and a
      // tolerance of 7, a difference above 1400 keeps the flag.
      if (std::llabs(sr - sx) > static_cast<int64_t>(h) * meanTol) continue;
      const int64_t dx = spread(x, sx / h), dr = spread(ref, sr / h);
      if (std::llabs(dr / h - dx / h) < varTol) columnFlags[x] = 0;
    }
  }
  if (rowFlags) {
    FillMarkGaps(rowFlags, h, 1);
    const std::vector<uint8_t> was(rowFlags, rowFlags + h);
    auto sum = [&](int y) {
      int64_t s = 0;
      for (int x = 0; x < w; ++x) s += img[y * w + x];
      return s;
    };
    for (int y = 1; y <= h - 2; ++y) {
      if (!was[y]) continue;
      int ref = -1;
      for (int k = y - 1; k >= 1 && ref < 0; --k)
        if (!was[k]) ref = k;
      for (int k = y + 1; k < h - 1 && ref < 0; ++k)
        if (!was[k]) ref = k;
      if (ref < 0) ref = h - 1;
      if (std::llabs(sum(ref) - sum(y)) < static_cast<int64_t>(w) * meanTol) rowFlags[y] = 0;
    }
  }
}

BadLines FindBadLines(int w, int h, const uint8_t* img) {
  BadLines out;
  if (w < 5 || h < 5) return out;
  // With at least 5 percent foreground, lines may differ more from their reference before they
  // count as bad, and a longer run of marks is required.
  const bool finger = ForegroundCoverage(img, w, h) >= 5;
  return finger ? FindBadLinesWith(img, w, h, 500, 15, 12) : FindBadLinesWith(img, w, h, 180, 7, 10);
}

BadLines FindBadLinesWith(const uint8_t* img, int w, int h, int varTol, int meanTol, int run) {
  BadLines out;
  if (w < 5 || h < 5) return out;
  std::vector<uint8_t> marks(static_cast<size_t>(w) * h);
  MarkLineCandidates(img, w, h, marks.data());
  std::vector<uint8_t> rowFlags(static_cast<size_t>(h), 0), columnFlags(static_cast<size_t>(w), 0);
  // One buffer serves both directions, hence the larger of the two sizes.
  std::vector<uint8_t> line(static_cast<size_t>(std::max(w, h)));
  for (int y = 2; y <= h - 3; ++y) {
    for (int x = 0; x < w; ++x) line[static_cast<size_t>(x)] = marks[y * w + x] == kRowMark;
    FillMarkGaps(line.data(), w, 3);
    rowFlags[static_cast<size_t>(y)] = HasMarkRun(line.data(), w, run);
  }
  for (int x = 2; x <= w - 3; ++x) {
    for (int y = 0; y < h; ++y) line[static_cast<size_t>(y)] = marks[y * w + x] == kColumnMark;
    FillMarkGaps(line.data(), h, 3);
    columnFlags[static_cast<size_t>(x)] = HasMarkRun(line.data(), h, run);
  }
  ConfirmBadLines(img, w, h, columnFlags.data(), nullptr, meanTol, varTol);
  ConfirmBadLines(img, w, h, nullptr, rowFlags.data(), meanTol, varTol);
  // Lines are listed in ascending order, and those beyond the first kMaxBadLines are dropped.
  for (int x = 0; x < w && out.columnCount < kMaxBadLines; ++x)
    if (columnFlags[static_cast<size_t>(x)]) out.columns[out.columnCount++] = x;
  for (int y = 0; y < h && out.rowCount < kMaxBadLines; ++y)
    if (rowFlags[static_cast<size_t>(y)]) out.rows[out.rowCount++] = y;
  return out;
}

// Repairs single lines and adjacent pairs; three or more adjacent listed lines are left as they
// are. The range check keeps the lines at x - 2 and x + 1 inside the image.
void RepairBadLines(const BadLines& lines, uint8_t* img, int w, int h) {
  auto listed = [](const int* list, int n, int v) { return std::find(list, list + n, v) != list + n; };
  for (int i = 0; i < lines.columnCount; ++i) {
    const int x = lines.columns[i];
    if (x < 2 || x > w - 3) continue;
    const bool left = listed(lines.columns, lines.columnCount, x - 1);
    const bool right = listed(lines.columns, lines.columnCount, x + 1);
    if (!left && !right) {
      for (int y = 0; y < h; ++y) img[y * w + x] = static_cast<uint8_t>((img[y * w + x - 1] + img[y * w + x + 1]) >> 1);
    } else if (left && !right && !listed(lines.columns, lines.columnCount, x - 2)) {
      // A pair is repaired when its second column comes up: for 40 and 41, nothing happens at 40,
      // then both take the mean of 39 and 42.
      for (int y = 0; y < h; ++y)
        img[y * w + x - 1] = img[y * w + x] = static_cast<uint8_t>((img[y * w + x - 2] + img[y * w + x + 1]) >> 1);
    }
  }
  // Rows come second, so they average pixels whose columns have already been repaired.
  for (int i = 0; i < lines.rowCount; ++i) {
    const int y = lines.rows[i];
    if (y < 2 || y > h - 3) continue;
    const bool above = listed(lines.rows, lines.rowCount, y - 1);
    const bool below = listed(lines.rows, lines.rowCount, y + 1);
    if (!above && !below) {
      for (int x = 0; x < w; ++x) img[y * w + x] = static_cast<uint8_t>((img[(y - 1) * w + x] + img[(y + 1) * w + x]) >> 1);
    } else if (above && !below && !listed(lines.rows, lines.rowCount, y - 2)) {
      for (int x = 0; x < w; ++x)
        img[(y - 1) * w + x] = img[y * w + x] = static_cast<uint8_t>((img[(y - 2) * w + x] + img[(y + 1) * w + x]) >> 1);
    }
  }
}

}  // namespace dactyr
