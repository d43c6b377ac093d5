// The camera library stand-in: the same camera code as the face library's.
#include "camera_core.h"
#include "lentor.h"
#include "qv_export.h"

namespace {
// The handle is the camera pointer itself, so only values from Lentor_CamUsbOpen, or null, may be
// passed in. Null stays null through the cast.
qv::cam::Camera* Of(LentorCamera camera) { return static_cast<qv::cam::Camera*>(camera); }
}  // namespace

QV_EXPORT LentorCamera Lentor_CamUsbOpen(int32_t index) { return qv::cam::OpenIndex(index); }
// The result is 1 whatever happens, so callers learn nothing from it about the close.
QV_EXPORT int Lentor_CamClose(LentorCamera camera) {
  qv::cam::Close(Of(camera));
  return 1;
}
QV_EXPORT int Lentor_CamCapture(LentorCamera camera, uint8_t* frame) { return qv::cam::Capture(Of(camera), frame); }
QV_EXPORT int Lentor_GetCamWidth(LentorCamera camera) { return qv::cam::Width(Of(camera)); }
QV_EXPORT int Lentor_GetCamHeight(LentorCamera camera) { return qv::cam::Height(Of(camera)); }
