/*
 * Runs capture and comparison on a worker thread while the window reads picture, text and outcome
 * under one mutex. Start launches Work, which runs Loop, stores its outcome, lets the last picture
 * stand and then asks for closing. Cancel merely requests a stop, whereas Ended also silences
 * further callbacks and joins the worker. The FingerOps object is held by reference and must
 * outlive the dialog.
 */
#include "finger_dialog.h"

#include <chrono>
#include <cstdio>

#include "apdu.h"
#include "finger_extract.h"

namespace tessik {

FingerDialog::FingerDialog(FingerOps& ops, uint32_t attempts, Sleep sleep)
    : ops_(ops), attempts_(attempts), sleep_(std::move(sleep)) {
  char first[64];
  std::snprintf(first, sizeof first, kAttemptText, 1);
  text_ = first;
}

FingerDialog::~FingerDialog() { Ended(); }

void FingerDialog::Start(std::function<void()> changed, std::function<void()> close) {
  changed_ = std::move(changed);
  close_ = std::move(close);
  // The callbacks are stored before the thread exists, so the worker can read them without the
  // lock.
  worker_ = std::thread([this] { Work(); });
}

void FingerDialog::Cancel() {
  std::lock_guard<std::mutex> lock(m_);
  cancelled_ = true;
  wake_.notify_all();
}

void FingerDialog::Ended() {
  {
    std::lock_guard<std::mutex> lock(m_);
    cancelled_ = true;
    ended_ = true;
    wake_.notify_all();
  }
  // Joined after the lock is released, because the worker needs m_ to finish. A second call finds
  // nothing to join; calling this from the worker would make it join itself.
  if (worker_.joinable()) worker_.join();
}

int FingerDialog::Picture() const {
  std::lock_guard<std::mutex> lock(m_);
  return picture_;
}

std::string FingerDialog::Text() const {
  std::lock_guard<std::mutex> lock(m_);
  return text_;
}

bool FingerDialog::Cancelled() const {
  std::lock_guard<std::mutex> lock(m_);
  return cancelled_;
}

int FingerDialog::Result() const {
  std::lock_guard<std::mutex> lock(m_);
  return result_;
}

std::vector<uint8_t> FingerDialog::AcceptedTemplate() const {
  std::lock_guard<std::mutex> lock(m_);
  return template_;
}

void FingerDialog::Show(int picture) {
  bool tell;
  {
    std::lock_guard<std::mutex> lock(m_);
    picture_ = picture;
    tell = !ended_;
  }
  // Called without the lock, so that the callback may itself use Picture or Text, which take m_.
  if (tell && changed_) changed_();
}

void FingerDialog::SetText(std::string text) {
  bool tell;
  {
    std::lock_guard<std::mutex> lock(m_);
    text_ = std::move(text);
    tell = !ended_;
  }
  if (tell && changed_) changed_();
}

// Pauses that end early once the dialog is gone; the worker then has
// nothing left to show.
void FingerDialog::Pause(int ms) {
  if (sleep_) return sleep_(ms);
  std::unique_lock<std::mutex> lock(m_);
  // Cancel wakes this wait too, but the condition stays false and the pause runs its full time.
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended_; });
}

int FingerDialog::Loop() {
  uint8_t tpl[kTemplateLength];
  uint32_t attempt = 0;
  for (;;) {
    if (Cancelled()) return static_cast<int>(SAR_FAIL);
    int length = 0, quality = 0;
    if (Rc rc = ops_.Capture(tpl, &length, &quality); rc != SAR_OK) return static_cast<int>(rc);
    // A poor capture uses up no attempt.
    if (quality < kQualityToCompare) {
      Show(kPicturePlace);
      continue;
    }
    // With 3 attempts, captures are compared at counts 0, 1 and 2; the next good capture ends the
    // loop instead.
    if (attempt >= attempts_) return static_cast<int>(SAR_FAIL);
    char text[64];
    std::snprintf(text, sizeof text, kAttemptText, static_cast<int>(attempt + 1));
    SetText(text);
    const int verdict = ops_.Verify(tpl, length);
    if (verdict == -1) return -1;
    if (verdict == 1) {
      Show(kPictureVerified);
      // Locked after Show, which takes the same mutex and would otherwise deadlock.
      std::lock_guard<std::mutex> lock(m_);
      template_.assign(tpl, tpl + length);
      Wipe(tpl, sizeof tpl);
      return SAR_OK;
    }
    ++attempt;
    Show(kPicturePlaceAgain);
    SetText(kRejectedText);
    // The finger has to leave the sensor before the next comparison.
    for (;;) {
      if (Cancelled()) return static_cast<int>(SAR_FAIL);
      if (Rc rc = ops_.Capture(tpl, &length, &quality); rc != SAR_OK) return static_cast<int>(rc);
      if (quality < kQualityLifted) break;
      Pause(kLiftPauseMs);
    }
  }
}

void FingerDialog::Work() {
  Show(kPicturePlace);
  const int outcome = Loop();
  {
    std::lock_guard<std::mutex> lock(m_);
    result_ = outcome;
  }
  Pause(kEndPauseMs);  // the last picture stays on show
  bool tell;
  {
    std::lock_guard<std::mutex> lock(m_);
    tell = !ended_;
  }
  if (tell && close_) close_();
}

}  // namespace tessik
