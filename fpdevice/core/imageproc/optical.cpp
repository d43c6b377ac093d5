// The optical chain: brightness and contrast preparation, background
// normalisation, contrast, smoothing, and blanking of images without a finger.
#include <cstring>
#include <vector>

#include "imageproc.h"

namespace dactyr {

void PrepareOpticalImage(uint8_t* img) {
  std::vector<uint8_t> work(img, img + kFingerImageSize);
  if (MeanBrightness(work.data()) < 50) {
    ShiftBrightness(work.data());
    if (CountGreyLevels(work.data(), kImageW, kImageH) < 155) StretchContrast(work.data(), kImageW, kImageH, 100);
  }
  NormaliseBackground(work.data(), img);
  StretchContrast(img, kImageW, kImageH, 180);
  WeightedSmooth3x3(img, kImageW, kImageH);
}

void EnhanceOpticalImage(uint8_t* img) {
  PrepareOpticalImage(img);
  if (ForegroundCoverage(img, kImageW, kImageH) < 5) BlankImage(img, kImageW, kImageH);
}

}  // namespace dactyr
