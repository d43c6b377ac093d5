#pragma once
// The security chip behind HID command 0x61: chip messages and their
// parser (pure), the five ways a message travels, the chip's command set,
// the chip's firmware update and the NR variant's commands. Callers hold
// the library mutex for a whole operation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hid_protocol.h"

namespace dactyr {

enum ChipCommand : uint8_t {
  kChipVersion = 0x34,
  kChipRandom = 0x41,
  kChipImportCert = 0x42,
  kChipExportCert = 0x43,
  kChipSm3 = 0xF0,
  kChipEncrypt = 0xF1,
  kChipDecrypt = 0xF2,
  kChipDownData = 0xF3,
  kChipUpKey = 0xF4,
  kChipDeleteKey = 0xF5,
  kChipCheckKey = 0xF6,
  kChipDownKey = 0xF7,
  kChipGenSm2 = 0xF9,
  kChipSm2Encrypt = 0xFA,
  kChipSm2Decrypt = 0xFB,
  kChipSm2Sign = 0xFC,
  kChipSm2Verify = 0xFD,
  kChipSm2PublicKey = 0xFE,
};

// HID commands of the tunnel, the firmware update and the NR variant.
enum ChipHidCommand : uint8_t {
  kHidChipTunnel = 0x61,
  kHidRsaKey = 0x68,
  kHidNrPlain = 0x69,
  kHidNrEncrypted = 0x6A,
  kHidNrTemplate = 0x6B,
  kHidNrRsaEncrypt = 0x6C,
  kHidFirmwareBlock = 0x73,
  kHidFirmwareDone = 0x75,
  kHidGenTzAt = 0x5B,
};

enum ChipResult : int {
  kChipOk = 0,
  kChipNoStx = 12,
  kChipNoEtx = 13,
  kChipBadXor = 14,
  kChipStatus = 16,
  kChipFailed = -1,
  kChipShortFirmware = -2,
  kChipNoFinger = -3,
  kChipSendFailed = -8,
  kChipReadFailed = -9,
  kChipRefused = -19,
  kChipBadAnswer = -20,
  kChipRandomCount = -21,
  kChipKeyCheck = -22,
  kChipTooLong = -23,
};

// Areas messages are built and answers collected in.
constexpr size_t kChipArea = 10240;
constexpr size_t kChipLargeArea = 30720;
// Largest answer data of each area: the area less the answer's 7 bytes of framing.
constexpr size_t kChipMaxData = kChipArea - 7;
constexpr size_t kChipLargeMaxData = kChipLargeArea - 7;
constexpr uint16_t kLastPiece = 0xFFFF;

constexpr char kFirmwareSignature[8] = {'Q', 'a', 'r', 'v', 'e', 'n', 'I', 'D'};
constexpr size_t kFirmwareBlock = 8192;
constexpr size_t kFirmwareHeader = 12;
constexpr size_t kNrArea = 8192;
// The NR template answers gathered from eight replies.
constexpr size_t kNrTemplateArea = 1024;
constexpr size_t kNrInput = 512;

// 0x02, big-endian n + 4, command, 0 0 0, data, XOR from offset 1, 0x03.
std::vector<uint8_t> BuildChipMessage(uint8_t command, const uint8_t* data, size_t n);
// Parses an answer of at most `available` bytes: 0 with the data copied
// out, or 12, 13, 14, 16. Data longer than capacity, or a length that runs
// past what arrived, is refused with 14.
int ParseChipAnswer(const uint8_t* msg, size_t available, uint8_t* out, size_t capacity, size_t* outLength);

// The 12-byte header of firmware block `number` (from 1).
std::vector<uint8_t> FirmwareBlockHeader(uint16_t number);
// Block i of a firmware image: offset and amount of image bytes it carries
// and the amount sent after the header (the last block ends in zero bytes).
struct FirmwareBlock {
  size_t offset = 0;
  size_t bytes = 0;
  size_t sent = 0;
};
std::vector<FirmwareBlock> FirmwareBlocks(size_t length);

// Chip request data pieces: single bytes, and little-endian u32 lengths
// followed by their bytes.
class ChipData {
 public:
  ChipData& byte(int v) {
    d_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  ChipData& u16(int v) {
    byte(v & 0xFF);
    return byte((v >> 8) & 0xFF);
  }
  ChipData& block(const uint8_t* p, size_t n);
  const std::vector<uint8_t>& bytes() const { return d_; }

 private:
  std::vector<uint8_t> d_;
};

using ProgressCallback = void (*)(int total, int index);
using PromptCallback = void (*)(const char* text);

class ChipChannel {
 public:
  explicit ChipChannel(HidChannel hid) : hid_(hid) {}

  // The five transfers. Each builds the message of cmd and data in an area
  // of `area` bytes and leaves the answer's data in *answer.
  int patternA(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer);
  int patternB(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer, size_t area = kChipArea);
  int patternC(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer);
  int patternD(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer);
  int patternE(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer, size_t area);

  // Chip commands: answers go to out (sized as the header documents) and
  // their length to *outLength.
  int version(char* text, size_t capacity);
  int random(int count, uint8_t* out);
  int importCertificate(int id, const uint8_t* cert, size_t n);
  int exportCertificate(int id, uint8_t* out, int* outLength);
  int sm3(const uint8_t* in, size_t n, uint8_t* out, int* outLength);
  int cipher(uint8_t cmd, int b1, int b2, const uint8_t* in, size_t n, uint8_t* out, int* outLength);
  int downData(const std::vector<uint8_t>& head, int r, const uint8_t* in, size_t n, uint8_t* out, int* outLength);
  int upKey(int id, uint8_t* out, int* outLength);
  int deleteKey(int id);
  int checkKey();
  int downKey(int a, int b, int c, int e, const uint8_t* key, size_t d);
  int genSm2(int id);
  int sm2(uint8_t cmd, int id, const std::vector<const uint8_t*>& blocks, const std::vector<size_t>& lengths,
          uint8_t* out, int* outLength);

  // Firmware blocks through 0x73, with the progress callback.
  int updateFirmware(const uint8_t* image, size_t length, ProgressCallback progress);
  int firmwareDone();
  int downloadRsaKey(const uint8_t* key, size_t n);

  // NR variant.
  int nrExtract(uint8_t cmd, uint8_t* out, int* outLength);
  int nrTemplate(int timeOut, int v, uint8_t* out, int* outLength, PromptCallback prompt);
  int nrEncrypt(const uint8_t* in, size_t n, uint8_t* out, int* outLength);

 private:
  int single(uint8_t cmd, const std::vector<uint8_t>& data, size_t area, std::vector<uint8_t>* message);
  // One confirmed reply of the reader into report: its data in *d, *dn.
  int reply(uint8_t (&report)[4096], const uint8_t** d, size_t* dn);
  int replyMessage(std::vector<uint8_t>* answer, size_t area);
  int replyPieces(std::vector<uint8_t>* answer, size_t area);
  int nrAnswer(uint8_t* out, int* outLength);

  HidChannel hid_;
};

}  // namespace dactyr
