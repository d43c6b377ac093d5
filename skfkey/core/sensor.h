#pragma once
// The key's fingerprint sensor and the templates it stores: the commands the
// exports and the verification share.
#include <cstdint>
#include <memory>
#include <vector>

#include "common.h"

namespace tessik {

namespace sensor_ins {
constexpr uint8_t kImageSize = 0xD0;
constexpr uint8_t kImageBlock = 0xD1;
constexpr uint8_t kCaptureTemplate = 0xD2;
constexpr uint8_t kUploadTemplate = 0xD3;
constexpr uint8_t kLoadTemplate = 0xD4;
constexpr uint8_t kVerifyTemplate = 0xD5;
constexpr uint8_t kDeleteTemplate = 0xD6;
constexpr uint8_t kVgaSize = 0xD7;
constexpr uint8_t kSetStartRow = 0xD8;
constexpr uint8_t kSetStartCol = 0xD9;
constexpr uint8_t kSetExposure = 0xDA;
constexpr uint8_t kGetStartRow = 0xDB;
constexpr uint8_t kGetStartCol = 0xDC;
constexpr uint8_t kGetExposure = 0xDD;
constexpr uint8_t kMainDevInfo = 0xE0;
constexpr uint8_t kZ32DevInfo = 0xE1;
constexpr uint8_t kZ32BootInfo = 0xE2;
constexpr uint8_t kTemplateInfo = 0xE3;
constexpr uint8_t kSetDpi = 0xE4;
constexpr uint8_t kGetDpi = 0xE5;
constexpr uint8_t kSetPara = 0xE6;
constexpr uint8_t kGetPara = 0xE7;
constexpr uint8_t kInitPara = 0xE8;
constexpr uint8_t kColAdjust = 0xCF;
}  // namespace sensor_ins

constexpr size_t kImageBlockLength = 61440;
constexpr size_t kSensorTagLength = 3;
constexpr size_t kTemplateSlots = 10;
constexpr size_t kTemplateInfoLength = 12;
// The device-information answers fill a caller buffer of this size.
constexpr size_t kDevInfoArea = 1024;

// An application handle resolved for the fingerprint commands: 14 when it
// does not check out, SAR_DEVICE_REMOVED when its device handle is null or
// all ones.
struct FingerApp {
  std::shared_ptr<AppRecord> app;
  std::shared_ptr<KeyDevice> dev;  // null when the device was closed: the exchange fails
};
Rc UseFingerApp(const void* hApplication, FingerApp* u);

// An image as the key delivered it: the pixels (at most width x height) and
// the sensor tag when the key sent exactly the image and its tag.
struct KeyImage {
  std::vector<uint8_t> pixels;
  bool tagged = false;
  char tag[kSensorTagLength] = {};
};

Rc ReadImageSize(KeyChannel& ch, KeyDevice* dev, int* width, int* height);
// The block reads of a width x height image.
Rc ReadImage(KeyChannel& ch, KeyDevice* dev, int width, int height, KeyImage* out);
// The key library's optical enhancement on a copy: only a 256 x 360 image
// tagged "OPT" is processed; true when it was.
bool EnhanceKeyImage(uint8_t* image, int width, int height, const KeyImage& read);

Rc ReadTemplateInfo(KeyChannel& ch, KeyDevice* dev, uint16_t applicationId, uint8_t info[kTemplateInfoLength]);
Rc LoadTemplate(KeyChannel& ch, KeyDevice* dev, uint8_t a, uint8_t b, const uint8_t* tpl, uint32_t n,
                uint16_t applicationId);
Rc VerifyLoadedTemplate(KeyChannel& ch, KeyDevice* dev, uint8_t a, uint16_t applicationId);

}  // namespace tessik
