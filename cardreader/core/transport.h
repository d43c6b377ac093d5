#pragma once
// The reader over HID: found, opened exclusively, used for one command and
// closed again; or used on a handle that the caller opened.
#include <cstdint>
#include <memory>
#include <string>

#include "frame.h"
#include "platform/hid.h"

namespace nymbra {

inline constexpr uint16_t kReaderVendor = 0x10C4;
inline constexpr uint16_t kReaderProduct = 0x0007;
inline constexpr int kMaxReaders = 16;
// Every caller passes it; it bounds the wait for the reply.
inline constexpr int kReplyTimeoutMs = 5000;
// How long a command waits for a reader that another user holds before it
// answers as the transport failure of an open. Waiters get the reader in
// the order they came.
inline constexpr int kReaderWaitMs = 5000;

struct DeviceEntry {
  uint16_t vendorId;
  uint16_t productId;
  int index;  // running index among the matches
};

// Number listed (at most capacity), or -1 when enumeration fails.
int HidFindDevices(uint16_t vid, uint16_t pid, DeviceEntry* list, int capacity);
// The n-th match opened for this caller alone, its input queue drained;
// null when it cannot be opened or another user holds it (then *busy is set).
// A reader that others hold or wait for is waited for up to waitMs, in turn.
std::unique_ptr<qv::dev::HidDevice> HidOpenDevice(uint16_t vid, uint16_t pid, int n, bool* busy = nullptr,
                                                  int waitMs = 0);

int SendFrame(qv::dev::HidDevice* h, Command c, uint16_t n, const uint8_t* data);
// length: capacity in, data length out. 0 or kNoReader.
int ReceiveReply(qv::dev::HidDevice* h, uint8_t status[3], uint8_t* data, uint16_t* length, int timeoutMs);

// One command on the first reader (or on the reader this thread holds): 0,
// kNoReader, kOpenFailed, kSendFailed or kNoReply. A reader that another user
// holds is waited for up to kReaderWaitMs. status and out may be null when no
// reply data is wanted.
int Transact(Command c, uint16_t n, const uint8_t* data, uint8_t* status, uint16_t* length, uint8_t* out,
             int timeoutMs = kReplyTimeoutMs);
int TransactOnHandle(qv::dev::HidDevice* h, Command c, uint16_t n, const uint8_t* data, uint8_t* status,
                     uint16_t* length, uint8_t* out, int timeoutMs = kReplyTimeoutMs);

// The first reader taken for a read of several commands (identity card, EMV
// card, card power on and off): no other process or thread gets a command in
// between, which could change the reader mode or the card's state under the
// read. Commands of the holding thread go to the held reader; holds nest on
// one thread. A reader held by another user is waited for up to
// kReaderWaitMs; when it cannot be taken, every command of the hold fails at
// once with the open's code.
class ReaderHold {
 public:
  ReaderHold();
  ~ReaderHold();
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;
  // The reader was found but another user held it past the wait.
  bool busy() const;

  struct Held;  // the taken reader, shared by the nested holds of a thread

 private:
  std::unique_ptr<Held> own_;  // the outermost hold's; nested holds share it
};

// A reader handle given by a caller: the descriptor of an open hidraw node
// (duplicated; the caller keeps its own). Null for an invalid descriptor.
std::unique_ptr<qv::dev::HidDevice> DeviceOfHandle(int fd);

}  // namespace nymbra
