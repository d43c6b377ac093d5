// The exported functions of libDactyr: thin C entries over the device core.
#include <atomic>
#include <cstring>

#include "dactyr.h"
#include "chip_tunnel.h"
#include "device_exports.h"
#include "gbfp.h"
#include "image_mark.h"
#include "library.h"
#include "qv_export.h"

using namespace dactyr;

namespace {
// The library's objects, "DactyrLib" among them, come into being when it loads.
const bool kLoaded = (Lib(), true);

// Set by the callback setters; the chip layer reads them.
std::atomic<DactyrProgressFunc> gProgress{nullptr};
// Held as an atomic so that Prompt can copy the pointer in one load and both test and call that
// copy. Null means that no callback is installed.
std::atomic<DactyrPromptFunc> gPrompt{nullptr};
}  // namespace

// ---- search and handles ----

QV_EXPORT int FP_GetDevNum(const DeviceSearchDesc* desc, int* count) { return GetDevNum(desc, count); }
// The caller supplies 16 slots of 260 characters, the same shape as kPathSlots by kPathLength in
// the transport layer.
QV_EXPORT int FP_GetDevPath(const DeviceSearchDesc* desc, char paths[16][260], int* count) {
  return GetDevPath(desc, paths, count);
}
QV_EXPORT int FP_OpenHandle(const char* path, DeviceHandle** handle) { return OpenHandle(path, handle); }
QV_EXPORT int FP_CloseHandle(DeviceHandle* handle) { return CloseHandle(handle); }
QV_EXPORT int FP_OpenDevice(DeviceHandle** handle) { return OpenDevice(handle); }
// Both close exports end in the same CloseHandle, so a handle from FP_OpenHandle or FP_OpenDevice
// may be given to either of them.
QV_EXPORT int FP_CloseDevice(DeviceHandle* handle) { return CloseHandle(handle); }

// ---- device commands ----

QV_EXPORT int FP_GetDevVer(DeviceHandle* h, char* text) {
  // The pattern of most command exports: a null output ends in -1 before RunCommand is entered,
  // otherwise the member pointer names the command and the remaining arguments follow it. The text
  // buffer comes without a size, so the caller must provide enough room.
  return text ? RunCommand(h, &CommandSet::getDevVer, text) : -1;
}
QV_EXPORT int FP_GetSn(DeviceHandle* h, char* text) { return text ? RunCommand(h, &CommandSet::getSn, text) : -1; }
QV_EXPORT int FP_SetSn(DeviceHandle* h, const char* data, int length) {
  // Null data is accepted only with length 0: (null, 0) goes on to the command, (null, 5) and any
  // negative length return -1.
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
// The bounds are inclusive: 204794 bytes pass, 204795 return -1 before the command runs. An empty
// template may come with a null pointer.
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
  // The command delivers an int while the export promises a float, so the score passes through
  // this local and is converted afterwards.
  int s = 0;
  int rc = RunCommand(h, &CommandSet::matchScore, op1, op2, op3, op4, &s);
  *score = rc == 0 ? static_cast<float>(s) : 0.0f;
  // A failed match also stores 0.0, so only this code tells a failure from a true score of zero.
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
  // The reader answers with a code, not a rate. It is translated only when the command returned 0;
  // after a failure the caller gets 0 baud, so *baud is written on every path past the null test.
  int code = -1;
  int rc = RunCommand(h, &CommandSet::getBaudCode, &code);
  *baud = rc == 0 ? BaudOfCode(code) : 0;
  return rc;
}
QV_EXPORT int FP_SetBaundRate(DeviceHandle* h, int baud) {
  // The rate is translated before anything is sent, so one without a code ends in -1 and no
  // command reaches the reader.
  const int code = BaudCodeOf(baud);
  if (code < 0) return -1;  // before locking
  return RunCommand(h, &CommandSet::setBaudCode, code);
}
QV_EXPORT int FP_SetUserInfo(DeviceHandle* h, const char* data, int length) {
  // The limit is exclusive: 504 bytes pass and 505 are refused. As with the other data arguments,
  // null goes only with length 0.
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
  // This export and the next two share UploadImage; the UploadKind alone tells them apart.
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

// One entry with two directions: a non-zero stamp writes the mark into the caller's image in place
// and returns 0, while zero leaves the verdict to CheckImageMark. It takes no device handle and no
// lock. The image comes without a length, so its size is the caller's responsibility.
QV_EXPORT int VerificationKeyData(int stamp, unsigned char* image) {
  if (!image) return -1;
  if (stamp) {
    StampImageMark(image);
    return 0;
  }
  return CheckImageMark(image);
}

// The setters only store a pointer of this process: when the lock can be
// had they wait for a running exchange to end with the callback it began
// with; when it cannot, no exchange runs and the pointer is stored all the same.
QV_EXPORT int qvSetDisplayFunc(DactyrProgressFunc callback) {
  KSRHold g(Lib().mutex);
  gProgress = callback;
  return 0;
}

// Counterpart for the text prompts of FP_GetFingerTemplateNR, with null again meaning none.
QV_EXPORT int qvSetDisplayFuncNR(DactyrPromptFunc callback) {
  KSRHold g(Lib().mutex);
  gPrompt = callback;
  return 0;
}

// ---- device-side features (1 is success) ----

QV_EXPORT int GBFP_Begin() { return GbfpBegin(); }
// The first two arguments are accepted and ignored, so values passed there have no effect on the
// extraction.
QV_EXPORT int GBFP_FeatureExtract(int, int, const unsigned char* image, unsigned char* feature) {
  return GbfpFeatureExtract(image, feature);
}
QV_EXPORT int GBFP_FeatureMatch(const unsigned char* feature1, const unsigned char* feature2, float* score) {
  return GbfpFeatureMatch(feature1, feature2, score);
}
QV_EXPORT int GBFP_End() { return GbfpEnd(); }

// ---- security chip, firmware and NR (HID readers only) ----

namespace {

// The callbacks run with the library mutex held; while they run, this
// thread's exports are refused instead of breaking into the exchange.
struct CallbackScope {
  // The destructor clears the flag on every way out of Progress and Prompt. It writes false
  // instead of restoring an earlier value, which is enough only while these scopes do not nest;
  // RunChip keeps to that by refusing calls while the flag is set.
  CallbackScope() { InLibraryCallback() = true; }
  ~CallbackScope() { InLibraryCallback() = false; }
};
// The chip layer is given this wrapper and not the user's pointer, so that no callback runs
// outside a CallbackScope.
void Progress(int total, int index) {
  CallbackScope s;
  // The pointer is loaded once into f. Loading it separately for the test and the call would let a
  // setter put null in between.
  if (DactyrProgressFunc f = gProgress) f(total, index);
}
// Same wrapper for prompt texts, handed to nrTemplate by FP_GetFingerTemplateNR.
void Prompt(const char* text) {
  CallbackScope s;
  if (DactyrPromptFunc f = gPrompt) f(text);
}

// Locks, takes the reader and runs a chip operation: -1 for a null, unknown
// or non-HID handle, or a lock or reader that cannot be had.
template <class F>
int RunChip(DeviceHandle* h, F f) {
  // The callback flag is tested before the mutex is touched, since a callback already runs inside
  // an exchange that holds it.
  if (!h || InLibraryCallback()) return -1;
  Library& lib = Lib();
  // The locals are destroyed in reverse order: the channel goes first, then the reader is
  // released, then the mutex. Keep the declarations in this order, or the reader would outlast the
  // lock that covers it.
  KSRHold g(lib.mutex);
  // The order of these tests matters. The lock must be held before isLive consults the library,
  // and isLive must accept h before its fields are read, because a closed handle may no longer
  // point to an object. The transport test then justifies treating the device as a HID one below.
  if (!g || !lib.isLive(h) || !h->device || h->transport != kTransportHid) return -1;
  ReaderHold r(h);
  if (!r) return -1;
  HidChannel hid(lib.hid, static_cast<DriverHandle*>(h->device));
  // Drained before f sends anything, so that input still queued from an earlier exchange is not
  // taken for the reply to this command.
  hid.drainInput();
  // f runs while both holds and the channel are alive, and its result is returned unchanged.
  // Nothing built on hid may be kept after this return.
  return f(ChipChannel(hid));
}

// Tells whether p and n describe a usable input: (null, 0) is true, (null, 8) and (p, -1) are
// false. The exports call it before casting a length to size_t, where -1 would turn into a huge
// count.
bool Sized(const void* p, int n) { return n >= 0 && (n == 0 || p); }

}  // namespace

QV_EXPORT int FP_GetZ32DevVerNew(DeviceHandle* h, char* text) {
  if (!text) return -1;
  // Capturing by reference is sound here because RunChip calls the lambda before it returns. The
  // export takes no buffer size from its caller, so kVersionText goes along with the pointer.
  return RunChip(h, [&](ChipChannel c) { return c.version(text, kVersionText); });
}
// A count of 65535 is the largest accepted; 65536 returns -1 before the lock is taken. Zero may
// come with a null buffer.
QV_EXPORT int FP_GenrateRadom(DeviceHandle* h, int count, unsigned char* out) {
  // The chip is asked for a 16-bit count: a larger one cannot be answered whole.
  if (count < 0 || count > 0xFFFF || (count > 0 && !out)) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.random(count, out); });
}
QV_EXPORT int FP_ImportCertificate(DeviceHandle* h, int id, const unsigned char* cert, int length) {
  if (!Sized(cert, length)) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.importCertificate(id, cert, static_cast<size_t>(length)); });
}
QV_EXPORT int FP_ExportCertificate(DeviceHandle* h, int id, unsigned char* out, int* length) {
  if (!out || !length) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.exportCertificate(id, out, length); });
}
QV_EXPORT int FP_DownSymmetry(DeviceHandle* h, int index, int mode, int keyByte, int checkMode,
                              const unsigned char* key, int length) {
  if (!Sized(key, length)) return -1;
  return RunChip(h, [&](ChipChannel c) {
    return c.downKey(index, mode, keyByte, checkMode, key, static_cast<size_t>(length));
  });
}
QV_EXPORT int FP_UpSymmetry(DeviceHandle* h, int index, unsigned char* out, int* length) {
  if (!out || !length) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.upKey(index, out, length); });
}
// Here mode comes before index, whereas FP_DownSymmetry takes index first. Both are ints, so the
// compiler will not notice a swap.
QV_EXPORT int FP_SymmetryEncryption(DeviceHandle* h, int mode, int index, const unsigned char* in, int length,
                                    unsigned char* out, int* outLength) {
  if (!Sized(in, length) || !out || !outLength) return -1;
  return RunChip(h, [&](ChipChannel c) {
    return c.cipher(kChipEncrypt, mode, index, in, static_cast<size_t>(length), out, outLength);
  });
}
QV_EXPORT int FP_SymmetryDecryption(DeviceHandle* h, int mode, int index, const unsigned char* in, int length,
                                    unsigned char* out, int* outLength) {
  if (!Sized(in, length) || !out || !outLength) return -1;
  return RunChip(h, [&](ChipChannel c) {
    // Same cipher call as for encryption; only the leading constant sets the direction.
    return c.cipher(kChipDecrypt, mode, index, in, static_cast<size_t>(length), out, outLength);
  });
}
QV_EXPORT int FP_DeletSymmetry(DeviceHandle* h, int index) {
  return RunChip(h, [&](ChipChannel c) { return c.deleteKey(index); });
}
QV_EXPORT int FP_wqDownSymmetry(DeviceHandle* h, int b1, int b2, int r, const unsigned char* data, int length,
                                unsigned char* out, int* outLength) {
  if (!Sized(data, length) || !out || !outLength) return -1;
  // Each value is cut to its low eight bits, so 0x1FF is sent on as 0xFF. The vector is built
  // outside the lambda and outlives the call that refers to it.
  const std::vector<uint8_t> head = {static_cast<uint8_t>(b1), static_cast<uint8_t>(b2)};
  return RunChip(h, [&](ChipChannel c) {
    return c.downData(head, r, data, static_cast<size_t>(length), out, outLength);
  });
}
QV_EXPORT int FP_CheckKey(DeviceHandle* h) {
  return RunChip(h, [](ChipChannel c) { return c.checkKey(); });
}
QV_EXPORT int FP_wqDownAlgTypeSymmetry(DeviceHandle* h, int b1, int b2, int b3, int r, const unsigned char* data,
                                       int length, unsigned char* out, int* outLength) {
  if (!Sized(data, length) || !out || !outLength) return -1;
  // A third head byte is the only difference from FP_wqDownSymmetry; both go through downData.
  const std::vector<uint8_t> head = {static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), static_cast<uint8_t>(b3)};
  return RunChip(h, [&](ChipChannel c) {
    return c.downData(head, r, data, static_cast<size_t>(length), out, outLength);
  });
}
QV_EXPORT int FP_GenSM2KeyPair(DeviceHandle* h, int index) {
  return RunChip(h, [&](ChipChannel c) { return c.genSm2(index); });
}
QV_EXPORT int FP_SM2PubKeyEn(DeviceHandle* h, int index, const unsigned char* in, int length, unsigned char* out,
                             int* outLength) {
  if (!Sized(in, length) || !out || !outLength) return -1;
  return RunChip(h, [&](ChipChannel c) {
    // The sm2 call takes two parallel lists, pointers and lengths, matched by position. Encryption
    // has one input, so each list has one entry.
    return c.sm2(kChipSm2Encrypt, index, {in}, {static_cast<size_t>(length)}, out, outLength);
  });
}
QV_EXPORT int FP_SM2PriKeyDe(DeviceHandle* h, int index, const unsigned char* in, int length, unsigned char* out,
                             int* outLength) {
  if (!Sized(in, length) || !out || !outLength) return -1;
  return RunChip(h, [&](ChipChannel c) {
    return c.sm2(kChipSm2Decrypt, index, {in}, {static_cast<size_t>(length)}, out, outLength);
  });
}
QV_EXPORT int FP_SM2SignData(DeviceHandle* h, int index, const unsigned char* first, int firstLength,
                             const unsigned char* second, int secondLength, unsigned char* sig, int* sigLength) {
  if (!Sized(first, firstLength) || !Sized(second, secondLength) || !sig || !sigLength) return -1;
  return RunChip(h, [&](ChipChannel c) {
    // Signing passes two inputs in a fixed order, first then second; their lengths must be listed
    // in the same order.
    return c.sm2(kChipSm2Sign, index, {first, second},
                 {static_cast<size_t>(firstLength), static_cast<size_t>(secondLength)}, sig, sigLength);
  });
}
QV_EXPORT int FP_SM2VerifySign(DeviceHandle* h, int index, const unsigned char* first, int firstLength,
                               const unsigned char* second, int secondLength, const unsigned char* third,
                               int thirdLength) {
  if (!Sized(first, firstLength) || !Sized(second, secondLength) || !Sized(third, thirdLength)) return -1;
  return RunChip(h, [&](ChipChannel c) {
    // Verification passes three inputs and null for both outputs, so the verdict reaches the
    // caller only through the return code.
    return c.sm2(kChipSm2Verify, index, {first, second, third},
                 {static_cast<size_t>(firstLength), static_cast<size_t>(secondLength),
                  static_cast<size_t>(thirdLength)},
                 nullptr, nullptr);
  });
}
QV_EXPORT int FP_SM2OutPubKey(DeviceHandle* h, int index, unsigned char* out, int* length) {
  if (!out || !length) return -1;
  // Both input lists are empty, as nothing but the index goes in.
  return RunChip(h, [&](ChipChannel c) { return c.sm2(kChipSm2PublicKey, index, {}, {}, out, length); });
}
QV_EXPORT int FP_SM3HASH(DeviceHandle* h, const unsigned char* in, int length, unsigned char* out, int* outLength) {
  if (!Sized(in, length) || !out || !outLength) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.sm3(in, static_cast<size_t>(length), out, outLength); });
}
QV_EXPORT int FP_UpdataZ32(DeviceHandle* h, const unsigned char* image, int length) {
  if (!Sized(image, length)) return -1;
  return RunChip(h, [&](ChipChannel c) {
    // Whether a callback exists is decided here, under the lock. Progress loads the pointer again
    // at each call, so it still copes if the callback has been removed meanwhile.
    return c.updateFirmware(image, static_cast<size_t>(length), gProgress ? Progress : nullptr);
  });
}
// This is a separate exchange with its own lock. The mutex is free between FP_UpdataZ32 and this
// call, so another thread's command can come in between.
QV_EXPORT int FP_Z32UpdataDone(DeviceHandle* h) {
  return RunChip(h, [](ChipChannel c) { return c.firmwareDone(); });
}
QV_EXPORT int FP_DownRSAPubKey(DeviceHandle* h, const unsigned char* key, int length) {
  if (!Sized(key, length)) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.downloadRsaKey(key, static_cast<size_t>(length)); });
}
QV_EXPORT int FP_ExtractPlainFingerNR(DeviceHandle* h, unsigned char* out, int* length) {
  if (!out || !length) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.nrExtract(kHidNrPlain, out, length); });
}
QV_EXPORT int FP_ExtractEncryptFingerNR(DeviceHandle* h, unsigned char* out, int* length) {
  if (!out || !length) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.nrExtract(kHidNrEncrypted, out, length); });
}
QV_EXPORT int FP_GetFingerTemplateNR(DeviceHandle* h, int timeOut, int v, unsigned char* out, int* length) {
  if (!out || !length) return -1;
  // As with the firmware update, the wrapper is passed only when a callback is installed;
  // otherwise nrTemplate receives null.
  return RunChip(h, [&](ChipChannel c) { return c.nrTemplate(timeOut, v, out, length, gPrompt ? Prompt : nullptr); });
}
QV_EXPORT int FP_RSAEncryptNR(DeviceHandle* h, const unsigned char* in, int length, unsigned char* out,
                              int* outLength) {
  if (!Sized(in, length) || !out || !outLength) return -1;
  return RunChip(h, [&](ChipChannel c) { return c.nrEncrypt(in, static_cast<size_t>(length), out, outLength); });
}
