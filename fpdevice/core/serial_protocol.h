#pragma once
// The reader's command layer over serial ports: request frames in their
// character form, character answers, the binary image halves and the raw
// sensor image. Frame building and answer decoding are pure functions;
// SerialChannel sends and waits. Callers hold the library mutex for a whole
// operation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dactyr.h"
#include "transport.h"

namespace dactyr {

// Command codes as the reader knows them.
enum SerialCommand : uint8_t {
  kSerConnect = 5,
  kSerVersion = 9,
  kSerWriteSn = 13,
  kSerReadSn = 14,
  kSerMatchLevel = 16,
  kSerRawImage = 40,
  kSerCheckFlag = 42,
  kSerHalfFirst = 46,
  kSerHalfSecond = 47,
  kSerSensorCheck = 48,
  kSerBaudCode = 49,
  kSerVirtualHalfFirst = 62,
  kSerVirtualHalfSecond = 63,
  kSerImageArea = 64,
  kSerGenTz = 65,
  kSerUpTz = 66,
  kSerDownTz = 67,
  kSerMatch = 68,
  kSerSearch = 69,
  kSerDeleteTz = 70,
  kSerClearTz = 71,
  kSerCapacity = 72,
  kSerVoice = 74,
  kSerBeep = 75,
  kSerGenAddressTz = 76,
  kSerMatchScore = 77,
  kSerClearAging = 87,
  kSerReadAging = 88,
  kSerOpticReset = 224,
  kSerOpticWrite1 = 225,
  kSerOpticWrite2 = 226,
  kSerOpticWrite3 = 227,
  kSerOpticRead1 = 228,
  kSerOpticRead2 = 229,
  kSerOpticRead3 = 230,
  kSerOpticWrite56 = 231,
  kSerOpticRead56 = 232,
  kSerAdjustTarget = 239,
};

// Result codes of the layer (the reader's own non-zero status bytes pass
// through as they are).
enum SerialResult : int {
  kSerOk = 0,
  kSerFailed = -1,
  kSerShortRead = -2,
  kSerNoEndExtended = 1,
  kSerExtendedReadFailed = 11,
  kSerTooManyPixels = 15,
  kSerNoStart = 80,
  kSerNoEnd = 81,
  kSerBadLength = 82,
  kSerBadXor = 83,
  kSerNoAnswer = 84,
  kSerRawNoEnd = 88,
};

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// A character answer is kept in 8192 characters: at most 4096 bytes.
constexpr size_t kSerMaxAnswerBytes = 4096;
// An image half: 46080 pixels (180 rows) and four sensor bytes.
constexpr size_t kSerHalfPixels = 46080;
constexpr uint16_t kSerFullHalf = 46086;
constexpr size_t kSerRawArea = 1920100;
constexpr size_t kSerLargeRaw = 1920000;  // 1600 x 1200
constexpr size_t kSerPackedRaw = 7488;    // 104 x 144 pixels of 4 bits
constexpr int kSerImageBaud = 115200;

// The request frame on the line: 0x02, each of the n + 7 frame bytes as two
// characters (nibble + 0x30, high first), 0x03.
std::vector<uint8_t> BuildSerialFrame(uint8_t command, const uint8_t* data, size_t n);
// Two characters of the character form as one byte.
inline uint8_t DecodeCharPair(uint8_t c1, uint8_t c2) { return static_cast<uint8_t>(c1 * 16 + c2 - 48); }
// Decodes 2n characters into n bytes.
void DecodeChars(const uint8_t* chars, size_t n, uint8_t* out);
uint8_t XorOf(const uint8_t* p, size_t n);

// A character answer after its decoding: status, second byte, data.
struct SerialAnswer {
  uint8_t status = 0;
  uint8_t second = 0;
  std::vector<uint8_t> data;
};

// Checks a decoded answer body (L bytes: status, second byte, data) with its
// length field and XOR byte: 0, 82 or 83.
int CheckAnswer(uint16_t length, const uint8_t* body, uint8_t xorByte, SerialAnswer* out);

// The packed 4-bit raw image (7488 bytes) as 14976 grey values, high nibble first.
void UnpackNibbles(const uint8_t* packed, uint8_t* out);
// Answer time-out of a beep: 2 x count x (length + 2000) + 2000 ms.
int SerialBeepTimeout(int count, int length);

// What an image routine delivers besides its pixels.
struct SerialImage {
  int width = 0;
  int height = 0;
  int size = 0;
  uint8_t sensor[4] = {};
};

class SerialChannel {
 public:
  explicit SerialChannel(CComPort* port) : p_(port) {}

  // Builds and writes one request: 0, or -1 when not all of it went out.
  int sendCommand(uint8_t command, const uint8_t* data, size_t n);
  // Reads and checks one character answer.
  int readAnswer(SerialAnswer* answer);
  // Send, wait for the first byte, read: the reader's code when reading
  // fails, else the status byte.
  int command(uint8_t command, const uint8_t* data, size_t n, int timeOut, SerialAnswer* answer = nullptr);

  // The command set.
  int connect();
  int readVersion(char* text, size_t capacity);
  int readSerialNumber(char* text, size_t capacity);
  int writeSerialNumber(const uint8_t* data, size_t n);
  int setMatchLevel(int level);
  int readCheckFlag(int* flag);
  int sensorCheck();
  int setBaudCode(int code);
  int readImageArea(int* area);
  int generateTemplate(int a, int b);
  int uploadTemplate(int a, int b, uint8_t* buffer, size_t* length);
  int downloadTemplate(int a, int b, const uint8_t* data, size_t n);
  int match(int a, int b, int c, int d, int* result);
  int search(int a, int b, int c, uint16_t* result);
  int deleteTemplates(int a, int b);
  int clearTemplates();
  int templateCapacity(uint16_t* capacity);
  int playVoice(int a, int b);
  int beep(int count, int length);
  int generateTemplateAt(int a, int b);
  int matchScore(int a, int b, int c, int d, int* score);
  int clearAging();
  int readAging(int* count);
  int resetOptic();
  int setOptic(const OpticParams& p);
  int getOptic(OpticParams* p);
  int adjustTarget(uint16_t* v1, uint16_t* v2);

  // The image in two halves (first and second command of the transport),
  // into a 92160-byte buffer; the connect check closes it whatever happened.
  int uploadImage(uint8_t firstCommand, uint8_t* image, SerialImage* info);
  // The raw sensor image into a 1920000-byte buffer.
  int uploadRawImage(uint8_t* image, SerialImage* info);

 private:
  int values(uint8_t cmd, const int* v, int count, int timeOut, SerialAnswer* answer = nullptr);
  int readText(uint8_t cmd, char* text, size_t capacity);
  // Binary reads: whatever the input holds, waiting 300 ms when it is empty.
  int gather(uint8_t* out, size_t n);
  int readHalf(uint8_t* image, size_t at, size_t* counted, uint8_t sensor[4]);
  int uploadHalves(uint8_t firstCommand, uint8_t* image, SerialImage* info);
  int rawImage(uint8_t* image, SerialImage* info);

  CComPort* p_;
};

}  // namespace dactyr
