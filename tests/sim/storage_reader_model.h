#pragma once
// Device side of the reader's mass-storage protocol, for tests: it takes the
// payloads of the vendor SCSI commands, parses command and data blocks,
// answers as a reader would, logs each command with its data blocks, records
// protocol violations and can be told to misbehave.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

struct StorageRequest {
  int64_t atMs = 0;
  int source = 0;
  uint16_t command = 0;
  uint32_t parameter = 0;
  std::vector<uint8_t> block;                  // the 12-byte command block as sent
  std::vector<std::vector<uint8_t>> payloads;  // whole data blocks sent for it, framing included
  std::vector<size_t> pieces;                  // sizes of the transfers those blocks came in
  int replyTimeoutMs = -1;                     // time-out of the host's first read after the command
};

class StorageReaderModel {
 public:
  // --- identity and state ---
  std::string version = "Velomar FP MS V1.20";
  std::string serialNumber = "MS20260001";
  std::vector<uint8_t> image;       // 256 x 360; a test pattern when empty
  std::vector<uint8_t> smallImage;  // 152 x 200; a test pattern when empty
  std::array<char, 4> tag = {'O', 'P', 'T', 0};
  bool markImages = true;           // stamp the image mark as a genuine reader does
  bool fingerPresent = true;
  uint32_t sensorValue = 0, checkFlag = 1, imageArea = 87, imageScore = 66, genResult = 0, matchValue = 0,
           matchScore = 93, searchResult = 7, capacity = 1000, gbfpScore = 4250000;
  std::map<uint32_t, std::vector<uint8_t>> templates;  // by the command parameter
  std::vector<uint8_t> feature = std::vector<uint8_t>(512, 0x3C);
  // Data bytes of a template download; 0: a piece shorter than 65535 ends it.
  size_t downTzLength = 0;
  int lampParam = -1, voice = -1, level = -1, beepParam = -1;

  // --- faults ---
  std::map<uint16_t, uint16_t> status;  // command -> reply status (0x0030 otherwise)
  std::map<uint16_t, uint32_t> value;   // command -> reply value
  std::set<uint16_t> silent;            // commands left without any answer
  std::map<uint16_t, int> delayMs;      // command -> time before its answers are ready
  int replyLength = 12;                 // length of reply blocks: fewer cuts, more pads
  uint16_t closingStatus = 0x0030;
  bool badBlockChecksum = false;        // data blocks to the host carry a wrong checksum
  int shortBulkRead = -1;               // this read of a bulk image delivers shortBulkSize bytes
  size_t shortBulkSize = 0;
  bool authWrongKey = false, authBadPadding = false;

  // --- observation ---
  std::vector<StorageRequest> log() const;
  std::vector<std::string> violations() const;
  void clearLog();
  // The image the reader sends (marked when it marks), and the small one.
  std::vector<uint8_t> imageBytes() const;
  std::vector<uint8_t> smallImageBytes() const;

  // Host side entries: the payload of a send, and a receive of up to n bytes
  // (0 when nothing is ready).
  void hostSend(int source, const uint8_t* p, size_t n);
  size_t hostReceive(int source, uint8_t* p, size_t n, int timeoutMs);

 private:
  struct Unit {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    bool bulk = false;
    int reads = 0;
    int64_t readyAt = 0;
  };
  void violation(const std::string& what);
  void execute(int source, StorageRequest& r);
  void reply(uint32_t v, uint16_t st);
  void dataBlock(const std::vector<uint8_t>& data);
  // The next n data bytes from the host (0: one transfer, whatever its size).
  void expect(size_t n, std::function<void(std::vector<uint8_t>)> then);
  void finishInbound();

  mutable std::mutex m_;
  std::vector<StorageRequest> log_;
  std::vector<std::string> violations_;
  std::deque<Unit> out_;
  int owner_ = -1;
  bool expecting_ = false;
  size_t expectLen_ = 0;
  std::vector<uint8_t> inbound_;
  std::vector<size_t> inboundPieces_;
  std::function<void(std::vector<uint8_t>)> then_;
  bool replyRead_ = true;
  int64_t readyAt_ = 0;  // answers of the current command are held until then
};

}  // namespace sim
