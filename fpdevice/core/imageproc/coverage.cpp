// Foreground blocks of an image, and the blanking of an image without a finger.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imageproc.h"

namespace dactyr {

namespace {

// Mean of a class of the deviation histogram, added from level `from` up,
// stopping after the first level at which 16 x count exceeds the blocks.
bool ClassMean(const int* hist, int from, int to, int blocks, int* mean) {
  int count = 0, weighted = 0;
  for (int g = from; g <= to; ++g) {
    count += hist[g];
    weighted += hist[g] * g;
    if (16 * count > blocks) break;
  }
  // An empty class has no mean; the caller then reports a coverage of 0.
  if (count == 0) return false;
  *mean = weighted / count;
  return true;
}

}  // namespace

int ForegroundCoverage(const uint8_t* img, int w, int h, uint8_t* blocks) {
  return BlockCoverage(img, w, h, HighClassStart::HalfMean, blocks, nullptr);
}

// Grades 8 x 8 blocks by their mean absolute deviation, splits them at a threshold between a low
// and a high class, and smooths the result by majority vote. Pixels beyond the last full block are
// ignored.
int BlockCoverage(const uint8_t* img, int w, int h, HighClassStart start, uint8_t* blocks, uint8_t* map) {
  const int cols = w / 8, rows = h / 8, nb = cols * rows;
  // Smaller grids have no usable interior, and blocks is not written either.
  if (cols < 3 || rows < 3) return 0;
  std::vector<uint8_t> d(static_cast<size_t>(nb));
  int hist[256] = {};
  int sumD = 0;
  for (int by = 0; by < rows; ++by)
    for (int bx = 0; bx < cols; ++bx) {
      int s = 0;
      for (int yy = 0; yy < 8; ++yy)
        for (int xx = 0; xx < 8; ++xx) s += 255 - img[(8 * by + yy) * w + 8 * bx + xx];
      const uint8_t m = static_cast<uint8_t>(s >> 6);
      int dev = 0;
      for (int yy = 0; yy < 8; ++yy)
        for (int xx = 0; xx < 8; ++xx) dev += std::abs(255 - img[(8 * by + yy) * w + 8 * bx + xx] - m);
      const uint8_t v = static_cast<uint8_t>(dev >> 6);
      d[static_cast<size_t>(by * cols + bx)] = v;
      ++hist[v];
      sumD += v;
    }
  if (blocks) std::memcpy(blocks, d.data(), std::min<size_t>(d.size(), 3600));
  const uint8_t a = static_cast<uint8_t>(sumD / nb);
  // An average of 0 would leave the low class, 0 to a - 1, without levels.
  if (a == 0) return 0;
  int mean1 = 0, mean2 = 0;
  if (!ClassMean(hist, 0, a - 1, nb, &mean1) || !ClassMean(hist, start == HighClassStart::HalfMean ? a / 2 : a, 255, nb, &mean2)) return 0;
  // Class means of 2 and 12 give 7, so a block needs at least 8. The floor of 3 keeps blocks with
  // a deviation of 3 or less out of the foreground.
  const int t = std::max(((mean1 & 255) + (mean2 & 255)) / 2, 3);
  std::vector<uint8_t> fg(static_cast<size_t>(nb)), before;
  for (int i = 0; i < nb; ++i) fg[static_cast<size_t>(i)] = d[static_cast<size_t>(i)] > t;
  for (int pass = 0; pass < 4; ++pass) {
    // Votes read the previous pass, so the scan order does not matter. A block ends up foreground
    // when at least 5 of the 9 blocks, itself included, were.
    before = fg;
    for (int by = 1; by < rows - 1; ++by)
      for (int bx = 1; bx < cols - 1; ++bx) {
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) count += before[static_cast<size_t>((by + dy) * cols + bx + dx)];
        uint8_t& f = fg[static_cast<size_t>(by * cols + bx)];
        if (f && count <= 4) f = 0;
        else if (!f && count > 4) f = 1;
      }
    // Border blocks keep their thresholded value as voters for three passes and count as
    // background in the last.
    if (pass == 2)
      for (int by = 0; by < rows; ++by)
        for (int bx = 0; bx < cols; ++bx)
          if (by == 0 || bx == 0 || by == rows - 1 || bx == cols - 1) fg[static_cast<size_t>(by * cols + bx)] = 0;
  }
  if (map) std::memcpy(map, fg.data(), fg.size());
  int k = 0;
  for (int by = 1; by < rows - 1; ++by)
    for (int bx = 1; bx < cols - 1; ++bx) k += fg[static_cast<size_t>(by * cols + bx)];
  // The border is left out of both counts. At 256 x 360 there are 30 x 43 = 1290 inner blocks, so
  // 65 foreground blocks give 5 and 64 give 4.
  return k == 0 ? 0 : k * 100 / ((rows - 2) * (cols - 2));
}

void BlankImage(uint8_t* img, int w, int h) {
  // The statistics skip an 8-pixel margin; at 16 or less no pixel would remain and count would be
  // 0.
  if (h <= 16 || w <= 16) return;
  int64_t sum = 0, count = 0;
  for (int y = 8; y <= h - 9; ++y)
    for (int x = 8; x <= w - 9; ++x) sum += img[y * w + x], ++count;
  const int64_t m = sum / count;
  int64_t var = 0;
  for (int y = 8; y <= h - 9; ++y)
    for (int x = 8; x <= w - 9; ++x) var += (img[y * w + x] - m) * (img[y * w + x] - m);
  var /= count;
  if (var == 0) return;
  // The gain falls as the variance grows: 100 gives 16384 / 100 = 163 and a gain of 12. Above
  // 16384 it is 0 and every pixel becomes 230.
  const int64_t g = std::min<int64_t>(16384, static_cast<int64_t>(std::sqrt(static_cast<double>(16384 / var))));
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; ++i) {
    int64_t o = ((img[i] - m) * g) >> 7;
    // Larger deviations of either sign become 1, so the output holds only 229, 230 and 231.
    if (o > 1 || o < -1) o = 1;
    img[i] = static_cast<uint8_t>(std::clamp<int64_t>(230 + o, 0, 255));
  }
}

}  // namespace dactyr
