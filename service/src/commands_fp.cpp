// Fingerprint commands: forwards to the fingerprint API library.
#include <cstring>
#include <vector>

#include "base64.h"
#include "bmp.h"
#include "commands.h"
#include "results.h"
#include "text.h"

namespace selvane {
namespace {
constexpr int kTimeoutMs = 10000;
// Minimum quality handed to extractFingerprint; FPGetTz passes it on and does not judge the
// template itself.
constexpr int kMinQuality = 55;
constexpr int kMatchLevel = 3;
constexpr int kWithWindow = 1;
constexpr int kNoLiftWait = 0;
constexpr size_t kTemplateSize = 512;
// Base64 length of one template: 512 bytes make 170 full groups and a padded one, 171 * 4 = 684
// characters.
constexpr size_t kTemplateChars = 684;
constexpr size_t kVersionSize = 100;
}  // namespace

int FPDetectFinger(const CommandContext& c, std::string&) { return c.backends.detectFingerprint(); }

int FPGetVersion(const CommandContext& c, std::string& reply) {
  char text[kVersionSize + 1] = {};
  int r = c.backends.getDeviceVersion(text);
  if (r != 0) return r;
  // The library's texts are GBK; the page gets UTF-8.
  reply = GbkToUtf8(std::string_view(text, strnlen(text, kVersionSize)));
  return kResultOk;
}

int FPImage(const CommandContext& c, std::string& reply) {
  std::vector<uint8_t> image(kFingerImageSize, 0);
  int r = c.backends.captureFingerprint(image.data(), kTimeoutMs, kNoLiftWait);
  if (r != 0) return r;
  // The driver delivers bare pixels; the page gets them wrapped as a BMP, header included.
  std::vector<uint8_t> bmp(kFingerBmpSize);
  FingerImageToBmp(bmp.data(), image.data());
  reply = Base64Text(bmp.data(), bmp.size());
  return kResultOk;
}

int FPGetTz(const CommandContext& c, std::string& reply) {
  // The driver call takes an image buffer too, but only the template is answered.
  std::vector<uint8_t> image(kFingerImageSize, 0);
  uint8_t templ[kTemplateSize] = {};
  int r = c.backends.extractFingerprint(image.data(), templ, kTimeoutMs, kMinQuality, kWithWindow);
  if (r != 0) return r;
  reply = Base64Text(templ, sizeof templ);
  return kResultOk;
}

int FPMatch(const CommandContext& c, std::string&) {
  uint8_t first[kTemplateSize] = {};
  uint8_t second[kTemplateSize] = {};
  const std::string& d = c.request.data;
  // The data is two templates end to end, characters 0 to 683 and 684 to 1367. If either fails to
  // decode, the matcher is not called.
  if (!Base64DecodeExact(d, 0, kTemplateChars, first, sizeof first) ||
      !Base64DecodeExact(d, kTemplateChars, kTemplateChars, second, sizeof second))
    return kBadData;
  return c.backends.matchFingerprint(second, first, kMatchLevel);
}

// Answers 0 whether or not a capture was running.
int FPCancel(const CommandContext& c, std::string&) {
  c.backends.cancelCapture();
  return kResultOk;
}

}  // namespace selvane
