#include "camera_preview.h"

#include <thread>

#include "bmp.h"
#include "command_lock.h"
#include "platform/files.h"

namespace selvane {
namespace {

// Larger camera frames than this are not taken.
constexpr uint64_t kMaxCameraPixels = 64ull << 20;

CommandLock gPreviewLock;  // one preview file for every preview
std::atomic<PreviewViewFactory> gViewFactory{nullptr};

}  // namespace

CameraPreview::CameraPreview(const Backends& backends, int cameraIndex, std::string tempDirectory)
    : backends_(backends), cameraIndex_(cameraIndex), tempDirectory_(std::move(tempDirectory)) {}

int CameraPreview::Finish(void* camera, int result) {
  backends_.camClose(camera);
  return result;
}

int CameraPreview::CaptureLoop(const std::function<void()>& shown) {
  void* camera = backends_.camOpen(cameraIndex_);
  if (!camera) return kCameraNotOpened;
  const int width = backends_.camWidth(camera), height = backends_.camHeight(camera);
  // A camera that reports no usable size gives no picture.
  if (width <= 0 || height <= 0 || uint64_t(width) * uint64_t(height) > kMaxCameraPixels)
    return Finish(camera, kCameraNotOpened);
  std::vector<uint8_t> buffer(size_t(width) * size_t(height) * 3, 0);
  if (tempDirectory_.empty()) return Finish(camera, kNoTempFolder);
  const std::string previewFile = tempDirectory_ + "/" + kPreviewFileName;

  bool haveFrame = false;
  while (!cancel_) {
    const bool read = backends_.camCapture(camera, buffer.data()) == 1;
    haveFrame = haveFrame || read;
    if (!read || capture_) break;
    // The preview file is rewritten for every frame; one that cannot be
    // written is not shown.
    std::string bmp = Bmp24Bytes(buffer.data(), width, height);
    if (!qv::fs::WriteRegularFile(previewFile.c_str(), bmp.data(), bmp.size())) continue;
    {
      std::lock_guard<std::mutex> lock(shownMutex_);
      shown_ = buffer;
      shownWidth_ = width;
      shownHeight_ = height;
    }
    if (shown) shown();
  }
  if (cancel_) return Finish(camera, kPreviewCancelled);
  // A capture asked for in a pass whose read failed takes the frame read
  // before; with none read at all there is no frame to give.
  if (capture_ && haveFrame) {
    frame_.assign(kPreviewFrameBytes, 0);
    FitFrame(buffer.data(), width, height, frame_.data());
    return Finish(camera, kResultOk);
  }
  return Finish(camera, kCameraStopped);
}

bool CameraPreview::ShownFrame(std::vector<uint8_t>& bgr, int& width, int& height) const {
  std::lock_guard<std::mutex> lock(shownMutex_);
  if (shown_.empty()) return false;
  bgr = shown_;
  width = shownWidth_;
  height = shownHeight_;
  return true;
}

void FitFrame(const uint8_t* bgr, int width, int height, uint8_t* out) {
  for (int y = 0; y < kPreviewHeight; ++y) {
    const size_t sy = size_t(y) * size_t(height) / kPreviewHeight;
    for (int x = 0; x < kPreviewWidth; ++x) {
      const size_t sx = size_t(x) * size_t(width) / kPreviewWidth;
      const uint8_t* p = bgr + (sy * size_t(width) + sx) * 3;
      uint8_t* q = out + (size_t(y) * kPreviewWidth + x) * 3;
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
}

void SetPreviewViewFactory(PreviewViewFactory factory) { gViewFactory = factory; }

int RunCameraPreview(const Backends& backends, int cameraIndex, std::vector<uint8_t>& frame) {
  CommandLockHold hold(gPreviewLock);
  if (!hold) return kBusy;
  CameraPreview preview(backends, cameraIndex, qv::fs::PrivateTempDirectory("selvane"));
  const PreviewViewFactory factory = gViewFactory;
  // No window, no one to take a frame: nothing is taken without the user.
  if (!factory || qv::ui::Headless()) preview.PressCancel();

  auto session = qv::ui::ModalSession::Create();
  int result = kCameraStopped;
  // The dialog ends only when this thread has finished.
  std::thread capture([&] {
    result = preview.CaptureLoop([&] { session->Refresh(); });
    session->Finish(result);
  });
  qv::ui::ModalFlow flow;
  flow.endsWithoutWindow = true;
  if (factory) flow.makeView = [&](const std::shared_ptr<qv::ui::ModalSession>& s) { return factory(preview, s); };
  qv::ui::ModalOutcome outcome = qv::ui::RunModal(session, flow);
  // The window went without the thread ending the flow (no display after
  // all, or the program is ending): the preview is abandoned.
  if (outcome.status != qv::ui::ModalStatus::kDone) preview.PressCancel();
  capture.join();
  if (result == kResultOk) frame = preview.Frame();
  return result;
}

}  // namespace selvane
