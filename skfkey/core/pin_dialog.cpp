/*
 * Takes a typed PIN through a length check and then verification by the key, keeping it only once
 * accepted. Both key calls go through replaceable functions.
 */
#include "pin_dialog.h"

#include "apdu.h"

namespace tessik {

PinDialog::PinDialog(HAPPLICATION app, Ops ops) : app_(app), ops_(std::move(ops)) {
  if (!ops_.verify)
    ops_.verify = [](HAPPLICATION a, const char* pin) {
      ULONG retries = 0;
      return static_cast<Rc>(SKF_VerifyPIN(a, kUserPin, const_cast<char*>(pin), &retries));
    };
  if (!ops_.clearSecureState) ops_.clearSecureState = [](HAPPLICATION a) { SKF_ClearSecureState(a); };
}

PinDialog::~PinDialog() { Forget(); }

void PinDialog::Forget() {
  // Wiping comes before clear(), which sets the length to zero but may leave the bytes in memory.
  Wipe(pin_.data(), pin_.size());
  pin_.clear();
}

PinDialog::Step PinDialog::Verify(const std::string& typed, std::string* message) {
  message->clear();
  if (typed.size() < kPinShortest || typed.size() > kPinLongest) {
    *message = kPinLengthMessage;
    return Step::kStay;
  }
  const Rc rc = ops_.verify(app_, typed.c_str());
  if (rc != SAR_OK) {
    // Unlike a wrong length, a refusal ends the dialog, with the key's code as result.
    ops_.clearSecureState(app_);
    *message = kPinLoginFailed;
    result_ = static_cast<int>(rc);
    return Step::kCancelled;
  }
  Forget();
  pin_ = typed;
  result_ = static_cast<int>(SAR_OK);
  return Step::kAccepted;
}

void PinDialog::Cancel() { result_ = static_cast<int>(SAR_FAIL); }

}  // namespace tessik
