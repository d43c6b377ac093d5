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
  if (r != kPreviewCaptured) return r;
  std::string bmp = Bmp24Bytes(frame.data(), kPreviewWidth, kPreviewHeight);
  // The page's path takes only a regular file; the reply is made from the
  // bytes written, not from what the path holds by then.
  if (!qv::files::WriteRegularFile(c.request.data.c_str(), bmp.data(), bmp.size())) return -4;
  if (bmp.size() % 3 != 0) return -5;
  reply = Base64Text(reinterpret_cast<const uint8_t*>(bmp.data()), bmp.size());
  return 0;
}

}  // namespace selvane
