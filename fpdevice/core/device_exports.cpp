/*
 * Uploads finger images through the handle's command set, post-processes them for the caller and
 * authenticates the reader. The library's lastImage links the two: UploadImage and
 * UploadSmallImage clear it and store the pixels before post-processing, and DevAuthentication
 * derives its key from them. An upload must therefore succeed before authentication can.
 * UploadOriginImage leaves lastImage alone.
 */
#include "device_exports.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image_mark.h"
#include "imageproc.h"
#include "platform/device.h"

namespace dactyr {

namespace {

// Compares exactly three characters, so tag must have at least that many.
bool TagIs(const RawImage& raw, const char* tag) { return std::memcmp(raw.tag.data(), tag, 3) == 0; }

// Post-processing chosen by the sensor tag; the repair chain's result is
// the upload's.
int RunChain(const RawImage& raw, uint8_t* work, bool enhanceOptical, const UploadPolicy& policy) {
  if (TagIs(raw, "OPT")) {
    if (enhanceOptical) EnhanceOpticalImage(work);
    return 0;
  }
  // Untouched images count as success.
  if (TagIs(raw, "FPC") || !policy.repairOtherTags) return 0;
  return RepairSensorImage(raw.width, work, raw.height);
}

void Report(const RawImage& raw, int* size, int* width, int* height) {
  *size = raw.size;
  *width = raw.width;
  *height = raw.height;
}

bool FullFrame(const RawImage& raw) { return raw.width == kImageW && raw.height == kImageH; }

}  // namespace

int UploadImage(DeviceHandle* h, UploadKind kind, uint8_t* image, int* size, int* width, int* height,
                const UploadPolicy& policy) {
  Library& lib = Lib();
  // Cleared before the argument checks, so even a rejected call leaves no earlier image for
  // DevAuthentication.
  lib.lastImage.clear();
  if (!h || !image || !size || !width || !height) return -1;
  std::vector<uint8_t> raw(kFingerImageSize);
  RawImage info;
  // ImageNoEnhance shares upImage; it differs only in the flag given to RunChain.
  auto entry = kind == UploadKind::ImageWithOp ? &CommandSet::upImageWithOp : &CommandSet::upImage;
  int rc = RunCommand(h, entry, raw.data(), &info);
  if (rc != 0) return rc;
  // The routines never deliver more than a finger image.
  const size_t n = static_cast<size_t>(info.width) * static_cast<size_t>(info.height);
  if (n == 0 || n > kFingerImageSize) return -9;
  lib.lastImage.replace(raw.data(), n);
  if (!FullFrame(info)) {
    std::memcpy(image, raw.data(), n);
    Report(info, size, width, height);
    return 0;
  }
  // On -11 the caller gets the pixels, but size, width and height stay unwritten.
  if (CheckImageMark(raw.data()) != 0) {
    std::memcpy(image, raw.data(), n);
    return -11;
  }
  std::vector<uint8_t> work = raw;
  // A failing chain does not stop delivery: the image is still stamped, copied and reported, and
  // rc is returned last.
  rc = RunChain(info, work.data(), kind != UploadKind::ImageNoEnhance, policy);
  StampImageMark(work.data());
  if (kind == UploadKind::ImageWithOp) {
    // The caller's own size says how much of its buffer is cleared first.
    const int64_t before = static_cast<int64_t>(*width) * *height;
    // The 64-bit product cannot overflow, and sizes outside the image limit skip the clearing.
    if (before > 0 && before <= static_cast<int64_t>(kFingerImageSize))
      std::memset(image, 0xFF, static_cast<size_t>(before));
  }
  std::memcpy(image, work.data(), n);
  Report(info, size, width, height);
  return rc;
}

int UploadSmallImage(DeviceHandle* h, uint8_t* image, int* size, int* width, int* height,
                     const UploadPolicy& policy) {
  Library& lib = Lib();
  lib.lastImage.clear();
  if (!h || !image || !size || !width || !height) return -1;
  std::vector<uint8_t> work(kFingerImageSize);
  RawImage info;
  int rc = RunCommand(h, &CommandSet::upSmallImage, work.data(), &info);
  if (rc != 0) return rc;
  // Expands in place, which is why work has full-frame size from the start. lastImage then holds
  // the expanded pixels.
  ExpandSmallImage(work.data());
  info.width = kImageW, info.height = kImageH, info.size = static_cast<int>(kFingerImageSize);
  lib.lastImage.replace(work.data(), work.size());
  rc = RunChain(info, work.data(), true, policy);
  std::memcpy(image, work.data(), work.size());
  Report(info, size, width, height);
  return rc;
}

int UploadOriginImage(DeviceHandle* h, uint8_t* image, int* size, int* width, int* height) {
  if (!h || !image || !size || !width || !height) return -1;
  RawImage info;
  // Pixels go straight into the caller's buffer, without a mark check or repair.
  int rc = RunCommand(h, &CommandSet::upOriginImage, image, &info);
  if (rc == 0) Report(info, size, width, height);
  return rc;
}

int DevAuthentication(DeviceHandle* h) {
  if (!h) return -1;
  uint8_t challenge[16], answer[24] = {};
  if (!qv::dev::SecureRandom(challenge, sizeof challenge)) return -1;
  int rc = RunCommand(h, &CommandSet::authenticate, static_cast<const uint8_t*>(challenge), static_cast<uint8_t*>(answer));
  if (rc == 0) {
    // Works on a private copy, which can be wiped without changing lastImage. Any size but
    // kMarkImageSize gives -1.
    std::vector<uint8_t> last = Lib().lastImage.copy();
    if (last.size() != kMarkImageSize) {
      rc = -1;
    } else {
      uint8_t key[16];
      DeriveAuthKey(last.data(), key);
      rc = VerifyAnswer(key, challenge, answer);
      OPENSSL_cleanse(key, sizeof key);
    }
    OPENSSL_cleanse(last.data(), last.size());
  }
  // Reached on success and failure alike once a challenge exists.
  OPENSSL_cleanse(challenge, sizeof challenge);
  OPENSSL_cleanse(answer, sizeof answer);
  return rc;
}

namespace {
constexpr int kBauds[8] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
}

// The code is the table index: 115200 gives 4, an unlisted rate -1.
int BaudCodeOf(int baud) {
  for (int i = 0; i < 8; ++i)
    if (kBauds[i] == baud) return i;
  return -1;
}

// Inverse lookup: 4 gives 115200, codes outside 0 to 7 give 0.
int BaudOfCode(int code) { return code >= 0 && code < 8 ? kBauds[code] : 0; }

}  // namespace dactyr
