#pragma once
// A USB key as the key library sees it: HID packets or vendor SCSI command
// blocks carrying APDUs, and a key with applications, files with access
// rights, containers, certificates and PIN retry counters. Faults can be
// injected at the packet and the APDU level; every command is logged.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct KeyFile {
  uint32_t size = 0;
  uint32_t readRights = 0;  // as the host sent them, little-endian
  uint32_t writeRights = 0;
  std::vector<uint8_t> data;
};

struct KeyContainer {
  uint16_t id = 0;
  uint8_t type = 0;  // 0 empty, 1 RSA, 2 SM2
  std::optional<std::vector<uint8_t>> signCert, exchangeCert;
};

struct KeyApp {
  uint16_t id = 0;
  // PIN keys only: the first 16 bytes of SHA-1 over the PIN padded to 16.
  std::array<uint8_t, 16> adminPinKey{}, userPinKey{};
  uint32_t adminMax = 0, userMax = 0, adminLeft = 0, userLeft = 0;
  uint32_t createFileRights = 0;
  bool adminIn = false, userIn = false;
  std::map<std::string, KeyFile> files;
  std::map<std::string, KeyContainer> containers;
  uint16_t nextContainer = 1;
};

// One command as the key received it.
struct KeyLogEntry {
  int source = 0;                             // which open handle sent it
  std::vector<std::vector<uint8_t>> packets;  // HID reports as written, report id included
  std::vector<uint8_t> cdb;                   // SCSI send block
  std::vector<uint8_t> apdu;
  std::vector<uint8_t> answer;  // data and status word as sent back
  int sendTimeoutMs = -1;
  int recvTimeoutMs = -1;  // of the first answer read
};

struct KeyHidFaults {
  bool writeFails = false;
  bool wrongLead = false;       // answers lead with 0xBA
  bool firstSeqOne = false;     // the first answer packet carries sequence 1
  bool lengthPastReport = false;  // a length field larger than the packet holds
  int endless = 0;              // answer packets never end: this many, none with 0xFFFF
  bool dropAnswer = false;      // no answer: the host's read times out
  bool shortReport = false;     // the answer report is one byte short
};

class KeyModel {
 public:
  static constexpr size_t kMaxApps = 8;

  KeyModel();

  // ---- HID personality ----
  uint16_t reportLength = 65;
  KeyHidFaults hid;
  // A report written by the host (report id first) from one open handle.
  bool hostReport(int source, const uint8_t* report, size_t n, int timeoutMs);
  // The next answer report for that handle, without its id byte; false when
  // none is waiting (the host sees a time-out at once).
  bool nextReport(int source, uint8_t* buf, size_t cap, size_t* n, int timeoutMs);
  // Every report waiting for any handle, for a socket server.
  std::vector<std::vector<uint8_t>> takeAll(int source);
  // An answer the key sends late, after its command was given up.
  void injectStaleAnswer(int source);

  // ---- SCSI personality: the answer of the last command sent ----
  std::vector<uint8_t> scsiCommand(const std::vector<uint8_t>& apdu, const std::vector<uint8_t>& cdb, int timeoutMs);

  // ---- APDU level ----
  std::map<uint8_t, uint16_t> statusFor;                // INS -> forced status word
  class KeySensor* sensor = nullptr;                     // the fingerprint sensor and template slots
  std::map<uint8_t, std::vector<uint8_t>> answerFor;    // INS -> whole answer (data and status)
  std::vector<uint8_t> process(const std::vector<uint8_t>& apdu);

  // ---- the key's state ----
  bool deviceAuthenticated = true;
  std::map<std::string, KeyApp> apps;
  KeyApp* appById(uint16_t id);
  KeyContainer* container(KeyApp& a, uint16_t id);

  // The key's stored state (not its login state) in a file, so a key can
  // outlive one model: applications, PIN keys and counters, files,
  // containers and certificates.
  bool save(const std::string& path) const;
  bool load(const std::string& path);

  std::vector<KeyLogEntry> log() const;
  void clearLog();
  std::vector<std::string> violations() const;
  std::mutex& mutex() { return m_; }

 private:
  struct Pending {
    std::vector<uint8_t> apdu;
    KeyLogEntry entry;
    uint32_t nextSeq = 0;
  };
  std::vector<uint8_t> processLocked(const std::vector<uint8_t>& apdu);
  void queueAnswer(int source, const std::vector<uint8_t>& answer);

  mutable std::mutex m_;
  std::map<int, Pending> partial_;
  std::map<int, std::deque<std::vector<uint8_t>>> out_;
  std::map<int, bool> readTimeoutLogged_;
  std::vector<KeyLogEntry> log_;
  std::vector<std::string> violations_;
  uint16_t nextApp_ = 1;
};

// Hex text of bytes, "80 22 00 00", for test messages.
std::string Hex(const std::vector<uint8_t>& v);
std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace sim
