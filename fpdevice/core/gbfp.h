#pragma once
// The device-side feature interface: one mass-storage reader of the
// library's own, found by its identity, turns images into features and
// compares them. 1 is success here.
#include <cstdint>

namespace dactyr {

constexpr int kGbfpOk = 1;
constexpr int kGbfpFailed = -1;
constexpr int kGbfpNoReader = 4097;
constexpr int kGbfpFeatureSize = 512;

int GbfpBegin();
int GbfpFeatureExtract(const uint8_t* image, uint8_t* feature);
int GbfpFeatureMatch(const uint8_t* feature1, const uint8_t* feature2, float* score);
int GbfpEnd();

}  // namespace dactyr
