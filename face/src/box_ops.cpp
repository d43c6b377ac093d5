// Suppression, the two regressions, squaring and rounding of candidates.
#include <algorithm>
#include <climits>
#include <cmath>

#include "cascade.h"

namespace oculen {

// Cleans up the cascade's candidate boxes: overlapping ones are dropped in score order, the
// network's offsets move the corners, and the result is squared or rounded to whole pixels inside
// the image. Corners are inclusive, so sizes carry a + 1. The regressions and roundings change a
// box in place, so running one twice would shift it twice.
int TruncToInt(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= double(INT_MAX)) return INT_MAX;
  if (v <= double(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

std::vector<FaceBox> Suppress(std::vector<FaceBox> boxes, float threshold, NmsKind kind) {
  std::vector<FaceBox> kept;
  if (boxes.empty()) return kept;
  std::stable_sort(boxes.begin(), boxes.end(), [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
  std::vector<char> suppressed(boxes.size(), 0);
  for (size_t i = 0; i < boxes.size(); ++i) {
    // A dropped box drops nothing itself: if A removes B, a box that overlaps only B stays.
    if (suppressed[i]) continue;
    const FaceBox& a = boxes[i];
    kept.push_back(a);
    const float areaA = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1);
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      if (suppressed[j]) continue;
      const FaceBox& b = boxes[j];
      float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1;
      float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1;
      if (iw <= 0 || ih <= 0) continue;
      const float areaB = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
      const float inter = iw * ih;
      // A 10 x 10 box inside a 20 x 20 one scores 100 / 400 = 0.25 by Union but 100 / 100 = 1 by
      // Minimum.
      const float ratio = kind == NmsKind::Union ? inter / (areaA + areaB - inter) : inter / std::min(areaA, areaB);
      if (ratio > threshold) suppressed[j] = 1;
    }
  }
  return kept;
}

void DecodeWithVariances(FaceBox& box) {
  const float w = box.x2 - box.x1 + 1, h = box.y2 - box.y1 + 1;
  const float dx = box.regression[0], dy = box.regression[1], dw = box.regression[2], dh = box.regression[3];
  // Half the growth in width, taken off the left and added to the right; dw = 0 gives 0.
  const float a = (std::exp(kSizeVariance * dw) * w - w) / 2;
  const float b = (std::exp(kSizeVariance * dh) * h - h) / 2;
  box.x1 += kCentreVariance * dx * w - a;
  box.x2 += kCentreVariance * dx * w + a;
  box.y1 += kCentreVariance * dy * h - b;
  box.y2 += kCentreVariance * dy * h + b;
}

void OffsetRegression(FaceBox& box) {
  // Both sizes are taken before any corner moves, since every offset scales with the old box.
  const float w = box.x2 - box.x1 + 1, h = box.y2 - box.y1 + 1;
  box.x1 += box.regression[0] * w;
  box.y1 += box.regression[1] * h;
  box.x2 += box.regression[2] * w;
  box.y2 += box.regression[3] * h;
}

void Square(FaceBox& box, int width, int height) {
  const float w = box.x2 - box.x1 + 1, h = box.y2 - box.y1 + 1;
  const float s = std::max(w, h);
  box.x1 = std::round(std::max(0.0f, box.x1 + (w - s) / 2));
  box.y1 = std::round(std::max(0.0f, box.y1 + (h - s) / 2));
  // Uses the x1 just clamped, so a square cut at the left slides right: 0 to 19 with s = 40
  // becomes 0 to 39. At the right edge it is cut instead.
  box.x2 = std::round(std::min(float(width - 1), box.x1 + s - 1));
  box.y2 = std::round(std::min(float(height - 1), box.y1 + s - 1));
}

void RoundAndClamp(FaceBox& box, int width, int height) {
  box.x1 = std::round(std::max(0.0f, box.x1));
  box.y1 = std::round(std::max(0.0f, box.y1));
  box.x2 = std::round(std::min(float(width - 1), box.x2));
  box.y2 = std::round(std::min(float(height - 1), box.y2));
}

}  // namespace oculen
