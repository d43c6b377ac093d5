/*
 * Operates a reader through a table of function pointers. RouteOpen tries the second reader kind
 * and then the driver service, and two flags tell the later calls which of them answers. The
 * exported operations take the current route, open it, do one job and close it. The capture loop
 * judges finger presence from the images themselves, and a flag per slot lets another thread
 * cancel it.
 */
#include "fallback.h"

#include <iconv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "driver_pipe.h"
#include "fallback_reader.h"
#include "imageproc.h"
#include "quality.h"
#include "platform/device.h"

namespace prindle {

namespace {

// Route flags: set by every open, never by a close; direct wins.
std::atomic<bool> gDirectOpen{false}, gServiceOpen{false};

int RouteOpen() {
  if (fb::InitFallbackTable() == 1) {
    // gServiceOpen may keep an older value here; that has no effect, because the functions that
    // use the flags test gDirectOpen first.
    gDirectOpen = true;
    return 1;
  }
  gDirectOpen = false;
  const int rc = pipe::PipeInit();
  gServiceOpen = rc == 1;
  return rc;
}

int RouteClose() {
  if (gDirectOpen) return fb::ResetFallbackTable();
  if (gServiceOpen) return pipe::PipeClose();
  return 0;
}

int RouteVersion(int slot, char* text) {
  if (gDirectOpen) return fb::VersionAtSlot(slot, text);
  if (gServiceOpen) return pipe::PipeReadVersion(slot, text);
  return -1;
}

int RouteOpenSlot(int slot) {
  if (gDirectOpen) return fb::OpenSlotEntry(slot);
  if (gServiceOpen) return pipe::PipeOpenSlot(slot);
  return 0;
}

int RouteCloseSlot(int slot) {
  if (gDirectOpen) return fb::CloseSlotEntry(slot);
  if (gServiceOpen) return pipe::PipeCloseSlot(slot);
  return 0;
}

int RouteImage(int slot, uint8_t* image) {
  if (gDirectOpen) return fb::ReadSlotImage(slot, image);
  if (gServiceOpen) return pipe::PipeReadImage(slot, image);
  return 0;
}

// The service has no detect request.
int RouteDetect(int slot) { return gDirectOpen ? fb::DetectAtSlot(slot) : -1; }

int RouteInfo(uint8_t* record) {
  // Goes by neither flag: ReadDirectInfo finds and opens a reader by itself, and the service is
  // asked when that fails.
  if (fb::ReadDirectInfo(record) == 1) return 1;
  return pipe::PipeReadInfo(record);
}

const FallbackRoute kFallbackRoute = {
    .open = RouteOpen,
    .close = RouteClose,
    .readVersion = RouteVersion,
    .openSlot = RouteOpenSlot,
    .closeSlot = RouteCloseSlot,
    .readImage = RouteImage,
    .detectFinger = RouteDetect,
    .readInfo = RouteInfo,
};

std::atomic<const FallbackRoute*> gRoute{&kFallbackRoute};
std::atomic<int32_t> gCancel[kFallbackSlots];

int64_t Now() { return qv::dev::SteadyMs(); }

}  // namespace

bool GbkOfUtf16(const uint8_t* in, size_t inBytes, char* out, size_t outBytes) {
  // Counts whole units up to the first zero one; 1023 bytes hold at most 511, and an odd last byte
  // is ignored.
  size_t units = 0;
  while (2 * units + 1 < inBytes && (in[2 * units] | in[2 * units + 1]) != 0) ++units;
  iconv_t cd = iconv_open("GBK", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
  // No terminator is written, so a caller that wants one passes a zeroed buffer and keeps a byte
  // back, as FallbackSerial does.
  size_t left = 2 * units, room = outBytes;
  const bool all = iconv(cd, &src, &left, &out, &room) != static_cast<size_t>(-1) && left == 0;
  iconv_close(cd);
  return all;
}

bool Utf16OfGbk(const char* in, size_t inBytes, uint8_t* out, size_t outBytes) {
  iconv_t cd = iconv_open("UTF-16LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = const_cast<char*>(in);
  char* dst = reinterpret_cast<char*>(out);
  size_t left = inBytes, room = outBytes;
  const bool all = iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && left == 0;
  iconv_close(cd);
  return all;
}

const FallbackRoute& Route() { return *gRoute.load(); }
const FallbackRoute* SetRoute(const FallbackRoute* route) { return gRoute.exchange(route ? route : &kFallbackRoute); }

void SetFallbackCancel(int slot) {
  if (slot >= 0 && slot < kFallbackSlots) gCancel[slot].store(1);
}

int FallbackDeviceVersion(char* text) {
  // One reference serves the whole operation, so a SetRoute in between cannot mix two routes.
  const FallbackRoute& r = Route();
  int rc = r.open();
  if (rc != 1) return rc;
  char buf[101] = {};
  // Only 1 is a read; the service's failures are positive codes too.
  rc = r.readVersion(0, buf) == 1 ? 0 : -3;
  if (rc == 0) std::memcpy(text, buf, 100);
  r.close();
  return rc;
}

int FallbackDetect() {
  const FallbackRoute& r = Route();
  int rc = r.open();
  if (rc == 1) rc = r.detectFinger(0);
  r.close();
  return rc;
}

int FallbackSerial(char* serial) {
  const FallbackRoute& r = Route();
  int rc = r.open();
  if (rc == 1) {
    uint8_t record[1024] = {};
    rc = -3;
    if (r.readInfo(record) == 1) {
      // The record's text: UTF-16 from byte 1 up to its terminator, taken
      // as GBK; its characters 12 to 19 are the serial number.
      char text[1024] = {};
      GbkOfUtf16(record + 1, sizeof record - 1, text, sizeof text - 1);
      // In a record made by BuildInfoRecord the reader's own text takes the first 20 bytes, so
      // these are its last eight. serial needs room for 9 bytes.
      std::memcpy(serial, text + 12, 8);
      serial[8] = 0;
      rc = 0;
    }
  }
  r.close();
  return rc;
}

int FallbackCaptureLoop(int slot, uint8_t* image, int timeoutMs, int waitLift) {
  if (slot < 0 || slot >= kFallbackSlots) return -1;
  const FallbackRoute& r = Route();
  if (r.open() != 1) return -1;
  int result = 0;
  char version[101] = {};
  std::vector<uint8_t> map(3600);
  if (r.readVersion(slot, version) != 1) {
    result = -1;
  } else {
    // Cleared only now, so what counts is a cancel requested from here on.
    gCancel[slot].store(0);
    const int64_t start = Now();
    // Shared by both waits and measured from one start: with a time-out of 5000 and a finger after
    // 3000, the lift wait has 2000 left. At a time-out of 0 it stays -1.
    int64_t elapsed = -1;
    // A failed read ends the wait with its code: the image is not one.
    auto wait = [&](uint8_t* img, bool forLift) {
      // A cancel or time-out also leaves with 0, which is why both are tested again after the slot
      // is closed.
      while (gCancel[slot].load() == 0 && elapsed <= timeoutMs) {
        const int rc = r.readImage(slot, img);
        // 0 would read as success, so failures that are not negative become -1.
        if (rc != 1) return rc < 0 ? rc : -1;
        const int presence = FingerPresence(img, dactyr::kImageW, dactyr::kImageH, map.data());
        if (forLift ? presence < 40 : presence > 40) return 0;
        if (timeoutMs != 0) elapsed = Now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return 0;
    };
    if (r.openSlot(slot) != 1) {
      result = -1;
    } else {
      int rc = wait(image, false);
      // Closed before any code is weighed, so a failed or cancelled wait does not leave the slot
      // open.
      const int closed = r.closeSlot(slot);
      if (rc != 0) result = rc;
      else if (closed != 1) result = closed;
      else if (gCancel[slot].load() != 0) result = -2;
      else if (timeoutMs != 0 && elapsed > timeoutMs) result = -3;
      if (result == 0 && waitLift != 0) {
        // A cancel or time-out while the finger is lifted is not reported.
        if ((rc = r.openSlot(slot)) != 1) {
          result = rc;
        } else {
          // The lift polls read into a buffer of their own to keep the captured image.
          std::vector<uint8_t> work(dactyr::kFingerImageSize);
          wait(work.data(), true);
          if ((rc = r.closeSlot(slot)) != 1) result = rc;
        }
      }
    }
  }
  r.close();
  return result;
}

}  // namespace prindle
