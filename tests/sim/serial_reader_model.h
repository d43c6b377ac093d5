#pragma once
// Device side of the fingerprint reader on a serial line, for tests: it holds
// the master end of a pseudo-terminal and answers on it what the host writes
// to the slave end, in the reader's character and binary forms. It logs each
// request with the line speed it saw, records every protocol violation and
// can be told to misbehave.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"

namespace sim {

struct SerialRequest {
  int64_t atMs = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> line;  // the characters exactly as they arrived, 0x02 to 0x03
  int baud = 0;               // line speed when it arrived
};

class SerialReaderModel {
 public:
  SerialReaderModel();
  ~SerialReaderModel();
  SerialReaderModel(const SerialReaderModel&) = delete;
  SerialReaderModel& operator=(const SerialReaderModel&) = delete;

  // The slave end the host opens.
  const std::string& slavePath() const { return slave_; }
  // Line speed of the pseudo-terminal as the master sees it.
  int lineBaud() const;

  // --- state (set before the host talks; read after) ---
  std::string version = "Velomar FP SER V1.07";
  std::string serialNumber = "SN-SER-0001";
  std::vector<uint8_t> image;  // 92160 bytes; a test pattern when empty
  uint8_t sensor[4] = {'O', 'P', 'T', 0};
  bool markImages = true;
  uint8_t checkFlag = 1, matchResult = 1, matchScore = 77;
  int16_t imageArea = -5;
  uint16_t searchResult = 9, capacity = 300, target1 = 0x0102, target2 = 0x0304;
  uint32_t agingCounter = 0x01020304;
  int matchLevel = -1, baudCode = -1;
  std::vector<uint8_t> voiceArgs, beepArgs;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> templates;
  std::map<uint8_t, std::vector<uint8_t>> optic;  // raw data of 225, 226, 227, 231
  // Raw sensor image (40): extended form when rawWidth * rawHeight > 0,
  // else the packed 4-bit image (7488 bytes; a pattern when empty).
  std::vector<uint8_t> rawPacked;
  uint16_t rawWidth = 0, rawHeight = 0;

  // --- faults ---
  std::set<uint8_t> silent;              // commands left without an answer
  std::map<uint8_t, uint8_t> status;     // command -> status byte answered
  std::map<uint8_t, std::vector<uint8_t>> dataOf;  // command -> answer data instead of the usual
  bool badStart = false, badXor = false, noEnd = false;  // next character answer
  int lengthField = -1;                  // >= 0: length field of the next character answer
  int stallAfter = -1;                   // >= 0: the next answer stops after this many bytes
  int halfLength = 46086;                // length field of the image halves
  int rawLength = -1;                    // >= 0: length field of the packed raw answer
  bool rawBadXor = false, rawNoEnd = false;
  size_t rawShortBy = 0;                 // the extended raw image stops this many pixels early
  bool checkImageSpeed = true;           // halves at another speed than 115200 come out as garbage
  int halfDelayMs = 100;                 // pause before each half: the host switches its speed meanwhile

  // --- observation ---
  std::vector<SerialRequest> log() const;
  std::vector<int> halfBauds() const;  // speed seen as each image half went out
  std::vector<std::string> violations() const;
  void clearLog();
  // Waits until n requests have arrived (bounded); true when they did.
  bool waitRequests(size_t n, int timeoutMs) const;

  std::vector<uint8_t> imageBytes() const;
  std::vector<uint8_t> packedBytes() const;
  std::vector<uint8_t> extendedBytes() const;

  // The character answer as the reader sends it.
  static std::vector<uint8_t> EncodeAnswer(uint8_t status, uint8_t second, const std::vector<uint8_t>& data);

 private:
  void run();
  void request(const std::vector<uint8_t>& line);
  void answer(uint8_t cmd, std::vector<uint8_t> data);
  void sendHalf(uint8_t cmd);
  void sendRaw();
  bool writeAll(const std::vector<uint8_t>& bytes);
  void violation(const std::string& what);

  int master_ = -1;
  std::string slave_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<SerialRequest> log_;
  std::vector<int> halfBauds_;
  std::vector<std::string> violations_;
};

// A port directory listing simulated readers as COM ports.
class SimSerialPorts final : public qv::dev::PortDirectory {
 public:
  // Lists the reader as COMn; vid/pid 0 make an on-board port without USB ids.
  void add(int number, const SerialReaderModel& reader, uint16_t vid = 0, uint16_t pid = 0);
  std::vector<qv::dev::PortInfo> list() override { return ports_; }

 private:
  std::vector<qv::dev::PortInfo> ports_;
};

}  // namespace sim
