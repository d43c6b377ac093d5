#pragma once
// Moving one command to the key and one answer back: the key's HID packets or
// its vendor SCSI command blocks, with the key taken for the exchange.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key_codes.h"
#include "platform/device_share.h"
#include "platform/fork_held.h"
#include "platform/hid.h"
#include "platform/scsi.h"

namespace tessik {

constexpr uint16_t kKeyVendorId = 0x574C;
constexpr uint16_t kKeyProductId = 0x3830;
// Only the first 23 characters are compared with the INQUIRY data from byte 8.
constexpr char kScsiIdentity[] = "KDW     Touch Safe 7400 ";
constexpr size_t kScsiIdentityCompared = 23;

constexpr size_t kMaxCommand = 4096;
constexpr size_t kAnswerArea = 65535;
constexpr size_t kNameListArea = 4177;
constexpr size_t kMaxPaths = 16;
constexpr size_t kMaxPathLength = 260;
constexpr int kDefaultTimeoutMs = 5000;

constexpr uint8_t kRequestLead = 0x99;
constexpr uint8_t kAnswerLead = 0xBB;
constexpr uint16_t kLastPacket = 0xFFFF;
constexpr size_t kPacketHeader = 5;
constexpr uint8_t kScsiSend = 0xD1;
constexpr uint8_t kScsiReceive = 0xD0;

// Who may use one open key now. The threads of this handle take turns in the
// order they came; the handle then takes the key from every other handle of
// any process and user (a lock on the key's device node), unless it holds
// the key already by SKF_LockDev. A thread's nested takes cost nothing.
// A child of fork finds every gate free: the threads that held or waited for
// a turn do not exist there.
class KeyGate {
 public:
  explicit KeyGate(qv::dev::DeviceShare* share);
  ~KeyGate();
  KeyGate(const KeyGate&) = delete;
  KeyGate& operator=(const KeyGate&) = delete;

  // Waits without limit; SAR_FAIL when the key cannot be taken at all.
  Rc enter();
  void leave();
  // SKF_LockDev and SKF_UnlockDev: the key stays this handle's between them.
  // timeoutMs < 0 waits without limit; SAR_TIMEOUTERR when the time passed.
  Rc lockDevice(int timeoutMs);
  void unlockDevice();
  qv::dev::DeviceShare* share() const { return share_; }

 private:
  // In line among this handle's threads; false when the deadline passed.
  bool takeTurn(int64_t deadline);
  void endTurn();
  // Each gate is held across fork.
  friend class qv::proc::ForkHeld<KeyGate>;
  void forkLock();
  void forkUnlock();
  void forkChild();

  qv::dev::DeviceShare* share_;
  std::mutex m_;
  std::condition_variable turn_;
  std::deque<uint64_t> line_;
  uint64_t nextTicket_ = 0;
  std::thread::id owner_;
  int depth_ = 0;
  bool tookKey_ = false;  // this turn took the key (not held by SKF_LockDev)
};

// An open key: its HID interface (with the report lengths read at open) or
// its CD-ROM interface.
struct KeyDevice {
  std::string path;
  std::unique_ptr<qv::dev::HidDevice> hid;
  std::unique_ptr<qv::dev::ScsiDevice> scsi;
  std::unique_ptr<KeyGate> gate;
};

// Per-call state of one export.
struct KeyChannel {
  uint16_t lastStatus = 0;
};

// Paths of the keys present on each interface, at most 16 each.
std::vector<std::string> FindHidKeys();
std::vector<std::string> FindScsiKeys();
// Paths as a list of zero-terminated names and one more zero; SAR_FAIL when
// it would not fit its area. No path: an empty list.
Rc BuildNameList(const std::vector<std::string>& paths, std::vector<char>* out);

// Opens a key that the search finds under this name.
Rc ConnectKey(const char* path, std::shared_ptr<KeyDevice>* out);

// Holds the key across the commands of one operation that must reach it as
// one unit (a challenge and its answer, a digest and its use); every
// exchange inside takes it again at no cost. A key that cannot be taken
// leaves rc() set, and the operation must not go on. No device: nothing to
// hold (its exchange fails on its own).
class KeyHold {
 public:
  explicit KeyHold(KeyDevice* dev);
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;
  Rc rc() const { return rc_; }

 private:
  KeyGate* gate_ = nullptr;
  Rc rc_ = SAR_OK;
};

// One command and its answer. *answerLength: in the most wanted, out the
// number received.
Rc KeyExchange(KeyChannel& ch, KeyDevice* dev, const uint8_t* cmd, size_t cmdLength, int sendTimeoutMs,
               uint8_t* answer, uint16_t* answerLength, int recvTimeoutMs);

// Data bytes of one HID packet: the report less its id byte and the packet
// header; 0 for a report too short to carry any.
inline size_t PacketData(uint16_t inputReportLength) {
  return inputReportLength > kPacketHeader + 1 ? inputReportLength - kPacketHeader - 1 : 0;
}

}  // namespace tessik
