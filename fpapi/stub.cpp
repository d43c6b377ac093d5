// Answers of a machine without any fingerprint reader or driver service.
#include "prindle.h"
#include "qv_export.h"

#include <cstring>


namespace {
// These values match the codes callers get from a real failure, so they need no special case for a
// missing reader.
constexpr int kNoReader = -1;        // no reader on any route
constexpr int kNoService = -9;       // driver service pipe unavailable
constexpr int kAlgorithmFailure = -2;
}  // namespace

// The version text needs no device, so this call succeeds; text must have room for the string and
// its ending zero.
QV_EXPORT int wqGetDriverVersion(char* text) {
  std::strcpy(text, "QARVEN Prindo API V2.0.5.20181126");
  return 0;
}
// The buffer is left untouched, so callers must check the code before they read it.
QV_EXPORT int wqGetDeviceVersion(char*) { return kNoService; }
QV_EXPORT int wqGetAlgVersion(char*) { return -1; }
QV_EXPORT int wqDetectFingerprint() { return kNoReader; }
QV_EXPORT int wqCaptureFingerprint(uint8_t*, int, int) { return kNoReader; }
// With no capture to stop, a cancel counts as done.
QV_EXPORT int wqCancelCapture() { return 0; }
QV_EXPORT int wqExtractFingerprintWithFingerCode(uint8_t*, uint8_t*, int, int, int, int) { return kNoReader; }
QV_EXPORT int wqExtractFingerprint(uint8_t*, uint8_t*, int, int, int) { return kNoReader; }
QV_EXPORT int wqMatchFingerprint(const uint8_t*, const uint8_t*, int) { return kAlgorithmFailure; }
// The score is not written, so a caller's variable keeps its earlier value.
QV_EXPORT int wqMatchFingerprintScore(const uint8_t*, const uint8_t*, int*) { return kAlgorithmFailure; }
// The conversions also fail here, although they involve no reader, and leave their output areas as
// they were.
QV_EXPORT int wqBase64Encode(const uint8_t*, uint32_t, char*, uint32_t) { return -1; }
QV_EXPORT int wqBase64Decode(const char*, int, uint8_t*) { return -1; }
QV_EXPORT int wqRaw2Bmp(uint8_t*, const uint8_t*, int, int) { return -1; }
QV_EXPORT int wqBmp2Raw(const uint8_t*, uint8_t*, int*, int*) { return -1; }
QV_EXPORT int wqPlayVoice(int) { return kNoReader; }
QV_EXPORT int wqPlayVoiceFP(int, int) { return kNoReader; }
QV_EXPORT int wqBeep(int, int) { return kNoReader; }
QV_EXPORT int wqGetQualityScore(const uint8_t*, uint8_t*) { return -1; }
QV_EXPORT int wqGetSn(char*) { return kNoReader; }
// The result is negative, so it cannot be taken for the index of a matching list entry.
QV_EXPORT int wqPrindoUsersMatchBase64(const char*, int, const char*, int) { return kAlgorithmFailure; }
QV_EXPORT int wqPrindoUsersMatch512(const uint8_t*, int, const uint8_t*, int) { return kAlgorithmFailure; }
QV_EXPORT int wqDownVoice(int, int, int) { return kNoReader; }
QV_EXPORT int wqExtractFingerprintEx(uint8_t*, uint8_t*, int, int, int) { return kNoReader; }
QV_EXPORT int wqCaptureKDWFingerprint(uint8_t*, int, int) { return kNoReader; }
QV_EXPORT int wqDetectFingerprint203B() { return kNoReader; }
QV_EXPORT int wqGetDeviceVersion203B(char*) { return kNoService; }
