#pragma once
// The PIN dialog's logic: the typed PIN is checked for its length, verified
// by the key and handed back once; it is never logged and wiped after use.
#include <functional>
#include <string>

#include "common.h"

namespace tessik {

constexpr char kPinCaption[] = "权限验证";
constexpr char kPinVerifyButton[] = "PIN码验证";
constexpr char kPinCancelButton[] = "取消";
constexpr char kPinLengthMessage[] = "请输入6~16位数的PIN码!";
constexpr char kPinLoginFailed[] = "登录设备失败!";
constexpr size_t kPinShortest = 6;
constexpr size_t kPinLongest = 16;
constexpr uint32_t kUserPin = 1;

class PinDialog {
 public:
  // How the dialog reaches the key: by default the library's own exports.
  struct Ops {
    std::function<Rc(HAPPLICATION, const char* pin)> verify;
    std::function<void(HAPPLICATION)> clearSecureState;
  };
  enum class Step { kStay, kAccepted, kCancelled };

  explicit PinDialog(HAPPLICATION app, Ops ops = {});
  ~PinDialog();
  PinDialog(const PinDialog&) = delete;
  PinDialog& operator=(const PinDialog&) = delete;

  // The verify button with the text read from the entry (GBK bytes); the
  // caller wipes its own copy. *message: the text of a message box to show
  // first, or empty.
  Step Verify(const std::string& typed, std::string* message);
  // The Cancel button, Escape and the close box.
  void Cancel();

  // SAR_FAIL until a verification sets it.
  int Result() const { return result_; }
  // The accepted PIN, until Forget.
  const std::string& Pin() const { return pin_; }
  void Forget();

 private:
  HAPPLICATION app_;
  Ops ops_;
  int result_ = static_cast<int>(SAR_FAIL);
  std::string pin_;
};

// Runs the dialog modally; without a display it cannot be answered and
// counts as cancelled.
int RunPinDialog(PinDialog& dialog);

}  // namespace tessik
