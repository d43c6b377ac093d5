// The face library's camera tools.
#include "camera_core.h"
#include "oculen_tools.h"
#include "qv_export.h"

namespace {
// Casts the opaque handle back to its camera and forwards to the shared camera code, which does
// the null checks; a handle stays usable from its open call until CamClose deletes it.
qv::cam::Camera* Of(QvCamera camera) { return static_cast<qv::cam::Camera*>(camera); }
}  // namespace

QV_EXPORT QvCamera CamUsbOpen(int32_t index) { return qv::cam::OpenIndex(index); }
QV_EXPORT QvCamera CamIPOpen(const char* name) { return qv::cam::OpenName(name); }
// Same path as CamIPOpen, so both calls accept stream addresses and regular video files alike.
QV_EXPORT QvCamera CamVideoOpen(const char* name) { return qv::cam::OpenName(name); }
QV_EXPORT int CamClose(QvCamera camera) {
  qv::cam::Close(Of(camera));
  // A null handle answers 1 too, since Close ignores it.
  return 1;
}
QV_EXPORT int CamCapture(QvCamera camera, uint8_t* frame) { return qv::cam::Capture(Of(camera), frame); }
QV_EXPORT int GetCamWidth(QvCamera camera) { return qv::cam::Width(Of(camera)); }
QV_EXPORT int GetCamHeight(QvCamera camera) { return qv::cam::Height(Of(camera)); }
QV_EXPORT int SetCamWidth(QvCamera camera, uint32_t width) { return qv::cam::SetWidth(Of(camera), width); }
QV_EXPORT int SetCamHeight(QvCamera camera, uint32_t height) { return qv::cam::SetHeight(Of(camera), height); }
