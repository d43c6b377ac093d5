#pragma once
// The frame every export shares: the per-process busy flag, the standard
// reader opened and closed within one call, the algorithm entries, and the
// exports that need no capture loop.
#include <cstdint>

#include "dactyr.h"
#include "library.h"

namespace prindle {

constexpr int kBusy = -100;
constexpr int kNoReader = -1;
constexpr int kNotOpened = -2;
constexpr int kTemplateSize = 512;
constexpr int kTemplateChars = 684;

// The algorithm as this library calls it; tests put scripted entries in place.
struct Algorithm {
  int32_t (*init)();
  int32_t (*free)();
  int32_t (*getCode)(char* buffer);
  int32_t (*extract)(int32_t ignored, int32_t fingerCode, const uint8_t* image, uint8_t* tmpl);
  int32_t (*quality)(const uint8_t* image, uint8_t* quality);
  int32_t (*match)(const uint8_t* first, const uint8_t* second, float* similarity);
};
const Algorithm& Alg();
const Algorithm* SetAlgorithm(const Algorithm* algorithm);

// The library's own objects: "DactyrApi" (and, inside the device code,
// "DactyrLib"). Made at load.
dactyr::KSRMutex& ApiMutex();

// 0 open (busy flag left set), -100 busy, -1 none found, -2 not opened.
int OpenStandardReader(DeviceHandle** handle);
int OpenReader203B(DeviceHandle** handle);
// Clears the busy flag, then closes.
void CloseReader(DeviceHandle* handle);
void ClearBusy();
bool Busy();

// The device-command entries on an open handle.
int DetectFinger(DeviceHandle* h);  // 0 present, -17 none, other errors
int LampOnOff(DeviceHandle* h, int lamp, int on);

int GetDriverVersion(char* text);
int GetDeviceVersion(char* text, bool smallReader);
int GetAlgVersion(char* text);
int DetectFingerprint(bool smallReader);
int GetQualityScore(const uint8_t* image, uint8_t* quality);
int GetSn(char* serial);
int PlayVoice(int voice);
int PlayVoiceFP(int a, int b);
int Beep(int times);
int DownVoice(int a, int b, int c);

// Matching: thresholds 14, 23, 34, 48, 61 for levels 1..5; others count as 3.
int MatchAtLevel(const uint8_t* a, const uint8_t* b, int level);
int MatchScorePercent(const uint8_t* a, const uint8_t* b, int* score);
int MatchBase64Pair(const char* a, const char* b, int level);
int MatchList512(const uint8_t* list, int count, const uint8_t* probe, int level);
int MatchListBase64(const char* list, int count, const char* probe, int level);

// 1: a template of quality 20 or more written; 0: its quality is lower;
// else the failing algorithm call's code.
int ExtractChecked(const uint8_t* image, int fingerCode, uint8_t* tmpl);

}  // namespace prindle
