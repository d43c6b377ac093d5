#pragma once
// Fingerprint verification on the key: a capture on the key's sensor, the
// template made on the host, and the key's comparison with the templates it
// stores; silently or behind the fingerprint dialog.
#include <atomic>
#include <cstdint>
#include <vector>

#include "common.h"
#include "crypto.h"  // the cancel flag, set by SKF_CancelVerifyFinger too

namespace tessik {

constexpr size_t kCaptureArea = 307200;
constexpr int kQualityToCompare = 41;  // a capture below it is not compared
constexpr int kQualityLifted = 10;     // below it the finger is taken as lifted

// The template of the last successful verification: 512 zero bytes when the
// last one failed.
void ResetVerifyStore();
void PutVerifyStore(const uint8_t* tpl, int length);
std::vector<uint8_t> VerifyStoreBytes();

// 0 with the template (512 bytes), its length and quality, or an error code.
Rc CaptureHostTemplate(KeyChannel& ch, KeyDevice* dev, uint8_t* tpl, int* length, int* quality);
// 1 accepted, 0 refused, -1 the template could not be loaded.
int VerifyOnDevice(KeyChannel& ch, KeyDevice* dev, uint16_t applicationId, const uint8_t* tpl, int length);

// What one verification needs of the key, so that the dialog's logic runs
// against any key.
class FingerOps {
 public:
  virtual ~FingerOps() = default;
  virtual Rc Capture(uint8_t* tpl, int* length, int* quality) = 0;
  virtual int Verify(const uint8_t* tpl, int length) = 0;
};

class KeyFingerOps : public FingerOps {
 public:
  KeyFingerOps(KeyChannel& ch, KeyDevice* dev, uint16_t applicationId)
      : ch_(ch), dev_(dev), applicationId_(applicationId) {}
  Rc Capture(uint8_t* tpl, int* length, int* quality) override {
    return CaptureHostTemplate(ch_, dev_, tpl, length, quality);
  }
  int Verify(const uint8_t* tpl, int length) override {
    return VerifyOnDevice(ch_, dev_, applicationId_, tpl, length);
  }

 private:
  KeyChannel& ch_;
  KeyDevice* dev_;
  uint16_t applicationId_;
};

// The silent loop: captures until the key accepts a template (0, the store
// filled), refuses more than `attempts` of them, a capture fails or the
// cancel flag is set. Captures below the comparing quality do not count.
Rc VerifySilently(FingerOps& ops, uint32_t attempts);

}  // namespace tessik
