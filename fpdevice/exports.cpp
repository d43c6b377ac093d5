// The exported functions of libDactyr: thin C entries over the device core.
#include <cstring>
#include <mutex>

#include "dactyr.h"
#include "device_exports.h"
#include "image_mark.h"
#include "library.h"
#include "qv_export.h"

using namespace dactyr;

namespace {
// The library's objects, "DactyrLib" among them, come into being when it loads.
const bool kLoaded = (Lib(), true);

// Set by the callback setters; the chip layer reads them.
DactyrProgressFunc gProgress = nullptr;
DactyrPromptFunc gPrompt = nullptr;
}  // namespace

// ---- search and handles ----

QV_EXPORT int FP_GetDevNum(const DeviceSearchDesc* desc, int* count) { return GetDevNum(desc, count); }
QV_EXPORT int FP_GetDevPath(const DeviceSearchDesc* desc, char paths[16][260], int* count) {
  return GetDevPath(desc, paths, count);
}
QV_EXPORT int FP_OpenHandle(const char* path, DeviceHandle** handle) { return OpenHandle(path, handle); }
QV_EXPORT int FP_CloseHandle(DeviceHandle* handle) { return CloseHandle(handle); }
QV_EXPORT int FP_OpenDevice(DeviceHandle** handle) { return OpenDevice(handle); }
QV_EXPORT int FP_CloseDevice(DeviceHandle* handle) { return CloseHandle(handle); }

// ---- device commands ----

QV_EXPORT int FP_GetDevVer(DeviceHandle* h, char* text) {
  return text ? RunCommand(h, &CommandSet::getDevVer, text) : -1;
}
QV_EXPORT int FP_GetSn(DeviceHandle* h, char* text) { return text ? RunCommand(h, &CommandSet::getSn, text) : -1; }
QV_EXPORT int FP_SetSn(DeviceHandle* h, const char* data, int length) {
  if (length < 0 || (length > 0 && !data)) return -1;
  return RunCommand(h, &CommandSet::setSn, data, length);
}
QV_EXPORT int FP_UpekCheck(DeviceHandle* h) { return RunCommand(h, &CommandSet::upekCheck); }
QV_EXPORT int FP_UpekCheckFlag(DeviceHandle* h, int* flag) {
  return flag ? RunCommand(h, &CommandSet::upekCheckFlag, flag) : -1;
}
QV_EXPORT int FP_DetectFinger(DeviceHandle* h) { return RunCommand(h, &CommandSet::detectFinger); }
QV_EXPORT int FP_SetMatchLevel(DeviceHandle* h, int level) { return RunCommand(h, &CommandSet::setMatchLevel, level); }
QV_EXPORT int FP_LampOnOff(DeviceHandle* h, int lamp, int on) { return RunCommand(h, &CommandSet::lampOnOff, lamp, on); }
QV_EXPORT int FP_PlayVoice(DeviceHandle* h, int voice) { return RunCommand(h, &CommandSet::playVoice, voice); }
QV_EXPORT int FP_PlayVoiceFP(DeviceHandle* h, int op1, int op2) {
  return RunCommand(h, &CommandSet::playVoiceFP, op1, op2);
}
QV_EXPORT int FP_Beep(DeviceHandle* h, int count, int duration) {
  return RunCommand(h, &CommandSet::beep, count, duration);
}
QV_EXPORT int FP_GetImageAndArea(DeviceHandle* h, int* area) {
  return area ? RunCommand(h, &CommandSet::getImageAndArea, area) : -1;
}
QV_EXPORT int FP_GetImageAndScore(DeviceHandle* h, int* score) {
  return score ? RunCommand(h, &CommandSet::getImageAndScore, score) : -1;
}
QV_EXPORT int FP_GenTz(DeviceHandle* h, int op1, int op2) { return RunCommand(h, &CommandSet::genTz, op1, op2); }
QV_EXPORT int FP_GenAddressTz(DeviceHandle* h, int op1, int op2) {
  return RunCommand(h, &CommandSet::genAddressTz, op1, op2);
}
QV_EXPORT int FP_UpTz(DeviceHandle* h, int op1, int op2, char* tmpl, uint16_t* length) {
  if (!tmpl || !length) return -1;
  return RunCommand(h, &CommandSet::upTz, op1, op2, tmpl, length);
}
QV_EXPORT int FP_DownTz(DeviceHandle* h, int op1, int op2, const char* tmpl, int length) {
  // A data block holds at most 204794 bytes.
  if (length < 0 || length > 204794 || (length > 0 && !tmpl)) return -1;
  return RunCommand(h, &CommandSet::downTz, op1, op2, tmpl, length);
}
QV_EXPORT int FP_Match(DeviceHandle* h, int op1, int op2, int op3, int op4, int* result) {
  return result ? RunCommand(h, &CommandSet::match, op1, op2, op3, op4, result) : -1;
}
QV_EXPORT int FP_MatchScore(DeviceHandle* h, int op1, int op2, int op3, int op4, float* score) {
  if (!score) return -1;
  int s = 0;
  int rc = RunCommand(h, &CommandSet::matchScore, op1, op2, op3, op4, &s);
  *score = rc == 0 ? static_cast<float>(s) : 0.0f;
  return rc;
}
QV_EXPORT int FP_Search(DeviceHandle* h, int op1, int first, int last, uint16_t* result) {
  return result ? RunCommand(h, &CommandSet::search, op1, first, last, result) : -1;
}
QV_EXPORT int FP_GetDevTzCapacity(DeviceHandle* h, uint16_t* capacity) {
  return capacity ? RunCommand(h, &CommandSet::getDevTzCapacity, capacity) : -1;
}
QV_EXPORT int FP_DeleteTz(DeviceHandle* h, int op1, int op2) { return RunCommand(h, &CommandSet::deleteTz, op1, op2); }
QV_EXPORT int FP_ClearTz(DeviceHandle* h) { return RunCommand(h, &CommandSet::clearTz); }
QV_EXPORT int FP_GetAgingtimes(DeviceHandle* h, int* count) {
  return count ? RunCommand(h, &CommandSet::getAgingTimes, count) : -1;
}
QV_EXPORT int FP_ClearAgingtimes(DeviceHandle* h) { return RunCommand(h, &CommandSet::clearAgingTimes); }
QV_EXPORT int FP_OPTICParamsInit(DeviceHandle* h) { return RunCommand(h, &CommandSet::opticParamsInit); }
QV_EXPORT int FP_OPTICGetParams(DeviceHandle* h, OpticParams* params) {
  return params ? RunCommand(h, &CommandSet::opticGetParams, params) : -1;
}
QV_EXPORT int FP_OPTICSetParams(DeviceHandle* h, const OpticParams* params) {
  return params ? RunCommand(h, &CommandSet::opticSetParams, params) : -1;
}
QV_EXPORT int FP_AdjustTarget(DeviceHandle* h, uint16_t* value1, uint16_t* value2) {
  return value1 && value2 ? RunCommand(h, &CommandSet::adjustTarget, value1, value2) : -1;
}
QV_EXPORT int FP_GetBaundRate(DeviceHandle* h, int* baud) {
  if (!baud) return -1;
  int code = -1;
  int rc = RunCommand(h, &CommandSet::getBaudCode, &code);
  *baud = rc == 0 ? BaudOfCode(code) : 0;
  return rc;
}
QV_EXPORT int FP_SetBaundRate(DeviceHandle* h, int baud) {
  const int code = BaudCodeOf(baud);
  if (code < 0) return -1;  // before locking
  return RunCommand(h, &CommandSet::setBaudCode, code);
}
QV_EXPORT int FP_SetUserInfo(DeviceHandle* h, const char* data, int length) {
  if (length < 0 || length >= 505 || (length > 0 && !data)) return -1;
  return RunCommand(h, &CommandSet::setUserInfo, data, length);
}
QV_EXPORT int FP_GetUserInfo(DeviceHandle* h, char* data) {
  return data ? RunCommand(h, &CommandSet::getUserInfo, data) : -1;
}
QV_EXPORT int FP_GetZ32DevVer(DeviceHandle* h, char* text) {
  return text ? RunCommand(h, &CommandSet::getZ32DevVer, text) : -1;
}
QV_EXPORT int FP_GetInUpdata(DeviceHandle* h) { return RunCommand(h, &CommandSet::getInUpdata); }
QV_EXPORT int FP_Z32Reset(DeviceHandle* h) { return RunCommand(h, &CommandSet::z32Reset); }
QV_EXPORT int FP_ChangeUSB(DeviceHandle* h) { return RunCommand(h, &CommandSet::changeUsb); }
QV_EXPORT int FP_GetBootVer(DeviceHandle* h, char* text) {
  return text ? RunCommand(h, &CommandSet::getBootVer, text) : -1;
}
QV_EXPORT int FP_SetMainCPUUpdata(DeviceHandle* h) { return RunCommand(h, &CommandSet::setMainCpuUpdata); }
QV_EXPORT int FP_ReloadEquip(DeviceHandle* h) { return RunCommand(h, &CommandSet::reloadEquip); }
QV_EXPORT int FP_DownVoice(DeviceHandle* h, int voice, const unsigned char* data, int length) {
  if (length < 0 || (length > 0 && !data)) return -1;
  return RunCommand(h, &CommandSet::downVoice, voice, data, length);
}

// ---- images ----

QV_EXPORT int FP_UpImage(DeviceHandle* h, unsigned char* image, int* size, int* width, int* height) {
  return UploadImage(h, UploadKind::Image, image, size, width, height);
}
QV_EXPORT int FP_UpImageWithOp(DeviceHandle* h, unsigned char* image, int* size, int* width, int* height) {
  return UploadImage(h, UploadKind::ImageWithOp, image, size, width, height);
}
QV_EXPORT int FP_UpImageNoInhance(DeviceHandle* h, unsigned char* image, int* size, int* width, int* height) {
  return UploadImage(h, UploadKind::ImageNoEnhance, image, size, width, height);
}
QV_EXPORT int FP_UpOriginImage(DeviceHandle* h, unsigned char* image, int* size, int* width, int* height) {
  return UploadOriginImage(h, image, size, width, height);
}
QV_EXPORT int FP_UpSmallImage(DeviceHandle* h, unsigned char* image, int* size, int* width, int* height) {
  return UploadSmallImage(h, image, size, width, height);
}

// ---- mark and authentication ----

QV_EXPORT int FP_DevAuthentication(DeviceHandle* h) { return DevAuthentication(h); }

QV_EXPORT int VerificationKeyData(int stamp, unsigned char* image) {
  if (!image) return -1;
  if (stamp) {
    StampImageMark(image);
    return 0;
  }
  return CheckImageMark(image);
}

QV_EXPORT int qvSetDisplayFunc(DactyrProgressFunc callback) {
  std::lock_guard<KSRMutex> g(Lib().mutex);
  gProgress = callback;
  return 0;
}

QV_EXPORT int qvSetDisplayFuncNR(DactyrPromptFunc callback) {
  std::lock_guard<KSRMutex> g(Lib().mutex);
  gPrompt = callback;
  return 0;
}

// ---- security chip: not built yet ----

QV_EXPORT int FP_GetZ32DevVerNew(DeviceHandle*, char*) { return -1; }
QV_EXPORT int FP_GenrateRadom(DeviceHandle*, int, unsigned char*) { return -1; }
QV_EXPORT int FP_ImportCertificate(DeviceHandle*, int, const unsigned char*, int) { return -1; }
QV_EXPORT int FP_ExportCertificate(DeviceHandle*, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_DownSymmetry(DeviceHandle*, int, int, int, int, const unsigned char*, int) { return -1; }
QV_EXPORT int FP_UpSymmetry(DeviceHandle*, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_SymmetryEncryption(DeviceHandle*, int, int, const unsigned char*, int, unsigned char*, int*) {
  return -1;
}
QV_EXPORT int FP_SymmetryDecryption(DeviceHandle*, int, int, const unsigned char*, int, unsigned char*, int*) {
  return -1;
}
QV_EXPORT int FP_DeletSymmetry(DeviceHandle*, int) { return -1; }
QV_EXPORT int FP_wqDownSymmetry(DeviceHandle*, int, int, int, int, const unsigned char*, int, const unsigned char*) {
  return -1;
}
QV_EXPORT int FP_CheckKey(DeviceHandle*) { return -1; }
QV_EXPORT int FP_wqDownAlgTypeSymmetry(DeviceHandle*, int, int, int, int, int, const unsigned char*, int,
                                       const unsigned char*) {
  return -1;
}
QV_EXPORT int FP_GenSM2KeyPair(DeviceHandle*, int) { return -1; }
QV_EXPORT int FP_SM2PubKeyEn(DeviceHandle*, int, const unsigned char*, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_SM2PriKeyDe(DeviceHandle*, int, const unsigned char*, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_SM2SignData(DeviceHandle*, int, const unsigned char*, int, const unsigned char*, int, unsigned char*,
                             int*) {
  return -1;
}
QV_EXPORT int FP_SM2VerifySign(DeviceHandle*, int, const unsigned char*, int, const unsigned char*, int,
                               const unsigned char*, int) {
  return -1;
}
QV_EXPORT int FP_SM2OutPubKey(DeviceHandle*, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_SM3HASH(DeviceHandle*, const unsigned char*, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_UpdataZ32(DeviceHandle*, const unsigned char*, int) { return -1; }
QV_EXPORT int FP_Z32UpdataDone(DeviceHandle*) { return -1; }
QV_EXPORT int FP_DownRSAPubKey(DeviceHandle*, const unsigned char*, int) { return -1; }
QV_EXPORT int FP_ExtractPlainFingerNR(DeviceHandle*, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_ExtractEncryptFingerNR(DeviceHandle*, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_GetFingerTemplateNR(DeviceHandle*, int, int, unsigned char*, int*) { return -1; }
QV_EXPORT int FP_RSAEncryptNR(DeviceHandle*, const unsigned char*, int, unsigned char*, int*) { return -1; }
