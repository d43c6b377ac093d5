#include "backends.h"

#include "lentor.h"
#include "nymbra.h"
#include "oculen.h"
#include "prindle.h"
#include "ravik.h"

namespace selvane {

const Backends& LinkedBackends() {
  static const Backends b{
      wqGetDeviceVersion, wqDetectFingerprint, wqCaptureFingerprint, wqCancelCapture, wqExtractFingerprint,
      wqMatchFingerprint, wqInitAlg,           wqFreeAlg,            ImageDecode,     wqDetectFaceRGB,
      wqGetFeatureSize,   wqExtractFeatureRGB, wqMatchFeature,       Qv_FindICCard,
      Ravik_Setup,        Ravik_ReadCard,      Ravik_GetId,
      Lentor_CamUsbOpen,  Lentor_CamClose,     Lentor_CamCapture,    Lentor_GetCamWidth, Lentor_GetCamHeight,
  };
  return b;
}

}  // namespace selvane
