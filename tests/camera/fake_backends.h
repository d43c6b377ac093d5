#pragma once
// A camera in the test process behind the service's backend table: the fake
// library's picture, a chosen size, reads that fail after a number of frames,
// and counts of opens and closes.
#include <atomic>
#include <cstdint>
#include <functional>

#include "backends.h"
#include "fake_pattern.h"

namespace fakecam {

struct InProcessCamera {
  bool opens = true;
  int width = 640, height = 480;
  int failAfter = -1;  // frames before reads fail; -1 never
  std::atomic<int> opened{0}, closed{0};
  std::atomic<uint32_t> frames{0};
  std::function<void(uint32_t frame)> afterRead;  // runs on the reading thread

  selvane::Backends Backends() {
    selvane::Backends b;
    b.camOpen = [this](int32_t index) -> void* {
      if (!opens || index != 0) return nullptr;
      ++opened;
      return this;
    };
    b.camClose = [this](void* c) {
      if (c) ++closed;
      return 1;
    };
    b.camWidth = [this](void* c) { return c ? width : 0; };
    b.camHeight = [this](void* c) { return c ? height : 0; };
    b.camCapture = [this](void* c, uint8_t* frame) {
      if (!c || (failAfter >= 0 && frames >= uint32_t(failAfter))) return 0;
      Draw(frame, width, height, ++frames);
      if (afterRead) afterRead(frames);
      return 1;
    };
    return b;
  }
};

}  // namespace fakecam
