#pragma once
// FaceFeature: tag, check byte, 128 little-endian floats (520 bytes).
#include <cstddef>
#include <cstdint>

namespace oculen {

inline constexpr size_t kFeatureSize = 520;
inline constexpr size_t kFeatureValues = 128;
inline constexpr size_t kFeatureCheckByte = 7;
inline constexpr char kNormalFeatureTag[] = "QV_V5.0";
inline constexpr char kMaskedFeatureTag[] = "QV_V5.1";

enum class FeatureKind { Normal, Masked };

struct FaceFeature {
  char tag[7];
  uint8_t check;
  float values[kFeatureValues];
};
static_assert(sizeof(FaceFeature) == kFeatureSize, "face feature layout");

// Writes a sealed record of the kind into out (520 bytes).
void WriteFeature(FeatureKind kind, const float* values, uint8_t* out);
// True when the record carries the kind's tag and a correct check byte.
bool FeatureValid(FeatureKind kind, const uint8_t* record);
// Cosine of two valid records mapped to 0..1; false, score untouched, when
// either vector has no direction (zero or not finite).
bool CosineScore(const uint8_t* a, const uint8_t* b, float* score);
// Cosine of two records mapped to 0..1; 0, or 17 with the score untouched.
int MatchFeatures(FeatureKind kind, const uint8_t* a, const uint8_t* b, float* score);

}  // namespace oculen
