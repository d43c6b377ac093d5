// CamShowVideo: the camera preview, and the frame taken as a BMP file at the
// page's path and in the reply.
#include "base64.h"
#include "bmp.h"
#include "camera_preview.h"
#include "commands.h"
#include "platform/files.h"

namespace selvane {

int AnswerCameraFrame(const std::vector<uint8_t>& frame, const std::string& path, std::string& reply) {
  std::string bmp = Bmp24Bytes(frame.data(), kPreviewWidth, kPreviewHeight);
  // The page's path takes only an absolute path without links, to a regular
  // file of our own with no other name, or a new one, left for our user
  // alone; the reply is made from the bytes written, not from what the path
  // holds by then.
  constexpr unsigned kPagePath = qv::fs::kNoLinks | qv::fs::kOwnOnly;
  if (!qv::fs::WriteRegularFile(path, bmp.data(), bmp.size(), kPagePath)) return kBmpNotReadBack;
  if (bmp.size() % 3 != 0) return kBmpSizeNotWhole;
  reply = Base64Text(reinterpret_cast<const uint8_t*>(bmp.data()), bmp.size());
  return kResultOk;
}

int CamShowVideo(const CommandContext& c, std::string& reply) {
  std::vector<uint8_t> frame;
  int r = RunCameraPreview(c.backends, c.request.integer, frame);
  if (r != kResultOk) return r;
  return AnswerCameraFrame(frame, c.request.data, reply);
}

}  // namespace selvane
