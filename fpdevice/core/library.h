#pragma once
// Device search, paths and handles, and the library-wide objects every
// exchange with a reader goes through.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dactyr.h"
#include "platform/named_mutex.h"
#include "transport.h"

enum TransportType : int32_t { kTransportHid = 0, kTransportStorage = 1, kTransportVirtualSerial = 2, kTransportSerial = 3 };

namespace dactyr {
struct CommandSet;
}

// device: a DriverHandle (HID, mass storage) or a CComPort (serial).
// commands: the transport's command set, chosen when the handle opens.
struct DeviceHandle {
  void* device = nullptr;
  int32_t transport = kTransportHid;
  const dactyr::CommandSet* commands = nullptr;
};

namespace dactyr {

// The named mutex that serialises every exchange with a standard reader,
// across threads, libraries and processes. It is taken only through KSRHold.
class KSRMutex {
 public:
  explicit KSRMutex(const char* name) : mutex_(name) {}
  virtual ~KSRMutex() = default;

 private:
  friend class KSRHold;
  qv::dev::NamedMutex mutex_;
};

// Holds a KSRMutex for one scope, waiting without time-out. False when it
// cannot be had (the user has no folder that no other user could make first,
// its lock file could not be made safely, or the turn was not kept): the
// caller then answers its failure code and leaves the device alone.
class KSRHold {
 public:
  explicit KSRHold(KSRMutex& m) : hold_(m.mutex_) {}
  explicit operator bool() const { return static_cast<bool>(hold_); }

 private:
  qv::dev::NamedMutex::Hold hold_;
};

// Holds a HID or mass-storage reader for one exchange, taken after the
// library mutex: that mutex keeps out this user's processes only, the
// reader's own share (a lock on its device node) keeps out every other user
// of the node too. Waits without time-out; false when the device offers no
// share or the turn cannot be kept, and then the caller answers its failure
// code and leaves the device alone. No device at all needs no hold; serial
// ports need none either (their open is exclusive).
class ReaderHold {
 public:
  explicit ReaderHold(DriverHandle* d) { take(d); }
  explicit ReaderHold(const DeviceHandle* h);
  ~ReaderHold();
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  void take(DriverHandle* d);
  qv::dev::DeviceShare* taken_ = nullptr;
  bool ok_ = true;
};

// The raw image of the last upload. Uploads on several threads replace it
// under its own lock, so no reader ever sees a half-freed copy.
class LastImageStore {
 public:
  void clear();
  void replace(const uint8_t* data, size_t size);
  std::vector<uint8_t> copy() const;

 private:
  friend struct Library;
  mutable std::mutex m_;
  std::vector<uint8_t> data_;
};

struct Library {
  CHidBase hid;
  CUsbBase storage;
  CUsbBase gbfp;
  // The feature interface's own device; null while none is open. Guarded
  // by the library mutex.
  DriverHandle* gbfpDevice = nullptr;
  KSRMutex mutex{"DactyrLib"};
  LastImageStore lastImage;
  // Handles this library gave out; a close of anything else is refused
  // instead of freeing foreign memory.
  std::mutex handlesMutex;
  std::set<DeviceHandle*> handles;

  bool isLive(DeviceHandle* h);
  // Fork waits for these short locks (never held while taking another): a
  // child must never find one held by a thread it does not have.
  void lockForFork();
  void unlockAfterFork();
};

Library& Lib();

// True while one of the library's callbacks runs on this thread: an export
// called from it would break into the exchange in progress, so it is refused.
bool& InLibraryCallback();

enum class PortKind { Matching, Others, All };
// Serial port numbers of the platform's port directory, sorted, at most 256.
std::vector<int> EnumeratePorts(PortKind kind, uint16_t vendorId, uint16_t productId);
std::string SerialPath(int port, int baud, bool isVirtual);
int ClassifyPath(const char* path);

int GetDevNum(const DeviceSearchDesc* desc, int* count);
int GetDevPath(const DeviceSearchDesc* desc, PathSlot* paths, int* count);
int OpenHandle(const char* path, DeviceHandle** handle);
int CloseHandle(DeviceHandle* handle);
int OpenDevice(DeviceHandle** handle);

}  // namespace dactyr
