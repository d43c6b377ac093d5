#pragma once
// One command set per reader transport, chosen once when a handle opens:
// each entry runs one device operation on the handle's transport. A null
// entry is an operation that transport does not offer (the export answers
// -1). The serial set is empty until the serial command layer exists.
#include <array>
#include <cstddef>
#include <cstdint>

#include "dactyr.h"

namespace dactyr {

// What an image routine reports besides the pixels.
struct RawImage {
  int width = 0;
  int height = 0;
  int size = 0;
  std::array<char, 4> tag{};  // SensorTag, three characters and a zero
};

// Sizes of the caller buffers the exports document.
constexpr size_t kVersionText = 100;
constexpr size_t kSerialNumberText = 64;
constexpr size_t kUserInfoSize = 1024;
constexpr size_t kTemplateSize = 512;

struct CommandSet {
  void (*drainInput)(DeviceHandle*);
  int (*getDevVer)(DeviceHandle*, char* text);
  int (*getSn)(DeviceHandle*, char* text);
  int (*setSn)(DeviceHandle*, const char* data, int length);
  int (*upekCheck)(DeviceHandle*);
  int (*upekCheckFlag)(DeviceHandle*, int* flag);
  int (*detectFinger)(DeviceHandle*);
  int (*setMatchLevel)(DeviceHandle*, int level);
  int (*lampOnOff)(DeviceHandle*, int lamp, int on);
  int (*playVoice)(DeviceHandle*, int voice);
  int (*playVoiceFP)(DeviceHandle*, int op1, int op2);
  int (*beep)(DeviceHandle*, int count, int duration);
  int (*getImageAndArea)(DeviceHandle*, int* area);
  int (*getImageAndScore)(DeviceHandle*, int* score);
  int (*genTz)(DeviceHandle*, int op1, int op2);
  int (*genAddressTz)(DeviceHandle*, int op1, int op2);
  int (*upTz)(DeviceHandle*, int op1, int op2, char* tmpl, uint16_t* length);
  int (*downTz)(DeviceHandle*, int op1, int op2, const char* tmpl, int length);
  int (*match)(DeviceHandle*, int op1, int op2, int op3, int op4, int* result);
  int (*matchScore)(DeviceHandle*, int op1, int op2, int op3, int op4, int* score);
  int (*search)(DeviceHandle*, int op1, int first, int last, uint16_t* result);
  int (*getDevTzCapacity)(DeviceHandle*, uint16_t* capacity);
  int (*deleteTz)(DeviceHandle*, int op1, int op2);
  int (*clearTz)(DeviceHandle*);
  int (*getAgingTimes)(DeviceHandle*, int* count);
  int (*clearAgingTimes)(DeviceHandle*);
  int (*opticParamsInit)(DeviceHandle*);
  int (*opticGetParams)(DeviceHandle*, OpticParams* params);
  int (*opticSetParams)(DeviceHandle*, const OpticParams* params);
  int (*adjustTarget)(DeviceHandle*, uint16_t* value1, uint16_t* value2);
  int (*getBaudCode)(DeviceHandle*, int* code);
  int (*setBaudCode)(DeviceHandle*, int code);
  int (*setUserInfo)(DeviceHandle*, const char* data, int length);
  int (*getUserInfo)(DeviceHandle*, char* data);
  int (*getZ32DevVer)(DeviceHandle*, char* text);
  int (*getInUpdata)(DeviceHandle*);
  int (*z32Reset)(DeviceHandle*);
  int (*changeUsb)(DeviceHandle*);
  int (*getBootVer)(DeviceHandle*, char* text);
  int (*setMainCpuUpdata)(DeviceHandle*);
  int (*reloadEquip)(DeviceHandle*);
  int (*downVoice)(DeviceHandle*, int voice, const uint8_t* data, int length);
  // Images into a 92160-byte buffer (upOriginImage: 1920000).
  int (*upImage)(DeviceHandle*, uint8_t* image, RawImage* raw);
  int (*upImageWithOp)(DeviceHandle*, uint8_t* image, RawImage* raw);
  int (*upOriginImage)(DeviceHandle*, uint8_t* image, RawImage* raw);
  int (*upSmallImage)(DeviceHandle*, uint8_t* image, RawImage* raw);
  int (*authenticate)(DeviceHandle*, const uint8_t challenge[16], uint8_t answer[24]);
};

extern const CommandSet kHidCommands;
extern const CommandSet kStorageCommands;
extern const CommandSet kSerialCommands;

const CommandSet* CommandsFor(int transport);

}  // namespace dactyr
