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

struct DeviceEntry {
  uint16_t vendorId;
  uint16_t productId;
  int index;  // running index among the matches
};

// Number listed (at most capacity), or -1 when enumeration fails.
int HidFindDevices(uint16_t vid, uint16_t pid, DeviceEntry* list, int capacity);
// The n-th match opened for this caller alone, its input queue drained;
// null when it cannot be opened or another user holds it.
std::unique_ptr<qv::dev::HidDevice> HidOpenDevice(uint16_t vid, uint16_t pid, int n);

int SendFrame(qv::dev::HidDevice* h, Command c, uint16_t n, const uint8_t* data);
// length: capacity in, data length out. 0 or kNoReader.
int ReceiveReply(qv::dev::HidDevice* h, uint8_t status[3], uint8_t* data, uint16_t* length, int timeoutMs);

// One command on the first reader: 0, kNoReader, kOpenFailed, kSendFailed
// or kNoReply. status and out may be null when no reply data is wanted.
int Transact(Command c, uint16_t n, const uint8_t* data, uint8_t* status, uint16_t* length, uint8_t* out,
             int timeoutMs = kReplyTimeoutMs);
int TransactOnHandle(qv::dev::HidDevice* h, Command c, uint16_t n, const uint8_t* data, uint8_t* status,
                     uint16_t* length, uint8_t* out, int timeoutMs = kReplyTimeoutMs);

// A reader handle given by a caller: the descriptor of an open hidraw node
// (duplicated; the caller keeps its own). Null for an invalid descriptor.
std::unique_ptr<qv::dev::HidDevice> DeviceOfHandle(int fd);

}  // namespace nymbra
