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
#include <memory>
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
  std::string exchangeKeyPem;  // the encryption key pair (PEM private key), for unwrapping and agreement
  std::string signKeyPem;      // the signature key pair (PEM private key)
};

struct KeyApp {
  uint16_t id = 0;
  // PIN keys only: the first 16 bytes of SHA-1 over the PIN padded to 16.
  std::array<uint8_t, 16> adminPinKey{}, userPinKey{};
  uint32_t adminMax = 0, userMax = 0, adminLeft = 0, userLeft = 0;
  uint32_t createFileRights = 0;
  bool adminIn = false, userIn = false;
  bool adminDefault = true, userDefault = true;  // never changed since creation
  std::map<std::string, KeyFile> files;
  std::map<std::string, KeyContainer> containers;
  uint16_t nextContainer = 1;
};

// One command as parsed by the key.
struct KeyApdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::vector<uint8_t> data;
  bool hasLe = false;
  uint16_t le = 0;
  const std::vector<uint8_t>* raw = nullptr;  // the whole command
};

// The first 16 bytes of SHA-1 over a PIN padded to 16: what the key stores.
std::array<uint8_t, 16> PinKey(const uint8_t* pin16);

struct KeySession;
struct KeyAgreement;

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
  std::map<uint8_t, int> failFirst;  // INS -> this many of its commands answer 6F00 before it works
  std::vector<uint8_t> process(const std::vector<uint8_t>& apdu);

  // ---- the key's state ----
  bool deviceAuthenticated = true;
  std::array<uint8_t, 16> devAuthKey{};  // SM4 key of device authentication
  std::string label = "QV KEY";
  std::string serial = "QV-SIM-0001";
  size_t devInfoLength = 288;  // bytes of the device-information answer
  bool deterministicRandom = false;  // random bytes count 01, 02, ... instead
  // Public key X || Y (32 bytes each) of a container's encryption key pair.
  std::vector<uint8_t> exchangePublic(const std::string& app, const std::string& container);
  // Session keys by number, as the key holds them; for tests.
  std::vector<uint8_t> sessionKey(uint16_t number);
  std::map<std::string, KeyApp> apps;
  KeyApp* appById(uint16_t id);
  KeyContainer* container(KeyApp& a, uint16_t id);

  // The key's stored state (not its login state) in a file, so a key can
  // outlive one model: applications, PIN keys and counters, files,
  // containers with their certificates and key pairs.
  bool save(const std::string& path) const;
  bool load(const std::string& path);
  bool loadText(const std::string& text);
  // That state as the file holds it.
  std::string stateText() const;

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
  std::vector<uint8_t> processCrypto(const KeyApdu& c);
  std::vector<uint8_t> pinCommand(const KeyApdu& c);
  std::vector<uint8_t> cipherCommand(const KeyApdu& c);
  std::vector<uint8_t> sessionCommand(const KeyApdu& c);
  std::vector<uint8_t> asymCommand(const KeyApdu& c);  // RSA and SM2 key pairs and operations
  std::vector<uint8_t> vendorPairCommand(const KeyApdu& c);
  std::vector<uint8_t> maintenanceCommand(const KeyApdu& c);
  uint16_t addSession(uint32_t alg, const std::vector<uint8_t>& key);
  std::vector<uint8_t> randomBytes(size_t n);
  uint8_t randomCounter_ = 0;
  void queueAnswer(int source, const std::vector<uint8_t>& answer);

  mutable std::mutex m_;
  std::map<int, Pending> partial_;
  std::map<int, std::deque<std::vector<uint8_t>>> out_;
  std::map<int, bool> readTimeoutLogged_;
  std::vector<KeyLogEntry> log_;
  std::vector<std::string> violations_;
  uint16_t nextApp_ = 1;
  // Cryptographic state: the last challenge, the digest in progress, session
  // keys and agreements in progress.
  std::optional<std::array<uint8_t, 8>> challenge_;
  std::shared_ptr<void> digest_;  // the digest in progress (an EVP_MD_CTX)
  std::map<uint16_t, std::shared_ptr<KeySession>> sessions_;
  uint16_t nextSession_ = 1;
  std::map<uint32_t, std::shared_ptr<KeyAgreement>> agreements_;
  uint32_t nextAgreement_ = 0x100;
};

// Writes text to a file, replacing what it held.
bool SaveText(const std::string& path, const std::string& text);

// Hex text of bytes, "80 22 00 00", for test messages.
std::string Hex(const std::vector<uint8_t>& v);
std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace sim
