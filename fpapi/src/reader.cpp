/*
 * Opens a reader for a single command and closes it again, and wraps the fingerprint algorithm for
 * quality, extraction and matching. Device calls share one busy flag: Open sets it before the
 * search and CloseReader clears it, so an open in between gets kBusy. Algorithm calls go through a
 * replaceable table and do their work between its init and free. The pair and list matchers end in
 * MatchAtLevel, which compares a percent score with the level's threshold.
 */
#include "reader.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_sets.h"
#include "conversions.h"
#include "device_exports.h"
#include "fallback.h"
#include "fpalgo/algorithm.h"

namespace prindle {

namespace {

const Algorithm kAlgorithm = {
    .init = fpalgo::AlgInit,
    .free = fpalgo::AlgFree,
    .getCode = fpalgo::AlgGetCode,
    .extract = fpalgo::AlgExtract,
    .quality = fpalgo::AlgQuality,
    .match = fpalgo::AlgMatch,
};
std::atomic<const Algorithm*> gAlgorithm{&kAlgorithm};

std::atomic<bool> gBusy{false};
// The flag says a call of this process uses the reader: a child of fork has
// none of its parent's calls, and would otherwise answer busy for ever.
const bool kBusyClearedInChild = (::pthread_atfork(nullptr, nullptr, [] { gBusy = false; }), true);

constexpr char kDriverVersion[] = "QARVEN Prindo API V2.0.5.20181126";
constexpr char kCannedDeviceVersion[] = "QARVEN Wireless Fingerprint Driver V2.0.6.20160405";
constexpr char kAlgVersion[] = "V2.0.1.20171219";
constexpr int kThresholds[5] = {14, 23, 34, 48, 61};

int Open(DeviceHandle** handle, uint16_t vendorId, uint16_t productId) {
  *handle = nullptr;
  // The exchange sets the flag and reads its old value in one step, so only one of two racing
  // threads gets past. From here each failing path must clear the flag, while success leaves it
  // set for CloseReader.
  if (gBusy.exchange(true)) return kBusy;
  // Serial ports are never searched: the serial fields stay 0.
  DeviceSearchDesc desc{};
  desc.hidProductId = productId;
  desc.hidVendorId = vendorId;
  std::strcpy(desc.identity, "Velomar Finger Captuer  0100");
  // A fresh table each time: a slot left from an earlier search must not be
  // opened.
  dactyr::PathSlot table[dactyr::kPathSlots] = {};
  int count = 0;
  dactyr::GetDevPath(&desc, table, &count);
  if (count < 1) {
    gBusy = false;
    return kNoReader;
  }
  // strnlen stops at the slot's end, so a path that fills the slot without a zero is still read
  // within bounds. Only the first device found is tried.
  const std::string first(table[0], strnlen(table[0], dactyr::kPathLength));
  if (dactyr::OpenHandle(first.c_str(), handle) != 0 || !*handle) {
    *handle = nullptr;
    gBusy = false;
    return kNotOpened;
  }
  return 0;
}

// Runs one device command on a freshly opened standard reader.
template <class F>
int WithStandardReader(F&& f) {
  // When the open fails, its code is returned and f never runs; otherwise the command's own code
  // is returned after the reader is closed.
  DeviceHandle* h = nullptr;
  int rc = OpenStandardReader(&h);
  if (rc != 0) return rc;
  rc = f(h);
  CloseReader(h);
  return rc;
}

}  // namespace

// Callers fetch the table once per call, so init and free come from the same table even if
// SetAlgorithm swaps it meanwhile.
const Algorithm& Alg() { return *gAlgorithm.load(); }
// Null puts the built-in table back. Only the pointer is kept, so a replacement must outlive its
// use.
const Algorithm* SetAlgorithm(const Algorithm* a) { return gAlgorithm.exchange(a ? a : &kAlgorithm); }

dactyr::KSRMutex& ApiMutex() {
  static dactyr::KSRMutex m("DactyrApi");
  return m;
}

int OpenStandardReader(DeviceHandle** handle) { return Open(handle, 0x821B, 0x0202); }
int OpenReader203B(DeviceHandle** handle) { return Open(handle, 0x203B, 0x0101); }

void CloseReader(DeviceHandle* handle) {
  // The flag is released even for a null handle.
  gBusy = false;
  if (handle) dactyr::CloseHandle(handle);
}

void ClearBusy() { gBusy = false; }
bool Busy() { return gBusy.load(); }

int DetectFinger(DeviceHandle* h) { return dactyr::RunCommand(h, &dactyr::CommandSet::detectFinger); }
int LampOnOff(DeviceHandle* h, int lamp, int on) {
  return dactyr::RunCommand(h, &dactyr::CommandSet::lampOnOff, lamp, on);
}

int GetDriverVersion(char* text) {
  std::snprintf(text, sizeof kDriverVersion, "%s", kDriverVersion);
  return 0;
}

int GetDeviceVersion(char* text, bool smallReader) {
  DeviceHandle* h = nullptr;
  int rc = smallReader ? OpenReader203B(&h) : OpenStandardReader(&h);
  // Busy must return before the fallback path: the ClearBusy there would drop the flag of the call
  // that now holds the reader.
  if (rc == kBusy) return rc;
  if (rc != 0) {
    rc = FallbackDeviceVersion(text);
    ClearBusy();
    return rc;
  }
  // The extra byte keeps a zero behind a version text that fills all kVersionText bytes. The
  // caller's text needs 100 bytes.
  char buf[dactyr::kVersionText + 1] = {};
  if (dactyr::RunCommand(h, &dactyr::CommandSet::getDevVer, static_cast<char*>(buf)) == 0) {
    std::memcpy(text, buf, 99);
    text[99] = 0;
  } else {
    // A reader that opened but does not answer the version command still counts as success, with
    // this fixed text.
    std::memcpy(text, kCannedDeviceVersion, sizeof kCannedDeviceVersion);
  }
  CloseReader(h);
  return 0;
}

int GetAlgVersion(char* text) {
  const Algorithm& a = Alg();
  if (a.init() != 1) return -1;
  char code[100] = {};
  const int rc = a.getCode(code);
  a.free();
  if (rc != 1) return -2;
  // At most 80 characters of code, a dash and 15 of version make 96, so text needs 97 bytes with
  // the ending zero.
  const std::string out = std::string(code, strnlen(code, 80)) + "-" + kAlgVersion;
  std::memcpy(text, out.c_str(), out.size() + 1);
  return 0;
}

int DetectFingerprint(bool smallReader) {
  DeviceHandle* h = nullptr;
  int rc = smallReader ? OpenReader203B(&h) : OpenStandardReader(&h);
  if (rc == kBusy) return rc;
  if (rc != 0) return FallbackDetect();
  rc = DetectFinger(h);
  CloseReader(h);
  // The device's 0 (finger present) becomes 1, its -17 (none) becomes 0, and other codes become
  // -1.
  return rc == 0 ? 1 : rc == -17 ? 0 : -1;
}

int GetQualityScore(const uint8_t* image, uint8_t* quality) {
  const Algorithm& a = Alg();
  if (a.init() != 1) return -1;
  const int rc = a.quality(image, quality);
  a.free();
  return rc == 1 ? 0 : -2;
}

int GetSn(char* serial) {
  // The standard reader is opened only when the fallback gives no serial. Either way of failing
  // after that leaves serial to what the fallback did with it.
  if (FallbackSerial(serial) == 0) return 0;
  return WithStandardReader([&](DeviceHandle* h) {
    char buf[128] = {};
    const int rc = dactyr::RunCommand(h, &dactyr::CommandSet::getSn, static_cast<char*>(buf));
    if (rc == 0) {
      std::memcpy(serial, buf, 63);
      serial[63] = 0;
    }
    return rc;
  });
}

int PlayVoice(int voice) {
  return WithStandardReader([&](DeviceHandle* h) { return dactyr::RunCommand(h, &dactyr::CommandSet::playVoice, voice); });
}
int PlayVoiceFP(int a, int b) {
  return WithStandardReader([&](DeviceHandle* h) { return dactyr::RunCommand(h, &dactyr::CommandSet::playVoiceFP, a, b); });
}
int Beep(int times) {
  return WithStandardReader([&](DeviceHandle* h) { return dactyr::RunCommand(h, &dactyr::CommandSet::beep, times, 100); });
}
int DownVoice(int a, int b, int c) {
  // The second argument stood for the voice data's address, which a 32-bit
  // integer cannot carry here: only an empty download can be sent.
  return WithStandardReader([&](DeviceHandle* h) {
    if (b != 0 || c != 0) return -1;
    return dactyr::RunCommand(h, &dactyr::CommandSet::downVoice, a, static_cast<const uint8_t*>(nullptr), 0);
  });
}

// score is written only on success. The cast cuts the fraction, so a similarity of 0.487 gives 48.
int MatchScorePercent(const uint8_t* a, const uint8_t* b, int* score) {
  const Algorithm& alg = Alg();
  if (alg.init() != 1) return -2;
  float similarity = 0;
  const int rc = alg.match(a, b, &similarity);
  alg.free();
  if (rc != 1) return -2;
  *score = static_cast<int>(similarity * 100.0);
  return 0;
}

int MatchAtLevel(const uint8_t* a, const uint8_t* b, int level) {
  // Level 9 counts as 3, and index 2 gives 34: a score of 34 matches, 33 does not.
  const int threshold = kThresholds[(level >= 1 && level <= 5 ? level : 3) - 1];
  int score = 0;
  if (MatchScorePercent(a, b, &score) != 0) return -2;
  return score >= threshold ? 0 : -1;
}

// 684 characters without padding decode to 513 bytes: the text is no
// template, but the decoder writes them all before the length is judged.
constexpr int kDecodeRoom = kTemplateChars / 4 * 3;

int MatchBase64Pair(const char* a, const char* b, int level) {
  uint8_t ta[kDecodeRoom] = {}, tb[kDecodeRoom] = {};
  // 512 bytes are 170 groups of three and a rest of two, so 171 x 4 = 684 characters. A text that
  // decodes to another size gives -2.
  if (Base64Decode(a, kTemplateChars, ta) != kTemplateSize || Base64Decode(b, kTemplateChars, tb) != kTemplateSize)
    return -2;
  return MatchAtLevel(ta, tb, level);
}

int MatchList512(const uint8_t* list, int count, const uint8_t* probe, int level) {
  if (count <= 0 || !list || !probe) return -2;
  uint8_t entry[kTemplateSize];
  for (int i = 0; i < count; ++i) {
    // The index is widened before multiplying, since i * 512 would overflow an int from entry
    // 4194304 on.
    std::memcpy(entry, list + static_cast<size_t>(i) * kTemplateSize, kTemplateSize);
    // The first entry to reach the threshold wins, not the best one. An entry whose comparison
    // fails is passed over like one that does not match.
    if (MatchAtLevel(entry, probe, level) == 0) return i;
  }
  return -2;
}

int MatchListBase64(const char* list, int count, const char* probe, int level) {
  if (count <= 0 || !list || !probe) return -2;
  uint8_t p[kDecodeRoom] = {};
  if (Base64Decode(probe, kTemplateChars, p) != kTemplateSize) return -2;
  uint8_t entry[kDecodeRoom];
  for (int i = 0; i < count; ++i) {
    // An entry that does not decode matches nothing; the next one may.
    if (Base64Decode(list + static_cast<size_t>(i) * kTemplateChars, kTemplateChars, entry) == kTemplateSize &&
        MatchAtLevel(entry, p, level) == 0)
      return i;
  }
  return -2;
}

int ExtractChecked(const uint8_t* image, int fingerCode, uint8_t* tmpl) {
  const Algorithm& a = Alg();
  if (a.init() != 1) return -9;
  // The algorithm writes to a local template, so tmpl stays untouched when extraction fails. Once
  // it succeeds tmpl is filled even if byte 6, the quality, is below 20 and the result is 0.
  uint8_t out[kTemplateSize] = {};
  const int rc = a.extract(0, fingerCode, image, out);
  a.free();
  if (rc != 1) return rc;
  std::memcpy(tmpl, out, kTemplateSize);
  return out[6] >= 20 ? 1 : 0;
}

}  // namespace prindle
