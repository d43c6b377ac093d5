// The engine's image steps. Detection, landmarks, quality, liveness, masks,
// feature extraction and tracking are not built yet: each answers the code
// its callers give a step that did not run, and writes nothing. A call with
// no records to work on has nothing to do and succeeds.
#include "oculen.h"

namespace {

int StepNotRun(int faceCount) { return faceCount > 0 ? QV_FACE_STEP_FAILED : QV_FACE_OK; }

}  // namespace

int Oculen::qvDetectFace(const uint8_t*, int, int, int* faceCount, QVFACEINFOEX*) {
  if (faceCount) *faceCount = 0;
  return QV_FACE_NOT_DETECTED;
}

int Oculen::qvTrackFace(const uint8_t*, int, int, int* faceCount, QVFACEINFOEX*) {
  if (faceCount) *faceCount = 0;
  return QV_FACE_NOT_DETECTED;
}

int Oculen::qvFaceQuality(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*) { return StepNotRun(faceCount); }

int Oculen::qvFaceQuality4Register(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*) {
  return faceCount != 1 ? QV_FACE_NOT_ONE_FACE : QV_FACE_STEP_FAILED;
}

int Oculen::qvFaceLandMarkRGB(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*) {
  return StepNotRun(faceCount);
}

int Oculen::qvFaceMaskRGB(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*) { return StepNotRun(faceCount); }

int Oculen::qvVisLivenessDetect(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*) {
  return StepNotRun(faceCount);
}

int Oculen::qvNirLivenessDetect(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*) {
  return StepNotRun(faceCount);
}

int Oculen::qvExtractFeature(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*, uint8_t*) {
  return StepNotRun(faceCount);
}

int Oculen::qvMaskExtractFeature(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*, uint8_t*) {
  return StepNotRun(faceCount);
}

int Oculen::qvMaskExtractFeature4Reg(const uint8_t*, int, int, int faceCount, QVFACEINFOEX*, uint8_t*) {
  return StepNotRun(faceCount);
}
