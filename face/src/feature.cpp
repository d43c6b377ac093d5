/*
 * Builds, checks and compares face feature records. Writing seals the values with their kind's tag
 * and an XOR check byte. Matching first requires both records to pass that check for the same
 * kind, then compares directions, so vector length does not affect the score.
 */
#include "feature.h"

#include <cmath>
#include <cstring>

#include "model_file.h"

namespace oculen {
namespace {

const char* Tag(FeatureKind kind) { return kind == FeatureKind::Normal ? kNormalFeatureTag : kMaskedFeatureTag; }

}  // namespace

void WriteFeature(FeatureKind kind, const float* values, uint8_t* out) {
  FaceFeature f{};
  // Copies seven characters without the terminator, whose place in the record is the check byte.
  std::memcpy(f.tag, Tag(kind), sizeof f.tag);
  std::memcpy(f.values, values, sizeof f.values);
  std::memcpy(out, &f, kFeatureSize);
  // Computed last, since it covers the tag and the values already in out.
  out[kFeatureCheckByte] = XorExcept(out, kFeatureSize, kFeatureCheckByte);
}

bool FeatureValid(FeatureKind kind, const uint8_t* record) {
  return record && std::memcmp(record, Tag(kind), sizeof FaceFeature::tag) == 0 &&
         record[kFeatureCheckByte] == XorExcept(record, kFeatureSize, kFeatureCheckByte);
}

bool CosineScore(const uint8_t* a, const uint8_t* b, float* score) {
  FaceFeature fa, fb;
  std::memcpy(&fa, a, kFeatureSize);
  std::memcpy(&fb, b, kFeatureSize);
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < kFeatureValues; ++i) {
    dot += fa.values[i] * fb.values[i];
    na += fa.values[i] * fa.values[i];
    nb += fb.values[i] * fb.values[i];
  }
  // Equal directions give 1, perpendicular ones 0.5, opposite ones 0.
  const double s = ((dot / std::sqrt(na)) / std::sqrt(nb) + 1.0) * 0.5;
  // A zero or non-finite vector has no direction: no score rather than NaN.
  if (!std::isfinite(s)) return false;
  *score = static_cast<float>(s);
  return true;
}

int MatchFeatures(FeatureKind kind, const uint8_t* a, const uint8_t* b, float* score) {
  if (!score || !FeatureValid(kind, a) || !FeatureValid(kind, b)) return 17;
  return CosineScore(a, b, score) ? 0 : 17;
}

}  // namespace oculen
