// A fake camera library for tests: camera 0 delivers paced synthetic frames
// (fake_pattern.h). The test chooses it by putting it where the program
// loads its camera library, and sets it up through LENTOR_FAKE, for example
// "320x240,fps=30,fail=5" (frame size, frames a second, frames before reads
// fail); the default is 640x480 at 30 frames a second, never failing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_pattern.h"
#include "lentor.h"
#include "qv_export.h"

namespace {

struct FakeCamera {
  int width = 640;
  int height = 480;
  int fps = 30;
  long failAfter = -1;
  uint32_t frames = 0;
  std::chrono::steady_clock::time_point next;
};

void Configure(FakeCamera& c) {
  const char* spec = std::getenv("LENTOR_FAKE");
  if (!spec) return;
  std::string s(spec);
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(start, end - start);
    int a = 0, b = 0;
    long n = 0;
    if (std::sscanf(item.c_str(), "%dx%d", &a, &b) == 2) {
      c.width = a;
      c.height = b;
    } else if (std::sscanf(item.c_str(), "fps=%d", &a) == 1 && a > 0) {
      c.fps = a;
    } else if (std::sscanf(item.c_str(), "fail=%ld", &n) == 1) {
      c.failAfter = n;
    }
    start = end + 1;
  }
}

FakeCamera* Of(LentorCamera camera) { return static_cast<FakeCamera*>(camera); }

}  // namespace

QV_EXPORT LentorCamera Lentor_CamUsbOpen(int32_t index) {
  if (index != 0) return nullptr;
  auto* c = new FakeCamera;
  Configure(*c);
  c->next = std::chrono::steady_clock::now();
  return c;
}

QV_EXPORT int Lentor_CamClose(LentorCamera camera) {
  delete Of(camera);
  return 1;
}

QV_EXPORT int Lentor_CamCapture(LentorCamera camera, uint8_t* frame) {
  FakeCamera* c = Of(camera);
  if (!c || !frame) return 0;
  // A camera delivers at its own pace.
  std::this_thread::sleep_until(c->next);
  c->next = std::max(c->next + std::chrono::microseconds(1000000 / c->fps), std::chrono::steady_clock::now());
  if (c->failAfter >= 0 && c->frames >= static_cast<uint32_t>(c->failAfter)) return 0;
  fakecam::Draw(frame, c->width, c->height, ++c->frames);
  return 1;
}

QV_EXPORT int Lentor_GetCamWidth(LentorCamera camera) { return camera ? Of(camera)->width : 0; }
QV_EXPORT int Lentor_GetCamHeight(LentorCamera camera) { return camera ? Of(camera)->height : 0; }
