#pragma once
// The reader's command layer over HID: request and reply frames, the command
// set, image upload with packet resend, template packets and long data.
// Callers hold the library mutex for a whole operation.
#include <cstddef>
#include <cstdint>

#include "dactyr.h"
#include "transport.h"

namespace dactyr {

using OpticParams = ::OpticParams;

// Width, height and sensor field of an uploaded image.
struct ImageInfo {
  int size = 0;
  int width = 0;
  int height = 0;
  uint8_t sensor[8] = {};
};

// Largest images the uploads accept: a 256 x 360 finger image, and the raw
// sensor image of 0xED.
constexpr size_t kMaxFingerImage = 92160;
constexpr size_t kMaxRawImage = 1920000;

// Frame checksum: sum of the bytes, modulo 65536.
uint16_t FrameSum(const uint8_t* p, size_t n);

class HidChannel {
 public:
  HidChannel(CHidBase& t, DriverHandle* h) : t_(t), h_(h) {}

  // Lengths of this handle's reports (the transport's when the handle is bad).
  int rin() const;
  int rout() const;

  int sendFrame(uint8_t cmd, const uint8_t* data, size_t n, int writeTimeout = 1000);
  // One reply frame: confirmation code and data, which point into report.
  int receiveReply(uint8_t* report, uint8_t* conf, const uint8_t** data, size_t* dataLen, int timeOut);
  // The ordinary command. capacity < 0 means the default of Rin - 9.
  int exchange(uint8_t cmd, const uint8_t* data, size_t n, uint8_t* out, int capacity, int timeOut,
               uint8_t* result09 = nullptr);

  // Image uploads: 0x0F numbered packets, 0x40 / 0x45 / 0xED plain stream.
  // image may be null (size only); capacity bounds what is copied.
  int uploadImage(uint8_t cmd, uint8_t* image, size_t capacity, ImageInfo* info);
  // *length: the room on entry, the template's length on return; a template
  // longer than the room is read to its end and answers -1 with *length 0.
  int receiveTemplateData(uint8_t* buffer, size_t* length);
  int sendTemplateData(const uint8_t* data, size_t length);
  int sendPackets(uint8_t cmd, const uint8_t* data, size_t length);
  int sendIndexedPackets(uint8_t cmd, const uint8_t* data, size_t length);

  // The command set.
  // Throws away input reports already queued for this handle: hidraw
  // gives each open handle its own copy of what the reader sends.
  void drainInput();

  int connect();                                     // 0x08
  int lamp(int a, int b);                            // 0x02
  int beep(int count, int length);                   // 0x04
  int detectFinger(uint8_t* result);                 // 0x09: 0 finger, 1 none
  int readVersion(char* text, size_t capacity);      // 0x0D
  int mainCpuToUpdate();                             // 0x41
  int sensorCheck();                                 // 0x42
  int readCheckFlag(int* flag);                      // 0x44
  int playVoice(int voice);                          // 0x46
  int readImageArea(int* area);                      // 0x49
  int generateTemplate(int a, int b);                // 0x50
  int uploadTemplate(int a, int b, uint8_t* buffer, size_t* length);        // 0x51
  int downloadTemplate(int a, int b, const uint8_t* data, size_t length);   // 0x52
  int match(int a, int b, int c, int d, int* result);                      // 0x54
  int search(int a, int first, int last, uint16_t* result);                // 0x55
  int templateCapacity(uint16_t* capacity);                                // 0x56
  int deleteTemplates(int a, int b);                 // 0x57
  int clearTemplates();                              // 0x58
  int playVoiceByNumber(int a, int b);               // 0x59
  int setMatchLevel(int level);                      // 0x5A
  int generateTemplateAt(int a, int b);              // 0x5B
  int matchScore(int a, int b, int c, int d, int* score);                  // 0x5C
  int writeUserInfo(const uint8_t* data, size_t n);  // 0x5D
  int readUserInfo(uint8_t* data, size_t capacity, size_t* length);        // 0x5E
  int readChipVersion(char* text, size_t capacity);  // 0x5F
  int askUpdateMode();                               // 0x60
  int resetChip();                                   // 0x62
  int switchUsbMode();                               // 0x6A alone
  int downloadVoice(int voice, const uint8_t* data, size_t length);        // 0x70, 0x71
  int downloadRsaKey(const uint8_t* key, size_t length);                   // 0x68 indexed pieces
  int readBootVersion(char* text, size_t capacity);  // 0x74
  int endChipUpdate();                               // 0x75
  int reload();                                      // 0x76
  int authChallenge(const uint8_t challenge[16], uint8_t* answer, size_t capacity, size_t* length);  // 0x82
  int writeSerialNumber(const uint8_t* data, size_t n);                    // 0xA1
  int readSerialNumber(char* text, size_t capacity);                       // 0xA2
  int resetOptic();                                  // 0xE0
  int setOptic(const OpticParams& p);                // 0xE1 0xE2 0xE3 0xE9 0xE7
  int getOptic(OpticParams* p);                      // 0xE4 0xE5 0xE6 0xEA 0xE8
  int setBaudCode(int code);                         // 0xEB
  int readBaudCode(int* code);                       // 0xEC
  int adjustTarget(uint16_t* v1, uint16_t* v2);      // 0xEF

  // Reply time-out of a beep (count x (length + 2000) + 1000 ms).
  static int BeepTimeout(int count, int length);

 private:
  int uploadNumbered(uint8_t* image, size_t capacity, ImageInfo* info);
  int uploadStream(uint8_t cmd, uint8_t* image, size_t capacity, ImageInfo* info);
  int exchangeValues(uint8_t cmd, const int* values, int count, uint8_t* out, int capacity, int timeOut);
  int readText(uint8_t cmd, char* text, size_t capacity);
  int sendByte(uint8_t cmd, int value, int timeOut);
  // The first data byte; zeroOnFailure also writes 0 when the command fails.
  int readByte(uint8_t cmd, int* value, int timeOut, bool zeroOnFailure = false);
  // The one reply that closes a long transfer: -9 none, -19 refused.
  int finalReply(int timeOut);

  CHidBase& t_;
  DriverHandle* h_;
};

}  // namespace dactyr
