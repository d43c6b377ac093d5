// The gradient scan for bad lines of the fallback reader's images.
#include <algorithm>
#include <cstdlib>

#include "quality.h"

namespace prindle {

namespace {

constexpr int kBlock = 127;

// Pixel (x, y) of a strip image; "line" i is column i (column mode) or row i.
struct Strip {
  const uint8_t* p;
  int w, h;
  bool columns;
  int lines() const { return columns ? w : h; }
  int length() const { return columns ? h : w; }
  int at(int line, int k) const { return columns ? p[k * w + line] : p[line * w + k]; }
};

// Decides from the summed squares of horizontal (sh) and vertical (sv) second differences and
// their product (shv). The direction across the line must dominate, with a minimum sum of 80 for
// columns and 1 for rows. The last test asks for (e² + 4x²) / f² above 0.55: sh = 100, sv = 10,
// shv = 5 gives 164000 > 133100 and is flagged, while 100, 20, 0 gives 128000 against 158400 and
// is not.
bool Flagged(int64_t sh, int64_t sv, int64_t shv, bool columns) {
  const int64_t e0 = std::llabs(sh - sv), x0 = std::llabs(shv);
  if (!(9 * x0 < e0) || !(columns ? sh > sv : sv > sh)) return false;
  if (!(8 * (sh + sv) > 5 * (columns ? kBlock : 1))) return false;
  int64_t e = e0, x = x0, f = sh + sv;
  // All three are shifted together to keep their ratio; the dropped bits can tip a borderline
  // case.
  if (e > 4096 || x > 4096 || f > 4096) e >>= 7, x >>= 7, f >>= 7;
  return 20 * (e * e + 4 * x * x) > 11 * f * f;
}

// Gap filling over flags with the first line's flag forced.
std::vector<uint8_t> FillGaps(std::vector<uint8_t> f, uint8_t first) {
  if (f.empty()) return f;
  f[0] = first;
  int lastFlagged = -1;
  for (int i = 0; i < static_cast<int>(f.size()); ++i) {
    if (!f[static_cast<size_t>(i)]) continue;
    if (lastFlagged >= 0 && i - lastFlagged - 1 > 0 && i - lastFlagged - 1 < 3)
      std::fill(f.begin() + lastFlagged + 1, f.begin() + i, 1);
    lastFlagged = i;
  }
  return f;
}

// Mean and squared-deviation sum of some lines together.
void Stats(const Strip& s, const std::vector<int>& lines, int64_t* mean, int64_t* dev) {
  // The mean is truncated to an integer and the deviations are taken from that. A line listed
  // twice counts twice.
  int64_t sum = 0, n = 0;
  for (int l : lines)
    for (int k = 0; k < s.length(); ++k) sum += s.at(l, k), ++n;
  *mean = n ? sum / n : 0;
  int64_t d = 0;
  for (int l : lines)
    for (int k = 0; k < s.length(); ++k) d += (s.at(l, k) - *mean) * (s.at(l, k) - *mean);
  *dev = d;
}

}  // namespace

std::vector<uint8_t> TensorFlags(const uint8_t* strip, int width, int height, bool columns) {
  const Strip s{strip, width, height, columns};
  std::vector<uint8_t> flags(static_cast<size_t>(s.lines()), 0);
  // The end pixels are left out because a second difference needs a neighbour on both sides.
  const int interior = s.length() - 2;
  if (interior < kBlock) return flags;
  std::vector<int> starts;
  for (int b = 0; b + kBlock <= interior; b += kBlock) starts.push_back(1 + b);
  // Overlaps the block before it so that the tail is covered: a length of 360 gives starts 1, 128
  // and 232, while 256 divides evenly into 1 and 128.
  if (interior % kBlock != 0) starts.push_back(1 + interior - kBlock);  // the last block starts early
  for (int line = 1; line < s.lines() - 1; ++line) {
    for (int start : starts) {
      int64_t sh = 0, sv = 0, shv = 0;
      for (int k = start; k < start + kBlock; ++k) {
        // Across the line and along it, whatever the strip's direction.
        const int p = s.at(line, k);
        const int across = 2 * p - s.at(line - 1, k) - s.at(line + 1, k);
        const int along = 2 * p - s.at(line, k - 1) - s.at(line, k + 1);
        const int64_t h = columns ? across : along, v = columns ? along : across;
        sh += (h * h) >> 8;
        sv += (v * v) >> 8;
        shv += (h * v) >> 8;
      }
      if (Flagged(sh, sv, shv, columns)) {
        flags[static_cast<size_t>(line)] = 1;
        break;
      }
    }
  }
  return flags;
}

// Takes back flags from lines that resemble the unflagged lines around them, in mean and in
// spread.
void CheckRuns(const uint8_t* strip, int width, int height, bool columns, std::vector<uint8_t>& flags) {
  const Strip s{strip, width, height, columns};
  const int n = static_cast<int>(flags.size());
  std::vector<uint8_t> f = FillGaps(flags, 0);
  if (2 * std::count(f.begin(), f.end(), 1) > n) f = FillGaps(flags, 1);
  const int64_t t = static_cast<int64_t>(8 * s.length()) * (8 * s.length());
  bool longRunDone = false;
  for (int i = 0; i < n;) {
    if (!f[static_cast<size_t>(i)]) {
      ++i;
      continue;
    }
    int end = i;
    while (end < n && f[static_cast<size_t>(end)]) ++end;
    // For rows, once a run of 10 or more lines has been checked, later runs keep their flags
    // unchecked; columns check every run.
    if (!(columns == false && longRunDone)) {
      std::vector<int> refs;
      for (int l = i - 1; l >= 1 && refs.size() < 4; --l)
        if (!f[static_cast<size_t>(l)]) refs.push_back(l);
      for (int l = i + 1; l < n && refs.size() < 4; ++l)
        if (!f[static_cast<size_t>(l)]) refs.push_back(l);
      while (refs.size() < 4) refs.push_back(0);
      int64_t a = 0, q = 0;
      Stats(s, refs, &a, &q);
      for (int l = i; l < end; ++l) {
        int64_t c = 0, d = 0;
        Stats(s, {l}, &c, &d);
        if (a - 20 < c && c < a + 20 && std::llabs(16 * d - q) < 2 * t) f[static_cast<size_t>(l)] = 0;
      }
      if (end - i >= 10) longRunDone = true;
    }
    i = end;
  }
  flags = f;
}

void ScanLinesByGradient(const uint8_t* image, GradientLines& out) {
  constexpr int w = 256, h = 360;
  for (bool columns : {true, false}) {
    std::vector<int>& list = columns ? out.columns : out.rows;
    list.clear();
    const int strips = columns ? 8 : 9, size = columns ? 32 : 40;
    for (int k = 0; k < strips; ++k) {
      // Strips after the first start 4 lines early, because TensorFlags leaves a strip's edge
      // lines unmarked: column 31, last in strip 0, is index 3 of strip 1, which spans 28 to 63.
      const int first = k == 0 ? 0 : k * size - 4, n = (k + 1) * size - first;
      if (n > 49) return;
      // The strip's lines as a small image of their own.
      const int sw = columns ? n : w, sh = columns ? h : n;
      std::vector<uint8_t> small(static_cast<size_t>(sw) * sh);
      for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
          small[static_cast<size_t>(y) * sw + x] = columns ? image[y * w + first + x] : image[(first + y) * w + x];
      std::vector<uint8_t> flags = TensorFlags(small.data(), sw, sh, columns);
      CheckRuns(small.data(), sw, sh, columns, flags);
      // Overlapping lines can be flagged in two strips, hence the search before adding. The list
      // need not be sorted: 30 from strip 0 may precede 28 from strip 1.
      for (int i = 0; i < n; ++i)
        if (flags[static_cast<size_t>(i)] && std::find(list.begin(), list.end(), first + i) == list.end())
          list.push_back(first + i);
    }
  }
}

}  // namespace prindle
