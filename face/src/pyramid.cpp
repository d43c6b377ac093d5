// The image pyramid of stage 1.
#include <cmath>

#include "cascade.h"

namespace oculen {

int MinFaceSize(int width, int height) { return width > 640 && height > 480 ? 70 : 45; }

std::vector<float> PyramidScales(int width, int height) {
  std::vector<float> scales;
  if (width <= 0 || height <= 0) return scales;
  // The smallest anchor is about half a cell, so the first level makes the
  // minimum face that small.
  const float spread = static_cast<float>(std::pow(double(kAnchorStep), kAnchorCount - 1));
  float s = float(kCellSize) * spread / float(MinFaceSize(width, height));
  const float shorter = float(std::min(width, height));
  while (shorter * s >= float(kCellSize)) {
    scales.push_back(s);
    s *= kPyramidFactor;
  }
  return scales;
}

std::vector<int> VisitedLevels(size_t scaleCount) {
  std::vector<int> levels;
  for (size_t i = 0; i < scaleCount; i += 3) levels.push_back(int(i));
  if (scaleCount > 0 && levels.back() != int(scaleCount - 1)) levels.push_back(int(scaleCount - 1));
  return levels;
}

cv::Size LevelSize(float scale, int width, int height) {
  return {int(std::ceil(double(scale) * width)), int(std::ceil(double(scale) * height))};
}

}  // namespace oculen
