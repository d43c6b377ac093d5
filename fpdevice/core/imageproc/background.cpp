// Background normalisation of optical images: local maximum, its windowed
// mean, 8 x 8 block grids of minimum and spread, and a per-pixel mapping.
#include <algorithm>
#include <cmath>
#include <vector>

#include "imageproc.h"

namespace dactyr {

namespace {

constexpr int W = kImageW, H = kImageH, BW = 32, BH = 45;

// Vertical reach at row y: base, cut near the top and bottom rows, at least 1.
int Reach(int y, int base) {
  int r = base;
  if (y - 20 < r) r = y - 20;
  if (339 - y < r) r = 339 - y;
  return std::max(r, 1);
}

using Grid = std::vector<int>;  // BH x BW

void SmoothGrid(Grid& g) {
  const Grid src = g;
  for (int by = 1; by <= 43; ++by)
    for (int bx = 1; bx <= 30; ++bx) {
      int s = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) s += src[(by + dy) * BW + bx + dx];
      g[by * BW + bx] = (s + 4) / 9;
    }
}

int Blend(const Grid& g, int by0, int by1, int bx0, int bx1, int wy, int wx) {
  return ((g[by0 * BW + bx1] * wx + g[by0 * BW + bx0] * (8 - wx)) * (8 - wy) + 32 +
          (g[by1 * BW + bx1] * wx + g[by1 * BW + bx0] * (8 - wx)) * wy) >>
         6;
}

}  // namespace

void NormaliseBackground(const uint8_t* src, uint8_t* image) {
  // 1. Local maximum: across x - 4 ... x + 4, then down the reach of the row.
  std::vector<uint8_t> rowMax(W * H), localMax(W * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t m = 0;
      for (int k = std::max(x - 4, 0); k <= std::min(x + 4, W - 1); ++k) m = std::max(m, src[y * W + k]);
      rowMax[y * W + x] = m;
    }
  for (int y = 0; y < H; ++y) {
    const int r = Reach(y, 4), y0 = std::max(y - r, 0), y1 = std::min(y + r, H - 1);
    for (int x = 0; x < W; ++x) {
      uint8_t m = 0;
      for (int k = y0; k <= y1; ++k) m = std::max(m, rowMax[k * W + x]);
      localMax[y * W + x] = m;
    }
  }
  // 2. Background: window mean of the maximum through a summed-area table.
  std::vector<uint32_t> sat((H + 1) * (W + 1), 0);
  uint64_t sumM = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      sat[(y + 1) * (W + 1) + x + 1] = localMax[y * W + x] + sat[y * (W + 1) + x + 1] + sat[(y + 1) * (W + 1) + x] -
                                       sat[y * (W + 1) + x];
      sumM += localMax[y * W + x];
    }
  const int meanM = static_cast<int>(sumM / kFingerImageSize);
  // 3. A = clamp(W - B + 230, 0, 230).
  std::vector<int> a(W * H);
  for (int y = 0; y < H; ++y) {
    const int r = Reach(y, 8), y0 = std::max(y - r, 0), y1 = std::min(y + r, H - 1);
    for (int x = 0; x < W; ++x) {
      const int x0 = std::max(x - 8, 0), x1 = std::min(x + 8, W - 1);
      const uint32_t s = sat[(y1 + 1) * (W + 1) + x1 + 1] - sat[y0 * (W + 1) + x1 + 1] - sat[(y1 + 1) * (W + 1) + x0] +
                         sat[y0 * (W + 1) + x0];
      const int b = static_cast<int>(s / static_cast<uint32_t>((y1 - y0 + 1) * (x1 - x0 + 1)));
      a[y * W + x] = std::clamp(src[y * W + x] - b + 230, 0, 230);
    }
  }
  // 4. Block grids: minimum and eight times the standard deviation.
  Grid mn(BH * BW), sd(BH * BW);
  for (int by = 0; by < BH; ++by)
    for (int bx = 0; bx < BW; ++bx) {
      int lo = 255;
      int64_t s = 0, q = 0;
      for (int yy = 0; yy < 8; ++yy)
        for (int xx = 0; xx < 8; ++xx) {
          const int v = a[(8 * by + yy) * W + 8 * bx + xx];
          lo = std::min(lo, v);
          s += v;
          q += v * v;
        }
      mn[by * BW + bx] = lo;
      sd[by * BW + bx] = static_cast<int>(std::floor(std::sqrt(static_cast<double>(q - ((s * s) >> 6)))));
    }
  // 5. Statistics of the inner blocks.
  int total = 0, strong = 0, strongSum = 0;
  std::vector<int> hist(1000, 0);
  for (int by = 2; by <= 42; ++by)
    for (int bx = 2; bx <= 29; ++bx) {
      const int v = sd[by * BW + bx];
      ++total;
      if (v > 45) ++strong, strongSum += v;
      ++hist[std::min(v, 999)];
    }
  // 6. Smoothed grids.
  SmoothGrid(mn);
  SmoothGrid(sd);
  // 7. Reference spread.
  int ref = 0;
  if (strong >= 31) {
    ref = strongSum / strong;
  } else {
    for (int level = 999, counted = 0; level >= 0; --level) {
      counted += hist[level];
      if (total < 16 * counted) {
        ref = level;
        break;
      }
    }
  }
  const int refC = ref > 0 ? std::min(ref, 554) : 0;
  const int refF = std::max(refC, 150);
  // 8. The grey level below which 1470 pixels of the inner area lie.
  int p2 = -1;
  {
    int h2[231] = {};
    for (int y = 16; y <= 343; ++y)
      for (int x = 16; x <= 239; ++x) ++h2[a[y * W + x]];
    for (int g = 0, cum = 0; g <= 230; ++g) {
      cum += h2[g];
      if (cum > 1470) {
        p2 = g;
        break;
      }
    }
  }
  // 9. Output levels.
  const int hi = std::clamp(((meanM - 10) * 225) / 70 + 20, 20, 245);
  const int t = std::clamp(230 - (refC * 210) / 100, 20, 228);
  const int lo = ((t - 20) * (hi - 20)) / 210 + 20;
  const int lo2 = ((hi - 20) * 208) / 210 + 20;
  // 10, 11. Per pixel, from the interpolated grids.
  for (int y = 0; y < H; ++y) {
    const int by = (y + 4) >> 3, wy = y - 8 * by + 4, by0 = std::max(by - 1, 0), by1 = std::min(by, BH - 1);
    for (int x = 0; x < W; ++x) {
      const int bx = (x + 4) >> 3, wx = x - 8 * bx + 4, bx0 = std::max(bx - 1, 0), bx1 = std::min(bx, BW - 1);
      int v = hi;
      if (ref > 0) {
        const int mnI = Blend(mn, by0, by1, bx0, bx1, wy, wx);
        const int sdI = Blend(sd, by0, by1, bx0, bx1, wy, wx);
        int low = lo;
        if (sdI <= refF) {
          const double f = 1.0 - static_cast<double>(sdI) / refF;
          low = lo + static_cast<int>(f * f * f * (lo2 - lo));
        }
        if (mnI < 230) v = std::min(hi, ((a[y * W + x] - 230) * (hi - low)) / (230 - (p2 + 2 * mnI) / 3) + hi);
        v = std::max(v, low);
      }
      image[y * W + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
}

}  // namespace dactyr
