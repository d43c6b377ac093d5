// The key's fingerprint sensor, its settings and the templates it stores.
// Numbers in these commands are little-endian, unlike the key's other
// command sets.
#include "sensor.h"

#include <algorithm>

#include "imageproc.h"
#include "qv_export.h"

using namespace tessik;

namespace tessik {

namespace {

// Low byte first: 0x1234 is appended as 34 12.
void PutU16Le(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void PutU32Le(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 0; s < 32; s += 8) v.push_back(static_cast<uint8_t>(x >> s));
}
uint16_t GetU16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr char kOpticalTag[] = "OPT";
// The block count travels in one byte.
constexpr size_t kMaxBlocks = 255;

}  // namespace

// The handle is resolved in steps: the record first, then the device handle it names, then the
// device. The shared pointers left in *u keep both objects alive while the caller runs its
// command.
Rc UseFingerApp(const void* hApplication, FingerApp* u) {
  u->app = Check<AppRecord>(hApplication, HandleType::Application);
  if (!u->app) return kRcNoMemory;
  if (DeviceRemoved(u->app->device)) return SAR_DEVICE_REMOVED;
  u->dev = Device(u->app->device);
  return SAR_OK;
}

Rc ReadImageSize(KeyChannel& ch, KeyDevice* dev, int* width, int* height) {
  std::vector<uint8_t> answer;
  Rc rc = RunCommand(ch, dev, Command(sensor_ins::kImageSize, nullptr, 0), &answer);
  if (rc != SAR_OK) return rc;
  // Both numbers are signed 16-bit values, so FF FF reads as -1, a size that ReadImage refuses.
  // The outputs stay untouched when the command fails or the answer is short.
  if (answer.size() < 4) return SAR_FAIL;
  *width = static_cast<int16_t>(GetU16Le(&answer[0]));
  *height = static_cast<int16_t>(GetU16Le(&answer[2]));
  return SAR_OK;
}

Rc ReadImage(KeyChannel& ch, KeyDevice* dev, int width, int height, KeyImage* out) {
  // Only the low 16 bits of each size count: 65792 (0x10100) becomes 256. UploadImage narrows its
  // sizes the same way, and the two must agree or its buffers would not fit the image read here.
  const int w = static_cast<int16_t>(width), h = static_cast<int16_t>(height);
  // A size that is not positive has no image to read.
  if (w <= 0 || h <= 0) return SAR_INVALIDPARAMERR;
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t total = pixels + kSensorTagLength;
  // Rounded up over the image and its tag. A 256 x 360 image has 92160 pixels, with the tag 92163
  // bytes, which takes two blocks: 61440 and the remaining 30723.
  const size_t blocks = (total + kImageBlockLength - 1) / kImageBlockLength;
  if (blocks > kMaxBlocks) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> received;
  received.reserve(total);
  // The key keeps one captured image: another caller's capture between the
  // blocks would leave an image made of two.
  KeyHold hold(dev);
  // The hold lasts until the function returns and so spans every block read below.
  if (hold.rc() != SAR_OK) return hold.rc();
  for (size_t i = 0; i < blocks; ++i) {
    // The first byte is the number of blocks, sent as 0 when a single block is enough; the second
    // is the block's index, counted from 0.
    std::vector<uint8_t> data{static_cast<uint8_t>(blocks == 1 ? 0 : blocks), static_cast<uint8_t>(i)};
    PutU16Le(data, static_cast<uint16_t>(kImageBlockLength));
    std::vector<uint8_t> answer;
    // Each request names the full block length, the last one too, although fewer bytes may be
    // left. The answer's own size decides how much is appended.
    Rc rc = RunCommand(ch, dev, Command(sensor_ins::kImageBlock, &data, static_cast<int>(kImageBlockLength)), &answer);
    if (rc != SAR_OK) return rc;
    // Checked before appending, so the buffer never grows past the image and its tag. Shorter
    // answers are accepted and leave the total below the expected size.
    if (received.size() + answer.size() > total) return kRcNoMemory;
    received.insert(received.end(), answer.begin(), answer.end());
  }
  // Only a complete delivery has its last three bytes taken as the tag. They must be copied out
  // here, since the resize below cuts them off.
  out->tagged = received.size() == total;
  if (out->tagged) std::copy_n(received.end() - kSensorTagLength, kSensorTagLength, out->tag);
  // Without the tag the received bytes are the image, but never more than
  // the image's size.
  received.resize(std::min(received.size(), pixels));
  out->pixels = std::move(received);
  return SAR_OK;
}

bool EnhanceKeyImage(uint8_t* image, int width, int height, const KeyImage& read) {
  if (width != dactyr::kImageW || height != dactyr::kImageH || !read.tagged) return false;
  // Exactly three characters are compared, so the terminating zero of kOpticalTag plays no part.
  if (!std::equal(read.tag, read.tag + kSensorTagLength, kOpticalTag)) return false;
  // Works in place on the caller's buffer, which needs spare rows below the image; UploadImage
  // allocates 100 of them.
  dactyr::EnhanceOpticalImage(image);
  return true;
}

Rc ReadTemplateInfo(KeyChannel& ch, KeyDevice* dev, uint16_t applicationId, uint8_t info[kTemplateInfoLength]) {
  std::vector<uint8_t> data, answer;
  PutU16Le(data, applicationId);
  Rc rc = RunCommand(ch, dev, Command(sensor_ins::kTemplateInfo, &data, 0), &answer);
  if (rc != SAR_OK) return rc;
  // A longer answer is accepted and its first 12 bytes are used. On a short answer or a failed
  // command, info keeps its old content.
  if (answer.size() < kTemplateInfoLength) return SAR_FAIL;
  std::copy_n(answer.begin(), kTemplateInfoLength, info);
  return SAR_OK;
}

Rc LoadTemplate(KeyChannel& ch, KeyDevice* dev, uint8_t a, uint8_t b, const uint8_t* tpl, uint32_t n,
                uint16_t applicationId) {
  // The size is bounded before the template is copied into the command.
  if (n > kMaxCommand) return SAR_INDATALENERR;
  // The command holds a, b, the 32-bit length, the template and the application number. A template
  // of 512 bytes makes 2 + 4 + 512 + 2 = 520 bytes.
  std::vector<uint8_t> data{a, b};
  PutU32Le(data, n);
  PutBytes(data, tpl, n);
  PutU16Le(data, applicationId);
  Rc rc = RunCommand(ch, dev, Command(sensor_ins::kLoadTemplate, &data, 0), nullptr);
  // The command data contains the whole template, so it is wiped whether or not the key accepted
  // it.
  Wipe(data);
  return rc;
}

Rc VerifyLoadedTemplate(KeyChannel& ch, KeyDevice* dev, uint8_t a, uint16_t applicationId) {
  // Three bytes are sent and no template crosses the channel. The return code is the whole
  // outcome.
  std::vector<uint8_t> data{a};
  PutU16Le(data, applicationId);
  return RunCommand(ch, dev, Command(sensor_ins::kVerifyTemplate, &data, 0), nullptr);
}

}  // namespace tessik

namespace {

Rc UseDevice(DEVHANDLE hDev, std::shared_ptr<KeyDevice>* dev) {
  if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
  *dev = Device(hDev);
  return SAR_OK;
}

// A command on a device handle; its answer data in *answer.
template <class F>
Rc OnDevice(DEVHANDLE hDev, uint8_t ins, const std::vector<uint8_t>* data, int le, std::vector<uint8_t>* answer,
            F&& use) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    KeyChannel ch;
    Rc rc = RunCommand(ch, dev.get(), Command(ins, data, le), answer);
    // The reader runs only after a successful command, so the lambdas passed in may assume that
    // *answer is the key's reply, but must still check its length.
    return rc == SAR_OK ? use() : rc;
  });
}

// An empty data field, as opposed to the null pointer that stands for no data field at all;
// GetValues picks between the two.
const std::vector<uint8_t> kNoData;

// A setting of one 16-bit value.
Rc SetValue(DEVHANDLE hDev, uint8_t ins, INT32 value) {
  std::vector<uint8_t> data;
  // Only the low 16 bits travel: 65537 is sent as 1, and -1 as FF FF.
  PutU16Le(data, static_cast<uint16_t>(value));
  return OnDevice(hDev, ins, &data, 0, nullptr, [] { return SAR_OK; });
}

// Reads 16-bit values from the answer at the given offsets, little- or
// big-endian.
Rc GetValues(DEVHANDLE hDev, uint8_t ins, int le, UINT16* first, UINT16* second, bool bigEndian = false) {
  std::vector<uint8_t> answer;
  // Here le is just a switch: a negative value sends the command without a data field. The
  // expected length handed on is 0 in both cases.
  return OnDevice(hDev, ins, le < 0 ? nullptr : &kNoData, 0, &answer, [&]() -> Rc {
    // A command with one value needs two bytes. When second is given, four must be present before
    // either output is written.
    const size_t need = second ? 4 : 2;
    if (answer.size() < need) return SAR_FAIL;
    // The bytes 01 02 give 258 read big-endian and 513 read little-endian.
    auto get = [&](size_t at) { return bigEndian ? GetU16(&answer[at]) : GetU16Le(&answer[at]); };
    if (first) *first = get(0);
    if (second) *second = get(2);
    return SAR_OK;
  });
}

// The device-information answers: copied whole into the caller's area of
// 1024 bytes; a longer answer is refused.
Rc GetInfo(DEVHANDLE hDev, uint8_t ins, BYTE* info) {
  std::vector<uint8_t> answer;
  return OnDevice(hDev, ins, &kNoData, 0, &answer, [&]() -> Rc {
    // The caller passes no buffer size, so this limit is all that bounds the copy.
    if (answer.size() > kDevInfoArea) return kRcNoMemory;
    // A null info still runs the command and reports its result. A short answer leaves the rest of
    // the caller's area as it was, and its length is not reported.
    if (info && !answer.empty()) std::copy(answer.begin(), answer.end(), info);
    return SAR_OK;
  });
}

// The image read behind both exports; the enhanced one on request.
Rc UploadImage(DEVHANDLE hDev, INT32 width, INT32 height, BYTE* image, INT32* length, bool enhance) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    if (!image || !length) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    KeyImage read;
    if (Rc rc = ReadImage(ch, dev.get(), width, height, &read); rc != SAR_OK) return rc;
    // Narrowed as in ReadImage, which has already refused sizes that are not positive, so the
    // products below are positive too.
    const int w = static_cast<int16_t>(width), h = static_cast<int16_t>(height);
    // The working copy has room below the image, as the chain expects.
    std::vector<uint8_t> copy(static_cast<size_t>(w) * static_cast<size_t>(h + 100), 0);
    // If the key delivered fewer pixels than the size calls for, the rest of the copy stays zero.
    // For 256 x 360 the copy has 256 x 460 = 117760 bytes.
    std::copy(read.pixels.begin(), read.pixels.end(), copy.begin());
    // The return value is ignored on purpose of the flow: an image that does not qualify is handed
    // out as it was read.
    if (enhance) EnhanceKeyImage(copy.data(), w, h, read);
    std::fill_n(image, read.pixels.size(), 0xFF);
    // Width times height bytes are written even after a short read, so the caller's buffer must
    // hold the full image. *length, by contrast, counts only the pixels received from the key.
    std::copy_n(copy.begin(), static_cast<size_t>(w) * static_cast<size_t>(h), image);
    *length = static_cast<INT32>(read.pixels.size());
    // The caller has its copy by now; the working copy and the pixels read both hold the
    // fingerprint image, so both are wiped.
    Wipe(copy);
    Wipe(read.pixels);
    return SAR_OK;
  });
}

// A template command on an application handle.
Rc OnApp(HAPPLICATION hApplication, uint8_t ins, std::vector<uint8_t> head, bool withApp, std::vector<uint8_t>* answer) {
  return Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    // The number is known only once the handle is resolved, so it is appended here, to this
    // function's own copy of head.
    if (withApp) PutU16Le(head, u.app->applicationId);
    KeyChannel ch;
    return RunCommand(ch, u.dev.get(), Command(ins, &head, 0), answer);
  });
}

}  // namespace

QV_EXPORT ULONG SKF_ReadImg(DEVHANDLE hDev, INT32* width, INT32* height) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    // The size is read into locals, so the caller's values change only on success. Either pointer
    // may be null.
    int w = 0, h = 0;
    KeyChannel ch;
    Rc rc = ReadImageSize(ch, dev.get(), &w, &h);
    if (rc != SAR_OK) return rc;
    if (width) *width = w;
    if (height) *height = h;
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_UpImg(DEVHANDLE hDev, INT32 width, INT32 height, BYTE* image, INT32* length) {
  return UploadImage(hDev, width, height, image, length, true);
}

QV_EXPORT ULONG SKF_UpOriginImg(DEVHANDLE hDev, INT32 width, INT32 height, BYTE* image, INT32* length) {
  return UploadImage(hDev, width, height, image, length, false);
}

QV_EXPORT ULONG SKF_ReadVGAImg(DEVHANDLE hDev, INT32* first, INT32* second) {
  UINT16 a = 0, b = 0;
  // The -1 makes GetValues send no data field. Passing both locals makes it demand four bytes even
  // when the caller wants just one value.
  Rc rc = GetValues(hDev, sensor_ins::kVgaSize, -1, &a, &b);
  if (rc == SAR_OK) {
    // The raw 16 bits are signed here: 0xFFFE reaches the caller as -2, not 65534.
    if (first) *first = static_cast<int16_t>(a);
    if (second) *second = static_cast<int16_t>(b);
  }
  return rc;
}

QV_EXPORT ULONG SKF_SetStartRow(DEVHANDLE hDev, INT32 value) { return SetValue(hDev, sensor_ins::kSetStartRow, value); }
QV_EXPORT ULONG SKF_SetStartCol(DEVHANDLE hDev, INT32 value) { return SetValue(hDev, sensor_ins::kSetStartCol, value); }
QV_EXPORT ULONG SKF_SetExposure(DEVHANDLE hDev, INT32 value) { return SetValue(hDev, sensor_ins::kSetExposure, value); }
QV_EXPORT ULONG SKF_GetStartRow(DEVHANDLE hDev, UINT16* value) {
  return GetValues(hDev, sensor_ins::kGetStartRow, 0, value, nullptr);
}
QV_EXPORT ULONG SKF_GetStartCol(DEVHANDLE hDev, UINT16* value) {
  return GetValues(hDev, sensor_ins::kGetStartCol, 0, value, nullptr);
}
QV_EXPORT ULONG SKF_GetExposure(DEVHANDLE hDev, UINT16* value) {
  return GetValues(hDev, sensor_ins::kGetExposure, 0, value, nullptr);
}

QV_EXPORT ULONG SKF_SetDPI(DEVHANDLE hDev, INT32 first, INT32 second) {
  std::vector<uint8_t> data;
  // Each value is cut to 16 bits, which gives four bytes in the order first, second.
  PutU16Le(data, static_cast<uint16_t>(first));
  PutU16Le(data, static_cast<uint16_t>(second));
  return OnDevice(hDev, sensor_ins::kSetDpi, &data, 0, nullptr, [] { return SAR_OK; });
}

QV_EXPORT ULONG SKF_GetDPI(DEVHANDLE hDev, UINT16* first, UINT16* second) {
  return GetValues(hDev, sensor_ins::kGetDpi, 0, first, second);
}

QV_EXPORT ULONG SKF_SetPara(DEVHANDLE hDev, INT32 p1, INT32 p2, INT32 p3, INT32 p4, INT32 p5, INT32 p6) {
  std::vector<uint8_t> data;
  // One byte for each parameter, in argument order; only the low 8 bits survive, so 256 is sent as
  // 0. SKF_GetPara reads the six back in the same order.
  for (INT32 p : {p1, p2, p3, p4, p5, p6}) data.push_back(static_cast<uint8_t>(p));
  return OnDevice(hDev, sensor_ins::kSetPara, &data, 0, nullptr, [] { return SAR_OK; });
}

QV_EXPORT ULONG SKF_GetPara(DEVHANDLE hDev, BYTE* p1, BYTE* p2, BYTE* p3, BYTE* p4, BYTE* p5, BYTE* p6) {
  std::vector<uint8_t> answer;
  return OnDevice(hDev, sensor_ins::kGetPara, &kNoData, 0, &answer, [&]() -> Rc {
    // All six bytes must be there before the first one is written, so the caller never gets a
    // partial set. Null outputs are skipped.
    if (answer.size() < 6) return SAR_FAIL;
    BYTE* out[] = {p1, p2, p3, p4, p5, p6};
    for (size_t i = 0; i < 6; ++i)
      if (out[i]) *out[i] = answer[i];
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_InitPara(DEVHANDLE hDev) {
  return OnDevice(hDev, sensor_ins::kInitPara, &kNoData, 0, nullptr, [] { return SAR_OK; });
}

QV_EXPORT ULONG SKF_ColAdjust(DEVHANDLE hDev, UINT16* first, UINT16* second) {
  // This answer is big-endian, unlike the other sensor numbers, hence the last argument.
  return GetValues(hDev, sensor_ins::kColAdjust, 0, first, second, true);
}

QV_EXPORT ULONG SKF_GetMainDevInfo(DEVHANDLE hDev, BYTE* info) { return GetInfo(hDev, sensor_ins::kMainDevInfo, info); }
QV_EXPORT ULONG SKF_GetZ32DevInfo(DEVHANDLE hDev, BYTE* info) { return GetInfo(hDev, sensor_ins::kZ32DevInfo, info); }
QV_EXPORT ULONG SKF_GetZ32BootInfo(DEVHANDLE hDev, BYTE* info) { return GetInfo(hDev, sensor_ins::kZ32BootInfo, info); }

QV_EXPORT ULONG SKF_GetTzInfo(HAPPLICATION hApplication, KeyTemplateInfo* info) {
  return Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    KeyChannel ch;
    uint8_t bytes[kTemplateInfoLength];
    Rc rc = ReadTemplateInfo(ch, u.dev.get(), u.app->applicationId, bytes);
    // The key's 12 bytes are copied unchanged over the structure, so KeyTemplateInfo must match
    // that layout. With a null info the call still reports whether the read worked.
    if (rc == SAR_OK && info) std::memcpy(info, bytes, sizeof bytes);
    return rc;
  });
}

QV_EXPORT ULONG SKF_HasFinger(HAPPLICATION hApplication, INT32) {
  return Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    KeyChannel ch;
    uint8_t bytes[kTemplateInfoLength];
    // From here the return value is an answer, 1 or 0, and a failed read counts as no finger. A
    // bad handle above still returns its error code, so a caller should compare with 1 rather than
    // test for nonzero.
    if (ReadTemplateInfo(ch, u.dev.get(), u.app->applicationId, bytes) != SAR_OK) return 0;
    // Only the first 10 of the 12 bytes are slot flags, and only the value 1 marks a slot as used.
    return std::any_of(bytes, bytes + kTemplateSlots, [](uint8_t f) { return f == 1; }) ? 1 : 0;
  });
}

QV_EXPORT ULONG SKF_GetTz(HAPPLICATION hApplication, INT32 a, INT32 b) {
  // The capture itself happens on the key; no template data comes back to the host. a and b are
  // cut to one byte each.
  return OnApp(hApplication, sensor_ins::kCaptureTemplate, {static_cast<uint8_t>(a), static_cast<uint8_t>(b)}, true,
               nullptr);
}

// *length on entry is the room of tpl when tpl is given; the answer's length
// is written back in every case.
QV_EXPORT ULONG SKF_UpTz(HAPPLICATION hApplication, INT32 a, INT32 b, INT32* length, BYTE* tpl) {
  return Guarded([&]() -> Rc {
    // Checked before the key is asked, since the length is written whenever the upload succeeds.
    if (!length) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> answer;
    Rc rc = OnApp(hApplication, sensor_ins::kUploadTemplate, {static_cast<uint8_t>(a), static_cast<uint8_t>(b)},
                  true, &answer);
    if (rc != SAR_OK) return rc;
    // The room must be saved before the next line overwrites it with the answer's length.
    const INT32 room = *length;
    *length = static_cast<INT32>(answer.size());
    if (tpl) {
      // A negative room is caught before the cast would turn it into a huge size. With room 400
      // and an answer of 512, *length becomes 512, tpl stays untouched and the answer is wiped
      // before the error returns.
      if (room < 0 || static_cast<size_t>(room) < answer.size()) return Wipe(answer), SAR_BUFFER_TOO_SMALL;
      std::copy(answer.begin(), answer.end(), tpl);
    }
    Wipe(answer);
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_DownTz(HAPPLICATION hApplication, INT32 a, INT32 b, const BYTE* tpl, INT32 n) {
  return Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    // A null template is allowed only with length 0. A negative n must stop here, because
    // LoadTemplate takes the length unsigned.
    if (n < 0 || (!tpl && n > 0)) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    return LoadTemplate(ch, u.dev.get(), static_cast<uint8_t>(a), static_cast<uint8_t>(b), tpl,
                        static_cast<uint32_t>(n), u.app->applicationId);
  });
}

QV_EXPORT ULONG SKF_VerifyTz(HAPPLICATION hApplication, INT32 a) {
  return Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    KeyChannel ch;
    return VerifyLoadedTemplate(ch, u.dev.get(), static_cast<uint8_t>(a), u.app->applicationId);
  });
}

QV_EXPORT ULONG SKF_DeleteTz(HAPPLICATION hApplication, INT32 a) {
  return OnApp(hApplication, sensor_ins::kDeleteTemplate, {static_cast<uint8_t>(a)}, true, nullptr);
}

// Enrolment happens on the key (SKF_GetTz); this entry does nothing.
QV_EXPORT ULONG SKF_RegFinger(HAPPLICATION, INT32, INT32, INT32) { return SAR_OK; }
