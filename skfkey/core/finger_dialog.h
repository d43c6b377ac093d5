#pragma once
// The fingerprint dialog's logic: its worker captures and compares while
// the window shows a picture and a text. The window reads this state; the
// worker never touches the window.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "finger_verify.h"

namespace tessik {

constexpr int kPictureVerified = 22001;
constexpr int kPicturePlace = 22002;
constexpr int kPicturePlaceAgain = 22003;
constexpr char kAttemptText[] = "尝试第%d次比对";
constexpr char kRejectedText[] = "比对失败,重新按压指纹";
constexpr char kFingerCaption[] = "指纹操作";
constexpr char kCancelText[] = "取消";
constexpr char kPlaceCaption[] = "请输入指纹";
constexpr char kPlaceAgainCaption[] = "请再次输入指纹";
constexpr char kVerifiedCaption[] = "指纹验证保存成功";
constexpr int kCancelPauseMs = 200;
constexpr int kLiftPauseMs = 200;
constexpr int kEndPauseMs = 1000;
constexpr int kNoOutcome = -1;

class FingerDialog {
 public:
  using Sleep = std::function<void(int ms)>;
  FingerDialog(FingerOps& ops, uint32_t attempts, Sleep sleep = {});
  ~FingerDialog();
  FingerDialog(const FingerDialog&) = delete;
  FingerDialog& operator=(const FingerDialog&) = delete;

  // Starts the worker. changed: the picture or text changed; close: the
  // worker asks the dialog to close. Both are called on the worker thread.
  void Start(std::function<void()> changed, std::function<void()> close);
  // The Cancel button and a close request: the worker stops after its
  // current capture or comparison.
  void Cancel();
  // The dialog has ended: the worker must not ask anything of it any more;
  // waits for the worker to finish.
  void Ended();
  // The Escape key changes nothing: true when the key is swallowed.
  static bool SwallowsKey(bool escape) { return escape; }

  int Picture() const;
  std::string Text() const;  // UTF-8
  bool Cancelled() const;
  // The outcome the worker left (-1 while it has none) and the accepted
  // template.
  int Result() const;
  std::vector<uint8_t> AcceptedTemplate() const;

 private:
  void Work();
  int Loop();
  void Show(int picture);
  void SetText(std::string text);
  void Pause(int ms);

  FingerOps& ops_;
  const uint32_t attempts_;
  Sleep sleep_;
  std::function<void()> changed_, close_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  int picture_ = -1;
  std::string text_;
  bool cancelled_ = false;
  bool ended_ = false;
  int result_ = kNoOutcome;
  std::vector<uint8_t> template_;
  std::thread worker_;
};

// Runs the dialog modally on the window layer (without a display the worker
// alone ends it) and answers its outcome.
int RunFingerDialog(FingerDialog& dialog);

}  // namespace tessik
