/*
 * Fills one table of function pointers per reader transport, so that the exports can run an
 * operation without knowing how the reader is attached. Captureless lambdas convert each common
 * signature to the call of a HID or storage channel, adapting lengths, text, image sizes and
 * result codes where the two differ. A channel is built for the call from the library's driver and
 * the handle's device, so the tables hold no state. CommandsFor maps a transport number to its
 * table.
 */
#include "command_sets.h"

#include <algorithm>
#include <cstring>

#include "hid_protocol.h"
#include "library.h"
#include "storage_protocol.h"

namespace dactyr {

namespace {

// The handle is dereferenced unchecked, so h must be non-null before any table entry is called.
HidChannel Hid(DeviceHandle* h) { return {Lib().hid, static_cast<DriverHandle*>(h->device)}; }
StorageChannel Storage(DeviceHandle* h) { return {Lib().storage, static_cast<DriverHandle*>(h->device)}; }

const uint8_t* Bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// raw is written only after a successful upload. A failed attempt leaves it as it was, which lets
// upImage try a second command with the same arguments.
int HidImage(DeviceHandle* h, uint8_t cmd, uint8_t* image, size_t capacity, RawImage* raw) {
  ImageInfo info;
  int rc = Hid(h).uploadImage(cmd, image, capacity, &info);
  if (rc != 0) return rc;
  raw->width = info.width;
  raw->height = info.height;
  raw->size = info.size;
  // Three sensor characters and a closing zero, the layout the image post-processing compares
  // against names such as "OPT".
  raw->tag = {static_cast<char>(info.sensor[0]), static_cast<char>(info.sensor[1]),
              static_cast<char>(info.sensor[2]), 0};
  return 0;
}

// The storage upload hands back a tag but no dimensions, so a success is given the fixed frame:
// 256 x 360 = 92160 bytes. A failing rc passes through with raw untouched.
int StorageImage(int rc, const std::array<char, 4>& tag, RawImage* raw) {
  if (rc != 0) return rc;
  *raw = {256, 360, 92160, tag};
  return 0;
}

// Text of a fixed-size block, terminated within the caller's 100 bytes.
void BlockText(char* text, const uint8_t* block, size_t n) {
  // Writes n + 1 bytes: a 32-byte block puts its terminator at text[32], so n must stay below the
  // size of the caller's buffer.
  std::memcpy(text, block, n);
  text[n] = 0;
}

}  // namespace

// Designated initializers must keep the order of the fields in CommandSet, and a field left out
// becomes null. A new operation therefore goes in the same position in the struct and in each
// table that names it.
const CommandSet kHidCommands = {
    .drainInput = [](DeviceHandle* h) { Hid(h).drainInput(); },
    .getDevVer = [](DeviceHandle* h, char* t) { return Hid(h).readVersion(t, kVersionText); },
    .getSn = [](DeviceHandle* h, char* t) { return Hid(h).readSerialNumber(t, kSerialNumberText); },
    .setSn = [](DeviceHandle* h, const char* d, int n) {
      return Hid(h).writeSerialNumber(Bytes(d), static_cast<size_t>(n));
    },
    .upekCheck = [](DeviceHandle* h) {
      // The version read only proves that the reader answers; its text is dropped. If it fails,
      // its code is returned and the sensor check is not run.
      char scratch[kVersionText];
      int rc = Hid(h).readVersion(scratch, sizeof scratch);
      return rc != 0 ? rc : Hid(h).sensorCheck();
    },
    .upekCheckFlag = [](DeviceHandle* h, int* f) { return Hid(h).readCheckFlag(f); },
    .detectFinger = [](DeviceHandle* h) {
      // r starts at 1, so the finger counts as present only if the reader's answer sets it to 0.
      // Any other value becomes -17, while transport errors keep their own code.
      uint8_t r = 1;
      int rc = Hid(h).detectFinger(&r);
      return rc != 0 ? rc : r == 0 ? 0 : -17;
    },
    .setMatchLevel = [](DeviceHandle* h, int l) { return Hid(h).setMatchLevel(l); },
    .lampOnOff = [](DeviceHandle* h, int l, int on) { return Hid(h).lamp(l, on); },
    .playVoice = [](DeviceHandle* h, int v) { return Hid(h).playVoice(v); },
    .playVoiceFP = [](DeviceHandle* h, int a, int b) { return Hid(h).playVoiceByNumber(a, b); },
    .beep = [](DeviceHandle* h, int c, int d) { return Hid(h).beep(c, d); },
    .getImageAndArea = [](DeviceHandle* h, int* a) { return Hid(h).readImageArea(a); },
    .getImageAndScore = nullptr,
    .genTz = [](DeviceHandle* h, int a, int b) { return Hid(h).generateTemplate(a, b); },
    .genAddressTz = [](DeviceHandle* h, int a, int b) { return Hid(h).generateTemplateAt(a, b); },
    .upTz = [](DeviceHandle* h, int a, int b, char* t, uint16_t* len) {
      // *len is both input and output. On entry it is the capacity of t, with 0 standing for 512
      // bytes; on return it is the template's length, or 0 after a failure.
      size_t n = *len ? *len : kTemplateSize;
      int rc = Hid(h).uploadTemplate(a, b, reinterpret_cast<uint8_t*>(t), &n);
      *len = rc == 0 ? static_cast<uint16_t>(n) : 0;
      return rc;
    },
    .downTz = [](DeviceHandle* h, int a, int b, const char* t, int n) {
      return Hid(h).downloadTemplate(a, b, Bytes(t), static_cast<size_t>(n));
    },
    .match = [](DeviceHandle* h, int a, int b, int c, int d, int* r) { return Hid(h).match(a, b, c, d, r); },
    .matchScore = [](DeviceHandle* h, int a, int b, int c, int d, int* s) { return Hid(h).matchScore(a, b, c, d, s); },
    .search = [](DeviceHandle* h, int a, int f, int l, uint16_t* r) { return Hid(h).search(a, f, l, r); },
    .getDevTzCapacity = [](DeviceHandle* h, uint16_t* c) { return Hid(h).templateCapacity(c); },
    .deleteTz = [](DeviceHandle* h, int a, int b) { return Hid(h).deleteTemplates(a, b); },
    .clearTz = [](DeviceHandle* h) { return Hid(h).clearTemplates(); },
    .getAgingTimes = nullptr,
    .clearAgingTimes = nullptr,
    .opticParamsInit = [](DeviceHandle* h) { return Hid(h).resetOptic(); },
    .opticGetParams = [](DeviceHandle* h, OpticParams* p) { return Hid(h).getOptic(p) == 0 ? 0 : -1; },
    .opticSetParams = [](DeviceHandle* h, const OpticParams* p) { return Hid(h).setOptic(*p) == 0 ? 0 : -1; },
    .adjustTarget = [](DeviceHandle* h, uint16_t* a, uint16_t* b) { return Hid(h).adjustTarget(a, b) == 0 ? 0 : -1; },
    .getBaudCode = [](DeviceHandle* h, int* c) { return Hid(h).readBaudCode(c); },
    .setBaudCode = [](DeviceHandle* h, int c) { return Hid(h).setBaudCode(c); },
    .setUserInfo = [](DeviceHandle* h, const char* d, int n) {
      return Hid(h).writeUserInfo(Bytes(d), static_cast<size_t>(n));
    },
    .getUserInfo = [](DeviceHandle* h, char* d) {
      // The capacity passed is fixed at 1024 bytes, so the caller's buffer must be that large. No
      // length is requested, so the caller learns only the result code.
      return Hid(h).readUserInfo(reinterpret_cast<uint8_t*>(d), kUserInfoSize, nullptr);
    },
    .getZ32DevVer = [](DeviceHandle* h, char* t) { return Hid(h).readChipVersion(t, kVersionText); },
    .getInUpdata = [](DeviceHandle* h) { return Hid(h).askUpdateMode(); },
    .z32Reset = [](DeviceHandle* h) { return Hid(h).resetChip(); },
    .changeUsb = [](DeviceHandle* h) { return Hid(h).switchUsbMode(); },
    .getBootVer = [](DeviceHandle* h, char* t) { return Hid(h).readBootVersion(t, kVersionText); },
    .setMainCpuUpdata = [](DeviceHandle* h) { return Hid(h).mainCpuToUpdate(); },
    .reloadEquip = [](DeviceHandle* h) { return Hid(h).reload(); },
    .downVoice = [](DeviceHandle* h, int v, const uint8_t* d, int n) {
      return Hid(h).downloadVoice(v, d, static_cast<size_t>(n));
    },
    .upImage = [](DeviceHandle* h, uint8_t* img, RawImage* raw) {
      // Only -18 from command 0x0F leads to the second attempt with 0x40. Success and every other
      // error return at once, so a real failure is not hidden by a retry.
      int rc = HidImage(h, 0x0F, img, kMaxFingerImage, raw);
      return rc == -18 ? HidImage(h, 0x40, img, kMaxFingerImage, raw) : rc;
    },
    .upImageWithOp = [](DeviceHandle* h, uint8_t* img, RawImage* raw) {
      return HidImage(h, 0x45, img, kMaxFingerImage, raw);
    },
    .upOriginImage = [](DeviceHandle* h, uint8_t* img, RawImage* raw) {
      // The capacity here is kMaxRawImage, not the finger image limit, so this entry needs the
      // larger buffer named in the header.
      return HidImage(h, 0xED, img, kMaxRawImage, raw);
    },
    .upSmallImage = nullptr,
    .authenticate = [](DeviceHandle* h, const uint8_t c[16], uint8_t a[24]) {
      // A successful exchange still counts as failed unless exactly 24 bytes came back: 23 gives
      // -1. Starting n at 0 makes an unset length fail too.
      size_t n = 0;
      int rc = Hid(h).authChallenge(c, a, 24, &n);
      return rc != 0 ? rc : n == 24 ? 0 : -1;
    },
};

// Storage commands take fewer operands than the common signatures. match and matchScore forward
// only their second and fourth, and search drops its first, so the other values have no effect on
// this transport.
const CommandSet kStorageCommands = {
    .drainInput = nullptr,
    .getDevVer = [](DeviceHandle* h, char* t) {
      // The version arrives as a block of 32 bytes, so it is read into b first and terminated
      // while copying. On failure t is not written.
      uint8_t b[32];
      int rc = Storage(h).getVersion(b);
      if (rc == 0) BlockText(t, b, sizeof b);
      return rc;
    },
    .getSn = [](DeviceHandle* h, char* t) {
      return Storage(h).getSerialNumber(reinterpret_cast<uint8_t*>(t));
    },
    .setSn = [](DeviceHandle* h, const char* d, int n) {
      return Storage(h).setSerialNumber(Bytes(d), static_cast<size_t>(n));
    },
    .upekCheck = [](DeviceHandle* h) {
      // Same order as on HID: the sensor check runs only once the reader has answered. This block
      // is never read as text, so it needs no terminator.
      uint8_t scratch[32];
      int rc = Storage(h).getVersion(scratch);
      return rc != 0 ? rc : Storage(h).sensorCheck();
    },
    .upekCheckFlag = [](DeviceHandle* h, int* f) { return Storage(h).checkFlag(f); },
    .detectFinger = [](DeviceHandle* h) {
      // A successful call returns the value itself, with no mapping to -17 as in the HID table.
      int v = 0;
      int rc = Storage(h).detectFinger(&v);
      return rc != 0 ? rc : v;
    },
    .setMatchLevel = [](DeviceHandle* h, int l) { return Storage(h).setMatchLevel(l); },
    .lampOnOff = [](DeviceHandle* h, int l, int on) { return Storage(h).lamp(l, on); },
    .playVoice = [](DeviceHandle* h, int v) { return Storage(h).playVoice(v); },
    .playVoiceFP = nullptr,
    .beep = [](DeviceHandle* h, int c, int d) { return Storage(h).beep(c, d); },
    .getImageAndArea = [](DeviceHandle* h, int* a) { return Storage(h).imageArea(a); },
    .getImageAndScore = [](DeviceHandle* h, int* s) { return Storage(h).imageScore(s); },
    .genTz = [](DeviceHandle* h, int a, int b) { return Storage(h).generateTemplate(a, b); },
    .genAddressTz = [](DeviceHandle* h, int a, int b) { return Storage(h).generateTemplateAt(a, b); },
    .upTz = [](DeviceHandle* h, int a, int b, char* t, uint16_t* len) {
      // len goes straight to the channel. The HID rule that 0 means 512 bytes is not applied here.
      return Storage(h).uploadTemplate(a, b, reinterpret_cast<uint8_t*>(t), len);
    },
    .downTz = [](DeviceHandle* h, int a, int b, const char* t, int n) {
      return Storage(h).downloadTemplate(a, b, Bytes(t), static_cast<size_t>(n));
    },
    .match = [](DeviceHandle* h, int, int b, int, int d, int* r) { return Storage(h).match(b, d, r); },
    .matchScore = [](DeviceHandle* h, int, int b, int, int d, int* s) { return Storage(h).matchScore(b, d, s); },
    .search = [](DeviceHandle* h, int, int f, int l, uint16_t* r) { return Storage(h).search(f, l, r); },
    .getDevTzCapacity = [](DeviceHandle* h, uint16_t* c) { return Storage(h).templateCapacity(c); },
    .deleteTz = [](DeviceHandle* h, int a, int b) { return Storage(h).deleteTemplates(a, b); },
    .clearTz = nullptr,
    .getAgingTimes = nullptr,
    .clearAgingTimes = nullptr,
    .opticParamsInit = nullptr,
    .opticGetParams = nullptr,
    .opticSetParams = nullptr,
    .adjustTarget = nullptr,
    .getBaudCode = nullptr,
    .setBaudCode = nullptr,
    .setUserInfo = nullptr,
    .getUserInfo = nullptr,
    .getZ32DevVer = nullptr,
    .getInUpdata = nullptr,
    .z32Reset = nullptr,
    .changeUsb = nullptr,
    .getBootVer = nullptr,
    .setMainCpuUpdata = nullptr,
    .reloadEquip = nullptr,
    .downVoice = nullptr,
    .upImage = [](DeviceHandle* h, uint8_t* img, RawImage* raw) {
      // StorageImage takes tag by reference and reads it only in its body, after the upload has
      // filled it. Passing it by value could copy the empty tag first, since argument evaluation
      // order is not fixed.
      std::array<char, 4> tag{};
      return StorageImage(Storage(h).uploadImage(img, &tag), tag, raw);
    },
    .upImageWithOp = [](DeviceHandle* h, uint8_t* img, RawImage* raw) {
      std::array<char, 4> tag{};
      return StorageImage(Storage(h).uploadImageWithOp(img, &tag), tag, raw);
    },
    .upOriginImage = nullptr,
    .upSmallImage = [](DeviceHandle* h, uint8_t* img, RawImage* raw) {
      // Small frames have their own fixed size, 152 x 200 = 30400 bytes, so StorageImage with its
      // 256 x 360 does not fit. The caller expands the pixels afterwards.
      std::array<char, 4> tag{};
      int rc = Storage(h).uploadSmallImage(img, &tag);
      if (rc == 0) *raw = {152, 200, 30400, tag};
      return rc;
    },
    .authenticate = [](DeviceHandle* h, const uint8_t c[16], uint8_t a[24]) { return Storage(h).authenticate(c, a); },
};

// Serial readers get their command layer of their own; until then every
// operation answers -1.
const CommandSet kSerialCommands = {};

// Both serial transports share the empty table, which gives a valid pointer with null entries. An
// unknown transport gives a null pointer instead, so callers must tell the two cases apart.
const CommandSet* CommandsFor(int transport) {
  switch (transport) {
    case kTransportHid: return &kHidCommands;
    case kTransportStorage: return &kStorageCommands;
    case kTransportVirtualSerial:
    case kTransportSerial: return &kSerialCommands;
    default: return nullptr;
  }
}

}  // namespace dactyr
