/*
 * Captures fingerprint images and, for extraction, turns them into a template. A capture opens the
 * direct reader and runs Loop on it; when that open fails with a code other than kBusy,
 * FallbackCapture takes over. CancelCapture ends a wait through the shared state or, on the
 * fallback route, through the flag of slot 0. Extraction without a window repeats
 * CaptureFingerprint until an image reaches the wanted quality, while the window variant takes its
 * result from FingerDlg.
 */
#include "capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "device_exports.h"
#include "fallback.h"
#include "finger_dlg.h"
#include "image_mark.h"
#include "imageproc.h"
#include "platform/device.h"
#include "quality.h"
#include "reader.h"
#include "shared_state.h"

namespace prindle {

namespace {

using dactyr::kFingerImageSize;
using dactyr::kSmallImageSize;

int64_t Now() { return qv::dev::SteadyMs(); }
void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Wait {
  // Stays -1 when the time-out is 0, so it never exceeds the limit and only the finger or a cancel
  // ends the wait.
  int64_t elapsed = -1;
  bool cancelled = false;
};

// Polls the finger every 50 ms until present (lift false) or gone (lift
// true), a cancel, or the time-out. A negative time-out polls at most once.
Wait PollFinger(DeviceHandle* h, uint64_t run, int timeoutMs, bool lift) {
  Wait w;
  const int64_t start = Now();
  if (timeoutMs >= -1) {
    while (!Shared().cancelled(run)) {
      Sleep(kPollMs);
      const int rc = DetectFinger(h);
      // Measured before the finger test, so a finger seen too late still ends as a time-out: with
      // a limit of 100, one found at 110 ms makes WaitCode answer -3.
      if (timeoutMs != 0) w.elapsed = Now() - start;
      if (lift ? rc != 0 : rc == 0) break;
      if (w.elapsed > timeoutMs) break;
    }
  }
  // Read again after the loop, so that a cancel arriving during the last poll is reported even
  // when the finger was found.
  w.cancelled = Shared().cancelled(run);
  return w;
}

int WaitCode(const Wait& w, int timeoutMs) {
  if (w.cancelled) return -4;
  if (w.elapsed > timeoutMs) return -3;
  return 0;
}

// Runs one capture on an open reader. Once tryStart has handed out a run, no branch returns early,
// because the lamps must go off and the run must be ended at the bottom.
int Loop(DeviceHandle* h, uint8_t* image, int timeoutMs, int waitLift, bool small) {
  uint64_t run = 0;
  if (const int rc = Shared().tryStart(&run); rc != 0) return rc;
  LampOnOff(h, 1, 1);
  int result = WaitCode(PollFinger(h, run, timeoutMs, false), timeoutMs);
  if (result == 0) {
    // Received into a finger image's room before it is judged.
    std::vector<uint8_t> work(kFingerImageSize, 0xFF);
    int size = 0, width = dactyr::kImageW, height = dactyr::kImageH;
    const int rc = dactyr::UploadImage(h, dactyr::UploadKind::ImageWithOp, work.data(), &size, &width, &height,
                                       dactyr::UploadPolicy{.repairOtherTags = false});
    if (rc != 0) {
      result = -6;
    } else if (small) {
      if (width == dactyr::kSmallW && height == dactyr::kSmallH) std::memcpy(image, work.data(), kSmallImageSize);
      else result = -20;
    } else if (width == dactyr::kSmallW && height == dactyr::kSmallH) {
      dactyr::ExpandSmallImage(work.data());
      std::memcpy(image, work.data(), kFingerImageSize);
    } else if (width == dactyr::kImageW && height == dactyr::kImageH) {
      std::memcpy(image, work.data(), kFingerImageSize);
    } else {
      result = -20;
    }
    if (result == 0) {
      LampOnOff(h, 1, 0);
      LampOnOff(h, 2, 1);
      // The image is already with the caller here, so -3 or -4 from the lift wait can accompany a
      // filled buffer. This wait gets the whole time-out again: with 5000 the two waits may take
      // about 10 seconds together.
      if (waitLift != 0) result = WaitCode(PollFinger(h, run, timeoutMs, true), timeoutMs);
    }
  }
  LampOnOff(h, 1, 0);
  LampOnOff(h, 2, 0);
  Shared().end(run);
  return result;
}

// The images of the fallback route: captured whole, then marked.
int FallbackCapture(uint8_t* image, int timeoutMs, int waitLift) {
  const int rc = FallbackCaptureLoop(0, image, timeoutMs, waitLift);
  // Runs after success and failure alike, since callers on this route never reach CloseReader.
  ClearBusy();
  return rc;
}

// One capture attempt of the extraction without window: 0 with its rating.
struct Attempt {
  int rc;
  int rating;
};

Attempt CaptureRated(uint8_t* local, int timeoutMs) {
  const int rc = CaptureFingerprint(local, timeoutMs, 0);
  return {rc, rc == 0 ? ImageQualityPercent(local, dactyr::kImageW, dactyr::kImageH) : 0};
}

int ExtractWithoutWindow(uint8_t* image, uint8_t* tmpl, int timeoutMs, int minQuality, int fingerCode) {
  std::vector<uint8_t> local(kFingerImageSize);
  const int64_t start = Now();
  int64_t elapsed = -1;
  for (;;) {
    // Taken before the capture, so it covers the earlier attempts only; each attempt has the full
    // time-out for itself. With a time-out of 0 it stays -1 and poor images are retried without
    // limit.
    if (timeoutMs != 0) elapsed = Now() - start;
    const Attempt a = CaptureRated(local.data(), timeoutMs);
    if (a.rc != 0) return elapsed > timeoutMs ? -3 : a.rc;
    std::memcpy(image, local.data(), kFingerImageSize);
    if (a.rating < minQuality) {
      if (elapsed <= timeoutMs) continue;
      return -3;
    }
    const int rc = ExtractChecked(image, fingerCode, tmpl) == 1 ? 0 : -21;
    return elapsed > timeoutMs ? -3 : rc;
  }
}

int BestOfThreeWithoutWindow(uint8_t* image, uint8_t* tmpl, int timeoutMs, int minQuality) {
  std::vector<uint8_t> stored(3 * kFingerImageSize);
  int ratings[3] = {};
  int n = 0;
  const int64_t start = Now();
  int64_t elapsed = -1;
  while (n < 3) {
    if (timeoutMs != 0) elapsed = Now() - start;
    // n moves on only for an image that is good enough, so a poor one is overwritten by the next
    // capture in the same slot.
    uint8_t* slot = stored.data() + static_cast<size_t>(n) * kFingerImageSize;
    const Attempt a = CaptureRated(slot, timeoutMs);
    if (a.rc != 0) return a.rc;
    std::memcpy(image, slot, kFingerImageSize);
    if (a.rating >= minQuality) ratings[n++] = a.rating;
    if (n < 3 && elapsed > timeoutMs) return -3;
  }
  if (elapsed > timeoutMs) return -3;
  // Ratings and stored images share their index: ratings 60, 82, 82 give 2, and the third image is
  // copied out and extracted.
  const int best = BestOfRatings(ratings, 3);
  std::memcpy(image, stored.data() + static_cast<size_t>(best) * kFingerImageSize, kFingerImageSize);
  return ExtractChecked(image, 99, tmpl) == 1 ? 0 : -21;
}

}  // namespace

int CaptureImageLoop(DeviceHandle* h, uint8_t* image, int timeoutMs, int waitLift) {
  return Loop(h, image, timeoutMs, waitLift, false);
}

int CaptureSmallImageLoop(DeviceHandle* h, uint8_t* image, int timeoutMs, int waitLift) {
  return Loop(h, image, timeoutMs, waitLift, true);
}

int CaptureFingerprint(uint8_t* image, int timeoutMs, int waitLift) {
  DeviceHandle* h = nullptr;
  int rc = OpenStandardReader(&h);
  if (rc == kBusy) return rc;
  if (rc == 0) {
    rc = CaptureImageLoop(h, image, timeoutMs, waitLift);
    const int rating = rc == 0 ? ImageQualityPercent(image, dactyr::kImageW, dactyr::kImageH) : 0;
    CloseReader(h);
    if (rc != 0) return rc;
    return rating >= 5 ? 0 : -9;
  }
  rc = FallbackCapture(image, timeoutMs, waitLift);
  if (rc != 0) return rc;
  // Rated before the mark is stamped, so the mark cannot influence the rating.
  if (ImageQualityPercent(image, dactyr::kImageW, dactyr::kImageH) < 5) return -9;
  dactyr::StampImageMark(image);
  return 0;
}

int CaptureKDWFingerprint(uint8_t* image, int timeoutMs, int waitLift) {
  DeviceHandle* h = nullptr;
  int rc = OpenReader203B(&h);
  if (rc == kBusy) return rc;
  if (rc == 0) {
    rc = CaptureSmallImageLoop(h, image, timeoutMs, waitLift);
    CloseReader(h);
    if (rc != 0) return rc;
    return ImageQualityPercent(image, dactyr::kSmallW, dactyr::kSmallH) >= 5 ? 0 : -9;
  }
  // The fallback route's images are 256 x 360 and do not fit the caller's
  // 30400 bytes: they are refused, nothing is written.
  std::vector<uint8_t> local(kFingerImageSize);
  // Run in full all the same, so that a cancel, a time-out or a route failure is reported with its
  // own code before the size is refused.
  rc = FallbackCapture(local.data(), timeoutMs, waitLift);
  return rc != 0 ? rc : -20;
}

int CaptureForWindow(uint8_t* image, int timeoutMs, int waitLift) {
  DeviceHandle* h = nullptr;
  int rc = OpenStandardReader(&h);
  if (rc == kBusy) return rc;
  if (rc == 0) {
    rc = CaptureImageLoop(h, image, timeoutMs, waitLift);
    CloseReader(h);
    return rc;
  }
  rc = FallbackCapture(image, timeoutMs, waitLift);
  if (rc == 0) dactyr::StampImageMark(image);
  return rc;
}

void CancelCapture() {
  SetFallbackCancel(0);
  Shared().requestCancel();
}

int BestOfRatings(const int* ratings, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (ratings[i] >= ratings[best]) best = i;
  return best;
}

int ExtractFingerprint(uint8_t* image, uint8_t* tmpl, int timeoutMs, int minQuality, int useWindow, int fingerCode,
                       bool bestOfThree) {
  char version[101] = {};
  // Asks for the version first as a check that a reader answers; kBusy passes through and other
  // failures become -1.
  const int rc = GetDeviceVersion(version, false);
  if (rc == kBusy) return rc;
  if (rc != 0) return -1;
  if (useWindow != 0) {
    FingerDlg dlg(timeoutMs, minQuality, fingerCode, bestOfThree);
    const int result = dlg.DoModal();
    // Only a 0 from the window touches the caller's buffers; without the window, image is
    // overwritten by each completed capture, even when the extraction then fails.
    if (result == 0) {
      std::memcpy(tmpl, dlg.templateOut(), kTemplateSize);
      std::memcpy(image, dlg.image(), kFingerImageSize);
    }
    return result;
  }
  if (timeoutMs < -1) return -3;
  return bestOfThree ? BestOfThreeWithoutWindow(image, tmpl, timeoutMs, minQuality)
                     : ExtractWithoutWindow(image, tmpl, timeoutMs, minQuality, fingerCode);
}

}  // namespace prindle
