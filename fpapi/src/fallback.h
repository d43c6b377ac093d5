#pragma once
// The fallback route (the second reader kind, else the outside driver
// service) as the export layer and the capture loops call it.
#include <cstddef>
#include <cstdint>

namespace prindle {

constexpr int kFallbackSlots = 16;
constexpr int kNoDriverService = -9;

// Every entry answers 1 for success, else a code.
struct FallbackRoute {
  int (*open)();
  int (*close)();
  int (*readVersion)(int slot, char* text /* 100 */);
  int (*openSlot)(int slot);
  int (*closeSlot)(int slot);
  int (*readImage)(int slot, uint8_t* image /* 92160 */);
  // 1 finger, 0 none, -1 when only the driver service is open.
  int (*detectFinger)(int slot);
  int (*readInfo)(uint8_t* record /* 1024 */);
};

const FallbackRoute& Route();
// Tests put a route of their own in place; the previous one comes back.
const FallbackRoute* SetRoute(const FallbackRoute* route);

// Per process: wqCancelCapture sets slot 0; the fallback loop polls its slot.
void SetFallbackCancel(int slot);

// Text conversions of the info record (code page 936). The UTF-16 side
// ends at its first U+0000; what does not fit or convert is cut off; true
// when everything was converted.
bool GbkOfUtf16(const uint8_t* in, size_t inBytes, char* out, size_t outBytes);
bool Utf16OfGbk(const char* in, size_t inBytes, uint8_t* out, size_t outBytes);

int FallbackDeviceVersion(char* text);
int FallbackDetect();
// 0 with the image (no image mark yet), or -1, -2, -3 or a route code.
int FallbackCaptureLoop(int slot, uint8_t* image, int timeoutMs, int waitLift);
// 0 with the 8 serial characters and a terminator, else a code.
int FallbackSerial(char* serial);

}  // namespace prindle
