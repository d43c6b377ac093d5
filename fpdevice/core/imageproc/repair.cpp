// The repair chain of non-optical sensors: bad lines, edges, resampling into
// the frame, and the finish of contrast and smoothing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imageproc.h"

namespace dactyr {

void CopyEdgeLines(uint8_t* img, int w, int h) {
  if (w < 2 || h < 2) return;
  std::memcpy(img + static_cast<size_t>(h - 1) * w, img + static_cast<size_t>(h - 2) * w, static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) img[y * w] = img[y * w + 1];
}

void ShrinkToFrame(uint8_t* img) {
  const std::vector<uint8_t> src(img, img + kFingerImageSize);
  int t[kImageH], f[kImageH];
  for (int k = 0; k < kImageH; ++k) t[k] = (131 * k) >> 7, f[k] = (131 * k) & 127;
  t[351] = 358, f[351] = 0;  // keep the lower source row inside the image
  std::memset(img, 254, kFingerImageSize);
  for (int i = 0; i <= 351; ++i) {
    const uint8_t* top = &src[static_cast<size_t>(t[i]) * kImageW];
    const uint8_t* bottom = top + kImageW;
    uint8_t* out = img + static_cast<size_t>(4 + i) * kImageW + 3;
    for (int j = 0; j <= 249; ++j) {
      const int l = t[j], r = t[j] + 1;
      const int left = top[l] * (128 - f[i]) + bottom[l] * f[i];
      const int right = top[r] * (128 - f[i]) + bottom[r] * f[i];
      out[j] = static_cast<uint8_t>((left * (128 - f[j]) + right * f[j]) >> 14);
    }
  }
}

void FinishImage(uint8_t* img, int w, int h) {
  if (ForegroundCoverage(img, w, h) < 5) BlankImage(img, w, h);
  else if (CountGreyLevels(img, w, h) < 150) StretchContrast(img, w, h, 180);
  WeightedSmooth3x3(img, w, h);
}

int RepairSensorImage(int w, uint8_t* img, int h) {
  if (w > kImageW || h > kImageH) return -3;
  if (w <= 0 || h <= 0) return 0;
  // 460 rows of 256: room for any stage's reach below the image.
  std::vector<uint8_t> work(117760, 0xFF);
  const size_t n = static_cast<size_t>(w) * h;
  std::memcpy(work.data(), img, n);
  BadLines lines = FindBadLines(w, h, work.data());
  if (lines.columnCount || lines.rowCount) RepairBadLines(lines, work.data(), w, h);
  CopyEdgeLines(work.data(), w, h);
  ShrinkToFrame(work.data());
  FinishImage(work.data(), w, h);
  std::memcpy(img, work.data(), n);
  return 0;
}

}  // namespace dactyr
