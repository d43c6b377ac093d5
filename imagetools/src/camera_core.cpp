#include "camera_core.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstring>
#include <new>
#include <string_view>

#include "guard.h"
#include "platform/files.h"

namespace qv::cam {

struct Camera {
  cv::VideoCapture capture;
};

namespace {

// A stream address of the usual network protocols, or a video file itself:
// FFmpeg would also open FIFOs and devices, which block the caller, and its
// other protocols ("concat:", "subfile:", ...) reach further than one file.
bool AcceptedName(const char* name) {
  static constexpr std::string_view kStreams[] = {"rtsp://", "rtsps://", "rtmp://", "rtmps://", "http://",
                                                  "https://", "udp://",   "tcp://",   "rtp://",  "srt://"};
  const std::string_view n(name);
  for (std::string_view scheme : kStreams)
    if (n.starts_with(scheme)) return true;
  return qv::fs::IsRegularFile(name);
}

Camera* Opened(Camera* camera) {
  if (camera->capture.isOpened()) return camera;
  delete camera;
  return nullptr;
}

}  // namespace

Camera* OpenIndex(int32_t index) {
  return img::Guard<Camera*>(nullptr, [&]() -> Camera* {
    auto* camera = new Camera;
    try {
      camera->capture.open(index, cv::CAP_V4L2);
    } catch (...) {
      delete camera;
      throw;
    }
    return Opened(camera);
  });
}

Camera* OpenName(const char* name) {
  return img::Guard<Camera*>(nullptr, [&]() -> Camera* {
    if (!name || !*name || !AcceptedName(name)) return nullptr;
    auto* camera = new Camera;
    // FFmpeg only: the default choice would also take the name as a
    // description of a processing pipeline to build and run.
    try {
      camera->capture.open(name, cv::CAP_FFMPEG);
    } catch (...) {
      delete camera;
      throw;
    }
    return Opened(camera);
  });
}

void Close(Camera* camera) {
  if (!camera) return;
  img::GuardVoid([&] { camera->capture.release(); });
  delete camera;
}

int Capture(Camera* camera, uint8_t* frame) {
  if (!camera || !frame) return 0;
  return img::Guard(0, [&] {
    cv::Mat m;
    if (!camera->capture.read(m) || m.empty() || m.depth() != CV_8U) return 0;
    // The caller's buffer is sized from the reported size: a frame of another
    // size or kind is never copied as it is.
    if (m.cols != Width(camera) || m.rows != Height(camera)) return 0;
    cv::Mat bgr;
    if (m.channels() == 3)
      bgr = m;
    else if (m.channels() == 1)
      cv::cvtColor(m, bgr, cv::COLOR_GRAY2BGR);
    else if (m.channels() == 4)
      cv::cvtColor(m, bgr, cv::COLOR_BGRA2BGR);
    else
      return 0;
    const size_t row = static_cast<size_t>(bgr.cols) * 3;
    for (int r = 0; r < bgr.rows; ++r) std::memcpy(frame + r * row, bgr.ptr(r), row);
    return 1;
  });
}

int Width(Camera* camera) {
  if (!camera) return 0;
  return img::Guard(0, [&] { return static_cast<int>(camera->capture.get(cv::CAP_PROP_FRAME_WIDTH)); });
}

int Height(Camera* camera) {
  if (!camera) return 0;
  return img::Guard(0, [&] { return static_cast<int>(camera->capture.get(cv::CAP_PROP_FRAME_HEIGHT)); });
}

int SetWidth(Camera* camera, uint32_t width) {
  if (!camera) return 0;
  img::GuardVoid([&] { camera->capture.set(cv::CAP_PROP_FRAME_WIDTH, width); });
  return 1;
}

int SetHeight(Camera* camera, uint32_t height) {
  if (!camera) return 0;
  img::GuardVoid([&] { camera->capture.set(cv::CAP_PROP_FRAME_HEIGHT, height); });
  return 1;
}

}  // namespace qv::cam
