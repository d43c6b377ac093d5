// Brightness, grey-level counts, contrast stretch and the 3 x 3 smoothing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imageproc.h"

namespace dactyr {

// Each row mean is truncated before the rows are averaged, so the result can lie slightly below
// the exact mean.
int MeanBrightness(const uint8_t* img) {
  int64_t total = 0;
  for (int y = 0; y < kImageH; ++y) {
    int row = 0;
    for (int x = 0; x < kImageW; ++x) row += img[y * kImageW + x];
    total += row / kImageW;
  }
  return static_cast<int>(std::min<int64_t>(total / kImageH, 255));
}

void ShiftBrightness(uint8_t* img) {
  int m = MeanBrightness(img);
  // It converges; the bound only guards against a stage changed later.
  for (int round = 0; round < 256 && std::abs(m - 100) > 1; ++round) {
    const int add = 100 - m;
    // Clamped pixels move by less than add, which is why one round may not reach the target: with
    // add = 60, a pixel at 220 gains only 35.
    for (size_t i = 0; i < kFingerImageSize; ++i) img[i] = static_cast<uint8_t>(std::clamp(img[i] + add, 0, 255));
    m = MeanBrightness(img);
  }
}

int CountGreyLevels(const uint8_t* img, int w, int h) {
  int hist[256] = {};
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (size_t i = 0; i < n; ++i) ++hist[img[i]];
  int levels = 0;
  // A level counts once at least 5 pixels have it.
  for (int g = 0; g < 256; ++g) levels += hist[g] > 4;
  return levels;
}

// Maps the grey levels around the mean so that the span between the darkest and brightest 2
// percent approaches c.
void StretchContrast(uint8_t* img, int w, int h, int c) {
  const int64_t n = static_cast<int64_t>(w) * h;
  if (n <= 0) return;
  int64_t hist[256] = {};
  int64_t sum = 0;
  for (int64_t i = 0; i < n; ++i) ++hist[img[i]], sum += img[i];
  int lo = 0, hi = 255;
  for (int64_t cum = 0, g = 0; g < 256; ++g) {
    cum += hist[g];
    if (50 * cum >= n) {
      lo = static_cast<int>(g);
      break;
    }
  }
  for (int64_t cum = 0, g = 255; g >= 0; --g) {
    cum += hist[g];
    if (50 * cum >= n) {
      hi = static_cast<int>(g);
      break;
    }
  }
  const int m = static_cast<int>(sum / n);
  const int r = hi - lo;
  // A narrow span is left alone, which also keeps r from being 0 as a divisor below.
  if (r < 32) return;
  int sl, sh, lower, upper;
  if (c < r) {
    // Slopes are in 1/128. For lo = 20, hi = 220 and c = 100 the slope is 64 and the output is
    // limited to 70 to 170.
    sl = sh = (c * 128) / r;
    const int k = (r - c) >> 1;
    lower = lo + k;
    upper = hi - k;
  } else {
    const int x = c - r;
    int d = x >> 1;
    // Widening that does not fit below 255 moves to the dark side: lo = 140, hi = 240 and c = 180
    // give d = 15 and e = 65, so the limits are 75 and 255.
    if (hi + d > 255) d = 255 - hi;
    const int e = x - d;
    lower = std::max(0, lo - e);
    upper = std::min(255, hi + d);
    // The mean can lie at or beyond lo or hi; slope 128 then avoids a division by zero.
    sl = m > lo ? ((m - lo) + e) * 128 / (m - lo) : 128;
    sh = hi > m ? ((hi - m) + d) * 128 / (hi - m) : 128;
  }
  uint8_t map[256];
  for (int p = 0; p < 256; ++p) {
    const int s = p > m ? sh : sl;
    map[p] = static_cast<uint8_t>(std::clamp(m + (((p - m) * s) >> 7), lower, upper));
  }
  for (int64_t i = 0; i < n; ++i) img[i] = map[img[i]];
}

void WeightedSmooth3x3(uint8_t* img, int w, int h) {
  if (w < 3 || h < 3) return;
  // The copy keeps smoothed pixels from feeding into their neighbours. The outermost pixels are
  // not changed.
  std::vector<uint8_t> src(img, img + static_cast<size_t>(w) * h);
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* a = &src[static_cast<size_t>(y - 1) * w];
    const uint8_t* c = a + w;
    const uint8_t* b = c + w;
    uint8_t* out = img + static_cast<size_t>(y) * w;
    for (int x = 1; x < w - 1; ++x) {
      int s = a[x - 1] + a[x] + a[x + 1] + c[x - 1] + c[x + 1] + b[x - 1] + b[x] + b[x + 1];
      // The weights add up to 24 + 8 = 32: a 100 among eight 132s becomes 108.
      out[x] = static_cast<uint8_t>((24 * c[x] + s) >> 5);
    }
  }
}

}  // namespace dactyr
