#pragma once
// The fallback reader: a fingerprint reader behind a CD-ROM interface,
// driven with vendor SCSI commands. Transport (UsbComm), command layer
// (UsbDriver) and the process-wide table of up to 16 readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scsi.h"
#include "quality.h"

namespace prindle::fb {

constexpr int kMaxReaders = 16;
// INQUIRY bytes 8.. of the reader; compared over all but its last character.
constexpr char kReaderIdentity[] = "Velomar Finger Reader2  ";

enum Opcode : uint8_t {
  kOpInquiry = 0x12,
  kOpImageHalf = 0x70,
  kOpRequest = 0x71,
  kOpReply = 0x72,
  kOpCalibration = 0x73,
};
enum Command : uint16_t {
  kCmdVersion = 0xE003,
  kCmdDetect = 0xE010,
  kCmdInfoBlock = 0xE023,
  kCmdWriteCalibration = 0xE026,
};
constexpr uint16_t kStatusOk = 0x3000;
constexpr size_t kHalfBytes = 46080;
constexpr size_t kInfoBlockBytes = 256;
constexpr int kReplyTimeoutMs = 2000;
constexpr int kCommandTimeoutMs = 20000;
constexpr int kInquiryTimeoutMs = 4000;

// Pure protocol pieces.
std::array<uint8_t, 6> InquiryBlock();
// Transfer length in bytes 7 and 8, low byte first; byte 3 the flag.
std::array<uint8_t, 10> CommandBlock(uint8_t opcode, uint16_t length, uint8_t flag = 0);
std::vector<uint8_t> RequestMessage(uint16_t command, const uint8_t* params = nullptr, uint16_t paramLength = 0);
struct Reply {
  uint16_t status = 0;
  std::vector<uint8_t> data;  // the length field's bytes, within what came back
};
// False when fewer than 4 bytes came back.
bool ParseReply(const uint8_t* bytes, size_t n, Reply& out);
std::vector<uint8_t> CalibrationBytes(const LineList& rows, const LineList& columns);
// Reply capacities (header included).
constexpr size_t kVersionCapacity = 24, kDetectCapacity = 4, kInfoCapacity = 260, kCalWriteCapacity = 4;

using Handle = qv::dev::ScsiDevice*;

class UsbComm {
 public:
  UsbComm() = default;
  virtual ~UsbComm();
  UsbComm(const UsbComm&) = delete;
  UsbComm& operator=(const UsbComm&) = delete;

  static int inquiryMatches(Handle h, std::string_view identity);
  // Lists at most 16 matching paths; count counts every match. -1 only when
  // the CD-ROM interfaces cannot be listed; those that do not open are passed over.
  static int enumerate(std::string_view identity, std::vector<std::string>& paths, int* count);
  static int findDevices(int* count, std::string_view identity, std::vector<std::string>& paths);
  static int openPath(std::unique_ptr<qv::dev::ScsiDevice>& out, const std::string& path);
  int openSlot(int slot, std::string_view identity);
  int closeSlot(int slot);
  Handle slot(int slot) const;

  static int send(Handle h, const uint8_t* data, size_t length);
  static int writeWithRetry(Handle h, const uint8_t* data, size_t length);
  static int receive(Handle h, uint8_t* buffer, size_t* length);
  static int readWithTimeout(Handle h, uint8_t* buffer, size_t* length, int timeoutMs);
  static int readBlock(Handle h, uint8_t opcode, uint8_t* buffer, size_t* length, uint8_t flag);
  int writeSlot(int slot, const uint8_t* data, size_t length);
  int readSlot(int slot, uint8_t* buffer, size_t* length, int timeoutMs);

 private:
  std::unique_ptr<qv::dev::ScsiDevice> slots_[kMaxReaders];
};

class UsbDriver {
 public:
  virtual ~UsbDriver() = default;
  static int findReaders(int* count, std::vector<std::string>& paths);
  static int openPath(std::unique_ptr<qv::dev::ScsiDevice>& out, const std::string& path);
  static int readImage(Handle h, uint8_t* image, size_t length);
  static int readCalibration(Handle h, uint8_t* record, size_t length);
  static int readInfoBlock(Handle h, uint16_t index, uint8_t* out);
  static int readInfo(Handle h, uint8_t* out /* 1024 */);
  static int writeCalibration(Handle h, const LineList& rows, const LineList& columns);
  int getVersion(int slot, char* text);
  int detectFinger(int slot);
  int getVersionAt(int slot, char* text);
  int detectFingerAt(int slot);
  UsbComm& comm() { return comm_; }

 private:
  int32_t reserved_ = 0;
  UsbComm comm_;
};

// The table; codes as the fallback route expects them.
int InitFallbackTable();
int ResetFallbackTable();
int OpenSlotEntry(int slot);
int CloseSlotEntry(int slot);
int ReadSlotImage(int slot, uint8_t* image);
int ReadRawSlotImage(int slot, uint8_t* image);
int VersionAtSlot(int slot, char* text);
int DetectAtSlot(int slot);
int ReadDirectInfo(uint8_t* record /* 1024 */);
// The slot's calibration record as read at initialisation (tests).
bool SlotCalibration(int slot, CalibrationRecord* out);

// The info record of the reader's 1024 bytes of information.
void BuildInfoRecord(const uint8_t* info, uint8_t* record);

}  // namespace prindle::fb
