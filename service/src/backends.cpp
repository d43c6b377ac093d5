/*
 * Fills the command table with the linked libraries' functions, once, at the first call; later
 * calls get the same object. Initialisers must keep the order of the struct's fields. The camera
 * entries are not set and stay empty, and calling an empty std::function throws
 * std::bad_function_call.
 */
#include "backends.h"

#include "nymbra.h"
#include "oculen.h"
#include "prindle.h"
#include "ravik.h"

namespace selvane {

const Backends& LinkedBackends() {
  static const Backends b{
      .getDeviceVersion = wqGetDeviceVersion,
      .detectFingerprint = wqDetectFingerprint,
      .captureFingerprint = wqCaptureFingerprint,
      .cancelCapture = wqCancelCapture,
      .extractFingerprint = wqExtractFingerprint,
      .matchFingerprint = wqMatchFingerprint,
      .initAlg = wqInitAlg,
      .freeAlg = wqFreeAlg,
      .imageDecode = ImageDecode,
      .detectFaceRGB = wqDetectFaceRGB,
      .getFeatureSize = wqGetFeatureSize,
      .extractFeatureRGB = wqExtractFeatureRGB,
      .matchFeature = wqMatchFeature,
      .findICCard = Qv_FindICCard,
      .ravikSetup = Ravik_Setup,
      .ravikReadCard = Ravik_ReadCard,
      .ravikGetId = Ravik_GetId,
  };
  return b;
}

}  // namespace selvane
