// The plain face functions over the one engine of the process. Like the
// engine they take no lock: the caller serialises every call.
#include "oculen.h"
#include "qv_export.h"
#include "version.h"

#include <new>


namespace {

// Forwards plain C calls to one heap-allocated engine held in theFaceEngine, which is the only
// state here. wqInitAlg creates that engine and wqFreeAlg destroys it. The calls between them
// answer QV_FACE_NO_ENGINE while the pointer is null, and otherwise pass their arguments on and
// hand back the engine's result. Only the version text can be had without an engine.
constexpr int kGalleryMax = 15000;
Oculen* theFaceEngine = nullptr;

// Needs a non-null theFaceEngine, which both callers check first. Clearing the pointer makes later
// calls answer QV_FACE_NO_ENGINE instead of reaching a deleted object.
void ReleaseEngine() {
  theFaceEngine->qvFreeAlg();
  delete theFaceEngine;
  theFaceEngine = nullptr;
}

}  // namespace

QV_EXPORT int wqGetAlgVersion(char* text) { return oculen::WriteAlgVersion(text); }

QV_EXPORT int wqInitAlg(const char* modelFolder) {
  // A repeated call drops the old engine before the new one is built, so if the new one fails, no
  // engine is left.
  if (theFaceEngine) ReleaseEngine();
  Oculen* engine = new (std::nothrow) Oculen();
  // With nothrow a failed allocation gives null rather than std::bad_alloc, and is reported by
  // this code.
  if (!engine) return QV_FACE_DETECT_MODEL;
  theFaceEngine = engine;
  int r = engine->qvInitAlg(modelFolder, kGalleryMax);
  if (r != 0) {
    // qvInitAlg has released whatever it built.
    delete theFaceEngine;
    theFaceEngine = nullptr;
  }
  return r;
}

QV_EXPORT int wqFreeAlg() {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  ReleaseEngine();
  return 0;
}

QV_EXPORT int wqDetectFaceRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int* faceCount,
                              void*) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  int r = theFaceEngine->qvDetectFace(image, width, height, faceCount, faces);
  // Returned before the count is looked at, so the limit below cannot replace this answer.
  if (r == QV_FACE_NOT_DETECTED) return r;
  // Replaces even a result of 0 once the count passes the limit; a count of exactly QV_MAX_FACES
  // still returns r.
  if (faceCount && *faceCount > QV_MAX_FACES) return QV_FACE_TOO_MANY;
  return r;
}

QV_EXPORT int wqFaceQualityRGB(const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  // The count is an input here and is dereferenced in the call below, so null has to stop at this
  // point.
  if (!faceCount) return QV_FACE_STEP_FAILED;
  return theFaceEngine->qvFaceQuality(image, width, height, *faceCount, faces);
}

QV_EXPORT int wqGetFeatureSize() {
  // The error shares the return value with the size, so a caller has to compare against this code
  // before using the number.
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvGetFeatureSize();
}

// The unnamed pointer is ignored, and the engine takes the count before the faces, the reverse of
// this signature.
QV_EXPORT int wqExtractFeatureRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int faceCount,
                                  void*, uint8_t* features) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvExtractFeature(image, width, height, faceCount, faces, features);
}

QV_EXPORT int wqMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvMatchFeature(feature1, feature2, score);
}

QV_EXPORT int wqVisLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvVisLivenessDetect(image, width, height, faceCount, faces);
}

QV_EXPORT int wqNirLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvNirLivenessDetect(image, width, height, faceCount, faces);
}

QV_EXPORT int wqFaceMaskRGB(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvFaceMaskRGB(image, width, height, faceCount, faces);
}

QV_EXPORT int wqMaskExtractFeatureRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces,
                                      int faceCount, void*, uint8_t* features) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvMaskExtractFeature(image, width, height, faceCount, faces, features);
}

QV_EXPORT int wqMaskMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvMaskMatchFeature(feature1, feature2, score);
}

QV_EXPORT int wqMaskExtractFeature4RegRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces,
                                          int faceCount, void*, uint8_t* features) {
  if (!theFaceEngine) return QV_FACE_NO_ENGINE;
  return theFaceEngine->qvMaskExtractFeature4Reg(image, width, height, faceCount, faces, features);
}
