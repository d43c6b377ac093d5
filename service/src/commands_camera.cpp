// CamShowVideo: the camera preview, and the frame taken as a BMP file at the
// page's path and in the reply.
#include "base64.h"
#include "bmp.h"
#include "camera_preview.h"
#include "commands.h"
#include "platform/files.h"

namespace selvane {

int CamShowVideo(const CommandContext& c, std::string& reply) {
  std::vector<uint8_t> frame;
  int r = RunCameraPreview(c.backends, c.request.integer, frame);
  if (r != kResultOk) return r;
  std::string bmp = Bmp24Bytes(frame.data(), kPreviewWidth, kPreviewHeight);
  // The page's path takes only a regular file; the reply is made from the
  // bytes written, not from what the path holds by then.
  if (!qv::fs::WriteRegularFile(c.request.data.c_str(), bmp.data(), bmp.size())) return kBmpNotReadBack;
  if (bmp.size() % 3 != 0) return kBmpSizeNotWhole;
  reply = Base64Text(reinterpret_cast<const uint8_t*>(bmp.data()), bmp.size());
  return kResultOk;
}

}  // namespace selvane
