#pragma once
// Device side of the fingerprint reader's HID protocol, for tests: it parses
// every output report the host writes, answers as a reader would, logs each
// request, records every protocol violation and can be told to misbehave.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chip_model.h"

namespace sim {

struct Request {
  int64_t atMs = 0;            // when it arrived, monotonic milliseconds
  int source = 0;              // which open device handle wrote it
  uint8_t command = 0;         // 0x53 for template packets
  std::vector<uint8_t> frame;  // the frame exactly, without report id and padding
  std::vector<uint8_t> data;   // the frame's data bytes
};

class HidReaderModel {
 public:
  // --- identity and state ---
  uint16_t vendorId = 0x821B;
  uint16_t productId = 0x0202;
  int reportLength = 65;           // input and output report length, id byte included
  bool descriptorReadable = true;  // false: the host cannot read the report lengths
  std::string version = "Velomar FP V2.31";
  std::string chipVersion = "Z32 V1.02";
  std::string bootVersion = "BOOT V1.00";
  std::string serialNumber = "SN20260001";
  std::vector<uint8_t> userInfo = {'u', 's', 'e', 'r'};
  uint16_t width = 256, height = 360;
  std::vector<uint8_t> image;  // width * height bytes; a test pattern when empty
  uint8_t sensor[8] = {'O', 'P', 'T', 0, 1, 2, 3, 4};
  bool fingerPresent = true;
  bool markImages = true;  // stamp the image mark into 256 x 360 images, as a genuine reader does
  // Every open handle receives its own copy of each input report, as hidraw
  // gives them; otherwise one queue serves whoever reads first.
  bool broadcast = false;
  uint8_t checkFlag = 1, imageArea = 87, matchResult = 1, matchScore = 93, baudCode = 4;
  uint16_t searchResult = 7, capacity = 1000, target1 = 0x0102, target2 = 0x0304;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> templates;  // by the two values of 0x51/0x52
  std::map<uint8_t, std::vector<uint8_t>> optic;  // raw data of 0xE1..0xE9, answered by their readers
  int matchLevel = 0;
  std::vector<uint8_t> voiceData, longData, indexedData;
  int voiceNumber = -1;
  // The security chip behind 0x61, the firmware blocks of 0x73 and the NR
  // variant (0x69 to 0x6C extract and encrypt instead of 0x6A switching USB).
  ChipModel chip;
  std::vector<std::vector<uint8_t>> firmwareBlocks;  // header and data of each, as received
  bool firmwareDone = false;
  bool nr = false;
  std::deque<bool> fingerScript;  // presence answered to the next 0x09 polls, then fingerPresent
  std::vector<uint8_t> nrTemplate = std::vector<uint8_t>(432, 0x7C);
  // 513-byte reports: the NR answer comes as a first reply of 64 data bytes
  // (filled with 0xEE) and then in eight replies as on 65-byte reports.
  bool nrLeadIn = false;
  std::vector<uint8_t> rsaKey;        // what 0x68 delivered (a DER public key encrypts 0x6C data)
  int nrTotal = -1;                   // >= 0: total announced in the 0x6C answer pieces

  // --- faults ---
  std::set<uint16_t> dropPackets;       // 0x0F packets left out of the first pass
  std::set<uint16_t> duplicatePackets;  // 0x0F packets sent twice
  int outOfRangeAfter = -1;             // after this 0x0F packet, one numbered past the end
  bool resendWrongNumber = false, resendShort = false;
  std::map<uint8_t, uint8_t> confirmation;  // command -> confirmation code answered
  std::set<uint8_t> silent;                 // commands left without an answer
  std::map<uint8_t, int> delayMs;           // command -> time before its answer is ready
  int replyLengthField = -1;                // >= 0: length field of the next reply
  bool badReplyHead = false;                // next reply starts with something else than 0xAA
  int templateBadChecksumAt = -1, templateBadConfAt = -1;  // device template packet index
  bool writeFails = false;                  // output reports are refused
  bool authWrongKey = false, authBadPadding = false;

  // --- observation ---
  std::vector<Request> log() const;
  std::vector<std::string> violations() const;
  void clearLog();
  void reset();  // drops unread answers and open transfers

  // Host side entries (called by the simulated device objects).
  void hostReport(int source, const uint8_t* report, size_t n);
  // A handle opened on the device (its copies start in broadcast mode).
  void attach(int source);
  // Waits for the next answer: 1 delivered, 0 time-out.
  int nextReport(int source, uint8_t* buf, size_t capacity, size_t* n, int timeoutMs);
  // Reports waiting for a handle.
  size_t pending(int source) const;
  // Takes every answer already queued for a source (socket-served mode).
  std::vector<std::vector<uint8_t>> takeAll(int source);

  // Image bytes as the model sends them.
  std::vector<uint8_t> imageBytes() const;
  uint8_t pixel(size_t i) const;

 private:
  struct Pending {
    int source;
    std::vector<uint8_t> bytes;
    int64_t readyAt;
  };
  enum class Open { None, TemplateIn, VoiceIn, LongIn, Resend };

  void violation(const std::string& what);
  void reply(int source, uint8_t cmd, uint8_t conf, const std::vector<uint8_t>& data, int64_t readyAt);
  void push(int source, std::vector<uint8_t> bytes, int64_t readyAt);
  void command(int source, const Request& r);
  void sendImagePackets(int source, const std::vector<uint8_t>& img, int64_t at);
  void sendStream(int source, uint8_t cmd, const std::vector<uint8_t>& img, int64_t at);
  void sendTemplate(int source, const std::vector<uint8_t>& t, int64_t at);
  void chipAnswer(int source, const std::vector<uint8_t>& message, int64_t at);
  void nrAnswer(int source, uint8_t cmd, int64_t at);
  void nrEncrypt(int source, const std::vector<uint8_t>& data, int64_t at);
  size_t replySize() const { return static_cast<size_t>(reportLength - 1); }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  std::map<int, std::deque<Pending>> copies_;  // broadcast mode, by handle
  std::vector<Request> log_;
  std::vector<std::string> violations_;
  Open open_ = Open::None;
  int openOwner = -1;
  uint8_t openCommand = 0;
  std::set<uint16_t> awaitingResend_;
  std::vector<uint8_t> incoming_;
  std::pair<uint16_t, uint16_t> incomingKey_{};
  uint16_t nextPiece_ = 0;
  uint32_t voiceLength_ = 0;
};

}  // namespace sim
