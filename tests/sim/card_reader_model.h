#pragma once
// A simulated card reader: the security module speaking the reader's frames,
// identity cards of the three text layouts, and contactless type A and B
// cards answering APDUs. It records every frame and every protocol violation
// of the host, and can be told to misbehave.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fork_held.h"
#include "platform/turn_queue.h"

namespace sim {

struct IdCardImage {
  std::vector<uint8_t> text;    // 256 bytes of UCS-2 little-endian
  std::vector<uint8_t> photo;   // 1024 bytes
  std::vector<uint8_t> finger;  // 1024 bytes, or none
};

// A contactless bank card behind the APDU exchange. Every command must be a
// well-formed short APDU ending in Le 00, else 67 00 and a violation.
struct EmvCard {
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> files;   // DF name -> FCI
  std::map<std::vector<uint8_t>, size_t> pdolLength;            // AID -> PDOL data length
  std::vector<uint8_t> gpo;                                     // GET PROCESSING OPTIONS answer
  std::map<std::pair<int, int>, std::vector<uint8_t>> records;  // (SFI, record); else 6A 83
  std::map<uint16_t, std::vector<uint8_t>> data;                // GET DATA by tag; else 6A 88
  // Exact command -> answer with status word, ahead of everything above.
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> answers;
};

struct ContactlessCard {
  char type = 'A';
  std::vector<uint8_t> findAnswer;  // identifier, then three bytes more
  std::vector<uint8_t> activation;  // answer to the reset of its type
  // Command and answer with status word; others are answered 6D 00.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> apdus;
  std::optional<EmvCard> emv;
};

enum class Fault {
  None,
  BadChecksum,  // the reply's checksum byte is wrong
  ShortFrame,   // the reply ends before its length says
  Busy,         // another user holds the reader: each refused claim counts
  Silence,      // no reply at all
};

struct FrameRecord {
  bool fromHost;
  std::vector<uint8_t> bytes;
};

class CardReaderModel {
 public:
  CardReaderModel();
  ~CardReaderModel();
  CardReaderModel(const CardReaderModel&) = delete;
  CardReaderModel& operator=(const CardReaderModel&) = delete;

  uint16_t vendorId = 0x10C4;
  uint16_t productId = 0x0007;
  std::vector<uint8_t> samId;
  std::vector<uint8_t> moduleInfo;
  std::vector<uint8_t> idCardUid;
  std::optional<IdCardImage> idCard;
  std::optional<ContactlessCard> icCard;
  // SW3 answered to a command (command, parameter) instead of its own.
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> statusOverride;
  // Replies of the identity-card read with this SW3 before it succeeds.
  int readRetries = 0;
  // Applied to the next faultCount replies (-1: to all).
  Fault fault = Fault::None;
  int faultCount = -1;
  // Empty input reports before each reply is ready.
  int replyDelay = 0;
  // A lock file whose flock stands for the exclusive open across processes.
  std::string lockPath;

  // Host side.
  bool claim();
  // The claim waited for up to waitMs; with a lock file, in turn with every
  // process and thread that waits for the same file.
  qv::dev::Claim claimInTurn(int waitMs);
  void release();
  bool output(const uint8_t* report, size_t n);  // SET_REPORT
  size_t input(uint8_t* buf, size_t capacity);   // GET_REPORT
  int openCount() const { return opens_; }

  // Every frame, while there is no log file.
  std::vector<FrameRecord> log() const;
  std::vector<std::string> violations() const;
  void clearLog();
  uint8_t readerMode() const { return mode_; }
  // The reader's mode as another process left it.
  void setReaderMode(uint8_t mode);
  // Appends every frame as a hex line ("> ..." host, "< ..." reader)
  // instead of keeping it.
  std::string logFile;
  // Called with each well-formed request frame before it is answered, for
  // tests that act in the middle of a read; it must not call the model.
  std::function<void(const std::vector<uint8_t>& frame)> onRequest;

 private:
  std::vector<uint8_t> answer(uint8_t cmd, uint8_t param, const std::vector<uint8_t>& data, uint8_t& sw3);
  std::vector<uint8_t> emvAnswer(const EmvCard& card, const std::vector<uint8_t>& apdu);
  int openLock() const;
  // fd: the open lock file (-1 without one), kept once the claim is taken;
  // wait: a TakeClaim (platform/turn_queue.h).
  bool claimWith(int fd, bool wait);
  void record(bool fromHost, const std::vector<uint8_t>& bytes);
  void violation(const std::string& what);

  // Each model is held across fork: a child has no claim of its parent's (as
  // with a device node's claim), and keeps no copy of its lock file's
  // description, which would hold the claim for the parent's lifetime and
  // its own.
  friend class qv::proc::ForkHeld<CardReaderModel>;
  void forkLock();
  void forkUnlock();
  void forkChild();

  mutable std::mutex mu_;
  bool claimed_ = false;
  int lockFd_ = -1;
  int opens_ = 0;
  uint8_t mode_ = 0;
  bool idFound_ = false, idSelected_ = false;
  bool icFound_ = false, icActive_ = false;
  std::vector<uint8_t> emvApp_;  // the selected application
  bool emvStarted_ = false;      // processing options given
  int readsRefused_ = 0;
  std::vector<uint8_t> pending_;
  int delayLeft_ = 0;
  std::vector<FrameRecord> log_;
  std::vector<std::string> violations_;
};

// Text of an identity card: fields {(first byte, end byte), UTF-8 text},
// blank-padded; the type character at bytes 248-249 (' ', 'J' or 'I').
std::vector<uint8_t> CardText(char type, const std::vector<std::pair<std::pair<size_t, size_t>, std::string>>& fields);
// A fingerprint feature of the template format with the finger position.
std::vector<uint8_t> Feature(uint8_t position, uint8_t seed);

// Generated cards (numbers with a region code that does not exist and a
// wrong check digit: nobody's).
IdCardImage ResidentCard(bool withFingers = true);
IdCardImage PermitCard();
IdCardImage ForeignCard();
ContactlessCard TypeACard();
ContactlessCard TypeBCard();

// Bank cards made of generated data: card numbers that pass the Luhn check
// under the industry digit 0, which no payment card issuer uses.
std::vector<uint8_t> Tlv(uint16_t tag, const std::vector<uint8_t>& value);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);
std::string LuhnComplete(const std::string& digits);  // digits and their check digit
std::vector<uint8_t> Bcd(const std::string& digits);  // padded with F
inline const std::vector<uint8_t> kPbocDebitAid = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x01};
inline const std::vector<uint8_t> kPbocCreditAid = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x02};
// Debit: one application with a 33-byte PDOL, a 19-digit number, the holder's
// name and identity, electronic cash by GET DATA.
ContactlessCard EmvDebitCard();
// Credit: two applications, the first refused; no PDOL; a 16-digit number.
ContactlessCard EmvCreditCard();
// Processing options answered in format 2 (template 77).
ContactlessCard EmvFormat2Card();

std::string Hex(const std::vector<uint8_t>& b);

}  // namespace sim
