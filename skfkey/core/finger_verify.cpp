// SKF_VerifyFinger and SKF_CancelVerifyFinger: captures on the key's sensor,
// templates made on the host, comparisons on the key.
#include "finger_verify.h"

#include <algorithm>
#include <mutex>

#include "finger_dialog.h"
#include "finger_extract.h"
#include "fpalgo/template.h"
#include "qv_export.h"
#include "sensor.h"

using namespace tessik;

namespace tessik {

namespace {

// Runs a verification from the sensor to the key's verdict and remembers the template that passed.
// SKF_VerifyFinger checks the handle and that templates are stored, then runs the silent loop or
// the dialog over one KeyFingerOps. Each round captures an image, builds the template on the host
// and loads it into the key for comparison. The accepted template goes into one store per process,
// guarded by its mutex, which SKF_GetVerifyData reads later. That store is emptied before each
// verification and again after a failed one.
struct VerifyStore {
  std::mutex m;
  uint8_t bytes[kTemplateLength] = {};
  int length = static_cast<int>(kTemplateLength);
  ~VerifyStore() { Wipe(bytes, sizeof bytes); }
};

VerifyStore& Store() {
  static VerifyStore s;
  return s;
}

}  // namespace

void ResetVerifyStore() {
  VerifyStore& s = Store();
  std::lock_guard<std::mutex> lock(s.m);
  Wipe(s.bytes, sizeof s.bytes);
  s.length = static_cast<int>(kTemplateLength);
}

// The old bytes are wiped first, so a shorter template leaves no tail of the previous one. The
// length is raised to 0 before the cast, since a negative int would turn into a huge size_t: -1
// stores nothing, 600 stores 512 bytes.
void PutVerifyStore(const uint8_t* tpl, int length) {
  VerifyStore& s = Store();
  std::lock_guard<std::mutex> lock(s.m);
  Wipe(s.bytes, sizeof s.bytes);
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), kTemplateLength);
  std::copy_n(tpl, n, s.bytes);
  s.length = static_cast<int>(n);
}

std::vector<uint8_t> VerifyStoreBytes() {
  VerifyStore& s = Store();
  std::lock_guard<std::mutex> lock(s.m);
  return std::vector<uint8_t>(s.bytes, s.bytes + s.length);
}

Rc CaptureHostTemplate(KeyChannel& ch, KeyDevice* dev, uint8_t* tpl, int* length, int* quality) {
  *length = 0;
  *quality = 0;
  int w = 0, h = 0;
  KeyImage read;
  {
    // The key keeps one captured image: another caller's capture between the
    // size and the blocks would mix two images into one.
    KeyHold hold(dev);
    // The hold covers only the exchange with the key and ends with this block, so other callers
    // can use the key while the host enhances and extracts.
    if (hold.rc() != SAR_OK) return hold.rc();
    if (Rc rc = ReadImageSize(ch, dev, &w, &h); rc != SAR_OK) return rc;
    // An image larger than the capture area, or one without pixels, is not read.
    if (w <= 0 || h <= 0 || static_cast<size_t>(w) * static_cast<size_t>(h) > kCaptureArea) return SAR_FAIL;
    if (Rc rc = ReadImage(ch, dev, w, h, &read); rc != SAR_OK) return rc;
  }
  // Zeros where the key sent nothing: the extraction reads a whole frame.
  std::vector<uint8_t> image(kCaptureArea, 0);
  // The working copy has 100 rows more than the image: 256 x 360 pixels get 256 x 460 = 117760
  // bytes, of which the first 92160 go on to the extraction.
  std::vector<uint8_t> copy(static_cast<size_t>(w) * static_cast<size_t>(h + 100), 0);
  std::copy(read.pixels.begin(), read.pixels.end(), copy.begin());
  EnhanceKeyImage(copy.data(), w, h, read);
  std::fill_n(image.begin(), read.pixels.size(), 0xFF);
  std::copy_n(copy.begin(), static_cast<size_t>(w) * static_cast<size_t>(h), image.begin());
  // The flag belongs to this thread and has to be set here, or the extraction returns
  // kExtractFlagClear and the capture ends in SAR_FAIL.
  ExtractorFlag() = 1;
  const int result = ExtractKeyTemplate(image.data(), tpl);
  ExtractorFlag() = 0;
  Wipe(image);
  Wipe(copy);
  Wipe(read.pixels);
  if (result != kExtractOk) return SAR_FAIL;
  *length = static_cast<int>(kTemplateLength);
  *quality = tpl[fpalgo::kOffsetQuality];
  return SAR_OK;
}

int VerifyOnDevice(KeyChannel& ch, KeyDevice* dev, uint16_t applicationId, const uint8_t* tpl, int length) {
  // The key keeps one loaded template: another caller's load before the
  // comparison would have the key decide on that one.
  KeyHold hold(dev);
  if (hold.rc() != SAR_OK) return -1;
  if (LoadTemplate(ch, dev, 1, 0, tpl, static_cast<uint32_t>(std::max(length, 0)), applicationId) != SAR_OK)
    return -1;
  // Any error code from the comparison becomes 0, so VerifySilently counts it as one refused
  // attempt and captures again; only a failed hold or load gives -1.
  return VerifyLoadedTemplate(ch, dev, 0, applicationId) == SAR_OK ? 1 : 0;
}

Rc VerifySilently(FingerOps& ops, uint32_t attempts) {
  if (CancelFlag()) return SAR_FAIL;
  uint8_t tpl[kTemplateLength];
  uint32_t rejected = 0;
  for (;;) {
    int length = 0, quality = 0;
    if (Rc rc = ops.Capture(tpl, &length, &quality); rc != SAR_OK) return rc;
    // A capture of quality 40 is neither compared nor counted. Poor captures alone therefore end
    // the loop only through the cancel flag or a capture error.
    if (quality >= kQualityToCompare) {
      const int verdict = ops.Verify(tpl, length);
      if (verdict == 1) {
        PutVerifyStore(tpl, static_cast<int>(kTemplateLength));
        Wipe(tpl, sizeof tpl);
        return SAR_OK;
      }
      if (verdict == -1) return static_cast<Rc>(-1);
      // Counted before the test: with attempts = 3 the fourth refusal ends the loop.
      if (++rejected > attempts) return SAR_FAIL;
    }
    if (CancelFlag()) return SAR_FAIL;
  }
}

}  // namespace tessik

QV_EXPORT ULONG SKF_VerifyFinger(HAPPLICATION hApplication, INT32, UINT32 attempts, INT32 dialog) {
  ResetVerifyStore();
  Rc rc = Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    if (attempts == 0) return SAR_INVALIDPARAMERR;
    // Clears a cancel left from an earlier run. It must come before the loop or dialog starts, and
    // a cancel that arrives before this line is lost.
    CancelFlag() = false;
    KeyChannel ch;
    uint8_t info[kTemplateInfoLength];
    if (ReadTemplateInfo(ch, u.dev.get(), u.app->applicationId, info) != SAR_OK) return SAR_FAIL;
    int stored = 0;
    for (size_t i = 0; i < kTemplateSlots; ++i) stored += info[i];
    if (stored == 0) return SAR_FAIL;
    KeyFingerOps ops(ch, u.dev.get(), u.app->applicationId);
    if (!dialog) return VerifySilently(ops, attempts);
    FingerDialog dlg(ops, attempts);
    const int result = RunFingerDialog(dlg);
    // Every dialog failure is reported as SAR_FAIL, while the silent path passes its own codes
    // through.
    if (result != SAR_OK) return SAR_FAIL;
    auto tpl = dlg.AcceptedTemplate();
    PutVerifyStore(tpl.data(), static_cast<int>(tpl.size()));
    Wipe(tpl);
    return SAR_OK;
  });
  if (rc != SAR_OK) ResetVerifyStore();
  return rc;
}

// The handle is only checked for validity and the result is SAR_OK even for a bad one. The silent
// loop sees the flag between captures.
QV_EXPORT ULONG SKF_CancelVerifyFinger(HAPPLICATION hApplication) {
  FingerApp u;
  if (UseFingerApp(hApplication, &u) == SAR_OK) CancelFlag() = true;
  return SAR_OK;
}
