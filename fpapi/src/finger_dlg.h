#pragma once
// The capture window's logic: a worker thread captures, rates and extracts
// while the caller's thread shows the window (or, with no display, waits for
// the worker). The view only draws what display() holds and forwards its
// Cancel button; Enter and Escape do nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.h"

namespace prindle {

class FingerDlg {
 public:
  FingerDlg(int timeoutMs, int minQuality, int fingerCode, bool bestOfThree);
  ~FingerDlg();
  FingerDlg(const FingerDlg&) = delete;
  FingerDlg& operator=(const FingerDlg&) = delete;

  // Starts the worker and shows the window until the worker ends; result.
  int DoModal();
  // The Cancel button: cancels the running capture and marks the window cancelled.
  void OnCancel();

  struct Display {
    std::vector<uint8_t> image;  // 256 x 360 once a capture was shown
    std::string quality;         // "%d" of the last rating
  };
  Display display() const;
  const uint8_t* templateOut() const { return templateOut_; }
  const uint8_t* image() const { return image_.data(); }

  // Called by the worker after each capture that succeeded, before it is
  // rated; tests use it to act at that moment.
  std::function<void()> afterCapture;
  // The pause between the worker's result and the window's close.
  int closeDelayMs = 500;

 private:
  void Work();
  int CaptureOnce();
  int CaptureBestOfThree();
  // Shows the capture and its rating; the rating.
  int Show(const uint8_t* img);

  std::atomic<uint8_t> cancelled_{0};
  int result_ = -1;
  uint8_t fingerCode_;
  uint8_t templateOut_[512] = {};
  std::vector<uint8_t> image_;
  int timeoutMs_, minQuality_;
  bool bestOfThree_;

  mutable std::mutex displayMutex_;
  Display display_;
  std::shared_ptr<qv::ui::ModalSession> session_;
  std::thread worker_;
};

// The window of a FingerDlg (Qt): built on the GUI thread by DoModal.
std::unique_ptr<qv::ui::View> MakeFingerView(FingerDlg& dlg, const std::shared_ptr<qv::ui::ModalSession>& session);

}  // namespace prindle
