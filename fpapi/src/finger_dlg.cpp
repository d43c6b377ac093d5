/*
 * Runs one modal fingerprint capture and hands back a result code. A worker thread repeats capture
 * and rating until the images are good enough, then extracts a template, while the calling thread
 * stays in the modal loop. Picture and rating reach the view through display_, guarded by
 * displayMutex_; result_ needs no lock because DoModal reads it after joining the worker. The
 * image buffer and the session must exist before the worker starts, since it uses both.
 */
#include "finger_dlg.h"

#include <chrono>
#include <cstring>

#include "capture.h"
#include "imageproc.h"
#include "platform/device.h"
#include "quality.h"
#include "reader.h"

namespace prindle {

namespace {
int64_t Now() { return qv::dev::SteadyMs(); }
}  // namespace

FingerDlg::FingerDlg(int timeoutMs, int minQuality, int fingerCode, bool bestOfThree)
    : fingerCode_(static_cast<uint8_t>(fingerCode)),
      timeoutMs_(timeoutMs),
      minQuality_(minQuality),
      bestOfThree_(bestOfThree) {}

FingerDlg::~FingerDlg() {
  // The worker may still sleep before its close; it must not outlive us.
  if (worker_.joinable()) worker_.join();
}

int FingerDlg::DoModal() {
  image_.assign(dactyr::kFingerImageSize, 0);
  session_ = qv::ui::ModalSession::Create();
  worker_ = std::thread([this] { Work(); });
  qv::ui::ModalFlow flow;
  flow.makeView = [this](const std::shared_ptr<qv::ui::ModalSession>& s) { return MakeFingerView(*this, s); };
  flow.endsWithoutWindow = true;
  const qv::ui::ModalOutcome outcome = qv::ui::RunModal(session_, flow);
  // Closed another way (the program quitting): the capture is ended too.
  if (outcome.status != qv::ui::ModalStatus::kDone) OnCancel();
  worker_.join();
  return result_;
}

void FingerDlg::OnCancel() {
  CancelCapture();
  cancelled_ = 1;
}

FingerDlg::Display FingerDlg::display() const {
  std::lock_guard<std::mutex> l(displayMutex_);
  return display_;
}

void FingerDlg::Work() {
  result_ = bestOfThree_ ? CaptureBestOfThree() : CaptureOnce();
  // Leaves the last picture and rating on screen for closeDelayMs before Finish ends the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs));
  session_->Finish(result_);
}

int FingerDlg::Show(const uint8_t* img) {
  const int rating = ImageQualityPercent(img, dactyr::kImageW, dactyr::kImageH);
  {
    std::lock_guard<std::mutex> l(displayMutex_);
    display_.image.assign(img, img + dactyr::kFingerImageSize);
    display_.quality = std::to_string(rating);
  }
  // The lock is released first because the view takes the same mutex again through display().
  session_->Refresh();
  return rating;
}

int FingerDlg::CaptureOnce() {
  cancelled_ = 0;
  int64_t elapsed = -1;
  int result = -1;
  const int64_t start = Now();
  if (timeoutMs_ >= -1) {
    while (cancelled_ == 0) {
      // Measured before the capture, so one begun in time still counts if it ends late: with a
      // limit of 5000 ms, a good image begun at 4900 is accepted and one begun at 5100 gives -3. A
      // limit of 0 leaves elapsed at -1, so poor images are retried until a cancel or a failed
      // capture.
      if (timeoutMs_ != 0) elapsed = Now() - start;
      const int rc = CaptureForWindow(image_.data(), timeoutMs_, 0);
      if (rc != 0) {
        result = rc;
        break;
      }
      if (afterCapture) afterCapture();
      if (Show(image_.data()) < minQuality_) {
        if (elapsed <= timeoutMs_) continue;
        break;
      }
      result = ExtractChecked(image_.data(), fingerCode_, templateOut_) == 1 ? 0 : -6;
      break;
    }
  }
  // A cancel outranks a template already extracted, and a timeout outranks a capture error.
  if (cancelled_) return -4;
  if (elapsed > timeoutMs_) return -3;
  return result;
}

int FingerDlg::CaptureBestOfThree() {
  cancelled_ = 0;
  int64_t elapsed = -1;
  std::vector<uint8_t> stored(3 * dactyr::kFingerImageSize);
  int ratings[3] = {};
  int n = 0;
  const int64_t start = Now();
  if (timeoutMs_ >= -1) {
    while (cancelled_ == 0 && n < 3) {
      if (timeoutMs_ != 0) elapsed = Now() - start;
      const int rc = CaptureForWindow(image_.data(), timeoutMs_, 0);
      // A failed capture is the window's answer as it stands.
      if (rc != 0) return rc;
      if (afterCapture) afterCapture();
      const int rating = Show(image_.data());
      if (rating >= minQuality_) {
        std::memcpy(stored.data() + static_cast<size_t>(n) * dactyr::kFingerImageSize, image_.data(),
                    dactyr::kFingerImageSize);
        ratings[n++] = rating;
      }
      if (elapsed > timeoutMs_) break;
    }
  }
  // Unlike CaptureOnce, the timeout is tested before the cancel, and a cancel gives -2 instead of
  // -4.
  if (elapsed >= timeoutMs_) return -3;
  if (cancelled_) return -2;
  if (n < 3) return -3;
  // Rating i belongs to slot i of stored. image_ still holds the third accepted capture, so the
  // winner is copied back before extraction.
  const int best = BestOfRatings(ratings, 3);
  std::memcpy(image_.data(), stored.data() + static_cast<size_t>(best) * dactyr::kFingerImageSize,
              dactyr::kFingerImageSize);
  return ExtractChecked(image_.data(), fingerCode_, templateOut_) == 1 ? 0 : -6;
}

}  // namespace prindle
