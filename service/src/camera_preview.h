#pragma once
// The camera preview of CamShowVideo: a capture thread reads frames and has
// them drawn until the user takes one ("拍照比对") or cancels ("取消"). The
// logic lives here; the window is a thin view that the program supplies.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends.h"
#include "platform/ui.h"
#include "results.h"

namespace selvane {

inline constexpr int kPreviewWidth = 640;
inline constexpr int kPreviewHeight = 480;
inline constexpr size_t kPreviewFrameBytes = size_t(kPreviewWidth) * kPreviewHeight * 3;


inline constexpr char kPreviewTitle[] = "获取视频流";
inline constexpr char kCaptureButton[] = "拍照比对";
inline constexpr char kCancelButton[] = "取消";
inline constexpr char kPreviewFileName[] = "CamVedio.bmp";

class CameraPreview {
 public:
  // tempDirectory: where the preview file goes; empty when there is none.
  CameraPreview(const Backends& backends, int cameraIndex, std::string tempDirectory);

  // The buttons; any thread.
  void PressCapture() { capture_ = true; }
  void PressCancel() { cancel_ = true; }

  // The capture thread's work: reads and shows frames until a button or a
  // failed read ends it, closes the camera and answers kResultOk (a frame
  // taken), kCameraNotOpened, kNoTempFolder, kPreviewCancelled or
  // kCameraStopped.
  // shown is called after each frame that can be drawn.
  int CaptureLoop(const std::function<void()>& shown);

  // The frame last shown, in the camera's size; false before the first.
  bool ShownFrame(std::vector<uint8_t>& bgr, int& width, int& height) const;
  // The frame taken: 640 x 480 colour pixels, filled when the loop answers 0.
  const std::vector<uint8_t>& Frame() const { return frame_; }

 private:
  int Finish(void* camera, int result);

  const Backends& backends_;
  const int cameraIndex_;
  const std::string tempDirectory_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> capture_{false};
  mutable std::mutex shownMutex_;
  std::vector<uint8_t> shown_;
  int shownWidth_ = 0;
  int shownHeight_ = 0;
  std::vector<uint8_t> frame_;
};

// Frames of another size are scaled into 640 x 480 (nearest pixel).
void FitFrame(const uint8_t* bgr, int width, int height, uint8_t* out /* kPreviewFrameBytes */);

// The window of a preview, made on the GUI thread. The program sets its Qt
// view; without one the preview runs as without a display.
using PreviewViewFactory =
    std::unique_ptr<qv::ui::View> (*)(CameraPreview& preview, const std::shared_ptr<qv::ui::ModalSession>& session);
void SetPreviewViewFactory(PreviewViewFactory factory);

// Runs one preview with its window and capture thread; previews take turns.
// Without a display no one can take a frame: the camera is opened and closed
// and the answer is kPreviewCancelled. frame gets the 640 x 480 frame on 0.
int RunCameraPreview(const Backends& backends, int cameraIndex, std::vector<uint8_t>& frame);

}  // namespace selvane
