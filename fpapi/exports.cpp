// The exported functions of libPrindle: thin C entries over the library's code.
#include "capture.h"
#include "conversions.h"
#include "prindle.h"
#include "qv_export.h"
#include "reader.h"
#include "shared_state.h"

using namespace prindle;

namespace {
// The named mutexes and the shared flags come into being when the library loads.
const bool kLoaded = (dactyr::Lib(), ApiMutex(), Shared(), true);
}  // namespace

// No buffer size is passed, so the caller must provide room for the whole text.
QV_EXPORT int wqGetDriverVersion(char* text) { return text ? GetDriverVersion(text) : -1; }
QV_EXPORT int wqGetDeviceVersion(char* text) { return text ? GetDeviceVersion(text, false) : -1; }
QV_EXPORT int wqGetAlgVersion(char* text) { return text ? GetAlgVersion(text) : -1; }
QV_EXPORT int wqDetectFingerprint(void) { return DetectFingerprint(false); }
// A null image is refused with -1 before the capture code is entered; the timeout and lift
// arguments pass through unchanged.
QV_EXPORT int wqCaptureFingerprint(uint8_t* image, int timeoutMs, int waitLift) {
  return image ? CaptureFingerprint(image, timeoutMs, waitLift) : -1;
}
// The result is 0 in every case, so it does not tell whether a capture was running.
QV_EXPORT int wqCancelCapture(void) {
  CancelCapture();
  return 0;
}
// The caller chooses the finger code here; the other two extraction entries fix it at 99.
QV_EXPORT int wqExtractFingerprintWithFingerCode(uint8_t* image, uint8_t* templ, int timeoutMs, int minQuality,
                                                 int useWindow, int fingerCode) {
  if (!image || !templ) return -1;
  return ExtractFingerprint(image, templ, timeoutMs, minQuality, useWindow, fingerCode, false);
}
QV_EXPORT int wqExtractFingerprint(uint8_t* image, uint8_t* templ, int timeoutMs, int minQuality, int useWindow) {
  // Checked before the mutex, so a call with a null pointer returns at once instead of waiting for
  // another process.
  if (!image || !templ) return -1;
  // One extraction at a time across processes; taken before "DactyrLib".
  // Without it nothing runs: -1, as when the reader's version check fails.
  dactyr::KSRHold g(ApiMutex());
  if (!g) return -1;
  // The hold g lives until this call has returned, so the mutex covers the whole extraction.
  return ExtractFingerprint(image, templ, timeoutMs, minQuality, useWindow, 99, false);
}
// A null template gives -2, not the -1 of the capture and extraction entries; keep the two apart.
QV_EXPORT int wqMatchFingerprint(const uint8_t* a, const uint8_t* b, int level) {
  return a && b ? MatchAtLevel(a, b, level) : -2;
}
QV_EXPORT int wqMatchFingerprintScore(const uint8_t* a, const uint8_t* b, int* score) {
  return a && b && score ? MatchScorePercent(a, b, score) : -2;
}
// Arguments go on unchecked, so handling of null pointers and a short capacity rests with
// Base64Encode.
QV_EXPORT uint32_t wqBase64Encode(const uint8_t* data, uint32_t length, char* text, uint32_t capacity) {
  return Base64Encode(data, length, text, capacity);
}
QV_EXPORT int wqBase64Decode(const char* text, int length, uint8_t* data) { return Base64Decode(text, length, data); }
QV_EXPORT int wqRaw2Bmp(uint8_t* bmp, const uint8_t* image, int width, int height) {
  // A null image is refused only when there are pixels to read: 256 by 360 without an image gives
  // -1, while 0 by 360 goes on to Raw2Bmp.
  if (!bmp || (width > 0 && height > 0 && !image)) return -1;
  Raw2Bmp(bmp, image, width, height);
  return 0;
}
QV_EXPORT int wqBmp2Raw(const uint8_t* bmp, uint8_t* image, int* width, int* height) {
  if (!bmp || !image || !width || !height) return -1;
  return Bmp2Raw(bmp, image, width, height);
}
QV_EXPORT int wqPlayVoice(int voice) { return PlayVoice(voice); }
QV_EXPORT int wqPlayVoiceFP(int a, int b) { return PlayVoiceFP(a, b); }
// The second argument is accepted but ignored: (3, 500) acts like (3, 0).
QV_EXPORT int wqBeep(int times, int) { return Beep(times); }
QV_EXPORT int wqGetQualityScore(const uint8_t* image, uint8_t* quality) {
  return image && quality ? GetQualityScore(image, quality) : -1;
}
QV_EXPORT int wqGetSn(char* serial) { return serial ? GetSn(serial) : -1; }
// The list, count and probe are not checked at this level, nor in the 512 variant below.
QV_EXPORT int wqPrindoUsersMatchBase64(const char* list, int count, const char* probe, int level) {
  return MatchListBase64(list, count, probe, level);
}
QV_EXPORT int wqPrindoUsersMatch512(const uint8_t* list, int count, const uint8_t* probe, int level) {
  return MatchList512(list, count, probe, level);
}
QV_EXPORT int wqDownVoice(int a, int b, int c) { return DownVoice(a, b, c); }
// Differs from wqExtractFingerprint in the last flag, and it does not take ApiMutex() here.
QV_EXPORT int wqExtractFingerprintEx(uint8_t* image, uint8_t* templ, int timeoutMs, int minQuality, int useWindow) {
  if (!image || !templ) return -1;
  return ExtractFingerprint(image, templ, timeoutMs, minQuality, useWindow, 99, true);
}
QV_EXPORT int wqCaptureKDWFingerprint(uint8_t* image, int timeoutMs, int waitLift) {
  return image ? CaptureKDWFingerprint(image, timeoutMs, waitLift) : -1;
}
// Shares DetectFingerprint with the plain entry; only the flag differs, as with the two device
// version entries.
QV_EXPORT int wqDetectFingerprint203B(void) { return DetectFingerprint(true); }
QV_EXPORT int wqGetDeviceVersion203B(char* text) { return text ? GetDeviceVersion(text, true) : -1; }
