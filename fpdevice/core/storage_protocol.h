#pragma once
// The reader's command layer over USB mass storage: 12-byte command and reply
// blocks, checksummed data blocks in pieces, the raw bulk image and the
// command set. Block building and parsing are pure; StorageChannel sends and
// waits. Callers hold the library mutex for a whole operation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport.h"

namespace dactyr {

// Command codes as the reader knows them.
enum StorageCommand : uint16_t {
  kMsGbfpBegin = 0x01,
  kMsGbfpEnd = 0x02,
  kMsGbfpExtract = 0x03,
  kMsGbfpMatch = 0x04,
  kMsGetDevVer = 0x72,
  kMsGetSn = 0x73,
  kMsSetSn = 0x74,
  kMsUpekCheck = 0x75,
  kMsUpekCheckFlag = 0x76,
  kMsDetectFinger = 0x77,
  kMsGetImageAndArea = 0x78,
  kMsGenTz = 0x79,
  kMsUpTz = 0x7A,
  kMsDownTz = 0x7B,
  kMsMatch = 0x7C,
  kMsDeleteTz = 0x7D,
  kMsLampOnOff = 0x7E,
  kMsUpImageWithOp = 0x7F,
  kMsPlayVoice = 0x80,
  kMsUpImage = 0x81,
  kMsDevAuthentication = 0x82,
  kMsGetImageAndScore = 0x83,
  kMsSetMatchLevel = 0x84,
  kMsBeep = 0x85,
  kMsGenAddressTz = 0x86,
  kMsMatchScore = 0x87,
  kMsSearch = 0x88,
  kMsGetDevTzCapacity = 0x89,
  kMsUpSmallImage = 0x8A,
};

// Result codes of the layer.
enum StorageResult : int {
  kMsOk = 0,
  kMsWriteFailed = -8,
  kMsNoReply = -9,
  kMsBadHandle = -10,
  kMsBadStatus = -11,
  kMsLongReply = -12,
  kMsNoBuffer = -14,
  kMsClosingStatus = -15,
  kMsShortData = -16,
  kMsNoFinger = -17,
};

constexpr uint16_t kMsStatusOk = 0x0030;
constexpr size_t kMsBlockSize = 12;
constexpr size_t kMsPiece = 65535;
constexpr size_t kMsBulkPiece = 46080;
// The layer keeps one data block in a 204800-byte area.
constexpr size_t kMsBlockArea = 204800;
constexpr size_t kMsMaxBlockData = kMsBlockArea - 6;
constexpr size_t kMsTemplateSize = 512;
constexpr size_t kMsSmallImageSize = 30400;

// Sum of all bytes modulo 65536.
uint16_t StorageChecksum(const uint8_t* p, size_t n);
std::array<uint8_t, kMsBlockSize> BuildCommandBlock(uint16_t command, uint32_t parameter);

struct StorageReply {
  uint32_t value = 0;
  uint16_t status = 0;
};
// A reply of up to 12 bytes; missing bytes read as zero.
StorageReply ParseReply(const uint8_t* p, size_t n);

// 5A A5 01 00, the data, the checksum of header and data (little-endian).
std::vector<uint8_t> BuildDataBlock(const uint8_t* data, size_t n);
// Checks a received block of n data bytes and copies the data out: 0 or -16.
int ParseDataBlock(const uint8_t* block, size_t received, size_t n, uint8_t* out);
// Sizes of the pieces a transfer of total bytes travels in.
std::vector<size_t> PieceSizes(size_t total, size_t piece);

// Operand packing of the command parameter.
uint32_t PackPair16(int first, int second);
uint32_t PackBytes(int first, int second);
// Reply time-outs of commands whose wait depends on their operands.
int SearchTimeout(int first, int last);
int BeepTimeout(int count, int duration);
// The reply value of an image command read as its three-character tag.
std::array<char, 4> TagOfValue(uint32_t value);

class StorageChannel {
 public:
  StorageChannel(CUsbBase& t, DriverHandle* h) : t_(t), h_(h) {}

  int sendCommand(uint16_t command, uint32_t parameter, StorageReply* reply, int timeOut);
  int sendDataBlock(const uint8_t* data, size_t n, int timeOut);
  int receiveDataBlock(uint8_t* out, size_t n, int timeOut);
  int readClosingReply(StorageReply* reply);
  // Raw image bytes without framing; *got receives how many came.
  int bulkRead(uint8_t* out, size_t size, size_t* got);

  // The command set; out-parameters as the exports hand them over.
  int getVersion(uint8_t out[32]);
  int getSerialNumber(uint8_t out[64]);
  int setSerialNumber(const uint8_t* data, size_t n);
  int sensorCheck();
  int checkFlag(int* flag);
  int detectFinger(int* value);
  int imageArea(int* area);
  int generateTemplate(int a, int b);
  int uploadTemplate(int a, int b, uint8_t* out, uint16_t* length);
  int downloadTemplate(int a, int b, const uint8_t* data, size_t n);
  int match(int a, int b, int* result);
  int deleteTemplates(int a, int b);
  int lamp(int lamp, int on);
  int playVoice(int voice);
  // Images: 92160 bytes (or the 30400-byte small image); tag from the reply.
  int uploadImageWithOp(uint8_t* image, std::array<char, 4>* tag);
  int uploadImage(uint8_t* image, std::array<char, 4>* tag);
  int uploadSmallImage(uint8_t* image, std::array<char, 4>* tag);
  int authenticate(const uint8_t challenge[16], uint8_t answer[24]);
  int imageScore(int* score);
  int setMatchLevel(int level);
  int beep(int count, int duration);
  int generateTemplateAt(int a, int b);
  int matchScore(int a, int b, int* score);
  int search(int first, int last, uint16_t* result);
  int templateCapacity(uint16_t* capacity);
  int gbfpBegin();
  int gbfpEnd();
  int gbfpExtract(const uint8_t* image, uint8_t feature[512]);
  int gbfpMatch(const uint8_t f1[512], const uint8_t f2[512], float* score);

 private:
  // A command whose only phase is its reply: status checked, value out.
  int simple(uint16_t command, uint32_t parameter, int timeOut, uint32_t* value = nullptr);
  // Commands that answer a failing status with their value.
  int valueOnFailure(uint16_t command, int timeOut, StorageReply* reply);

  CUsbBase& t_;
  DriverHandle* h_;
};

}  // namespace dactyr
