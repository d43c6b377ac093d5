#include "backends.h"

#include "lentor.h"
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
      .camOpen = Lentor_CamUsbOpen,
      .camClose = Lentor_CamClose,
      .camCapture = Lentor_CamCapture,
      .camWidth = Lentor_GetCamWidth,
      .camHeight = Lentor_GetCamHeight,
  };
  return b;
}

}  // namespace selvane
