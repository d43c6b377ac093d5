#include "library.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_sets.h"
#include "hid_protocol.h"

namespace dactyr {

void LastImageStore::clear() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<uint8_t>().swap(data_);
}

void LastImageStore::replace(const uint8_t* data, size_t size) {
  std::vector<uint8_t> fresh(data, data + size);
  std::lock_guard<std::mutex> g(m_);
  data_.swap(fresh);
}

std::vector<uint8_t> LastImageStore::copy() const {
  std::lock_guard<std::mutex> g(m_);
  return data_;
}

bool Library::isLive(DeviceHandle* h) {
  std::lock_guard<std::mutex> g(handlesMutex);
  return handles.count(h) != 0;
}

ReaderHold::ReaderHold(const DeviceHandle* h) {
  if (h && (h->transport == kTransportHid || h->transport == kTransportStorage))
    take(static_cast<DriverHandle*>(h->device));
}

void ReaderHold::take(DriverHandle* d) {
  if (!d) return;
  qv::dev::DeviceShare* share = d->share();
  ok_ = share && share->take(-1) == qv::dev::TakeResult::Taken;
  if (ok_) taken_ = share;
}

ReaderHold::~ReaderHold() {
  if (taken_) taken_->give();
}

// None of them is held while another lock is taken: fork may take them in
// any order beside the platform's own.
void Library::lockForFork() {
  handlesMutex.lock();
  lastImage.m_.lock();
}

void Library::unlockAfterFork() {
  lastImage.m_.unlock();
  handlesMutex.unlock();
}

Library& Lib() {
  static Library lib;
  static const bool forkHandlers = (::pthread_atfork([] { Lib().lockForFork(); }, [] { Lib().unlockAfterFork(); },
                                                     [] { Lib().unlockAfterFork(); }),
                                    true);
  (void)forkHandlers;
  return lib;
}

bool& InLibraryCallback() {
  thread_local bool inside = false;
  return inside;
}

// ---- search ----

namespace {

// Four hexadecimal digits after the first marker; -1 when absent.
long HexAfter(const std::string& s, const char* marker) {
  auto at = s.find(marker);
  if (at == std::string::npos) return -1;
  std::string digits = s.substr(at + std::strlen(marker), 4);
  if (digits.size() != 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
  return std::strtol(digits.c_str(), nullptr, 16);
}

// The number between "(COM" and the next ")"; 0 when there is none.
int PortNumber(const std::string& friendly) {
  auto at = friendly.find("(COM");
  if (at == std::string::npos) return 0;
  auto close = friendly.find(')', at);
  if (close == std::string::npos) return 0;
  std::string digits = friendly.substr(at + 4, close - at - 4);
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(digits.c_str());
}

struct Block {
  std::vector<std::string> paths;
  int count = 0;
};

Block HidBlock(const DeviceSearchDesc& d, bool withPaths) {
  Block b;
  if (d.hidProductId == 0 && d.hidVendorId == 0) return b;
  HidDeviceId id{d.hidVendorId, d.hidProductId};
  PathSlot slots[kPathSlots] = {};
  Lib().hid.findDevices(&id, &b.count, slots);
  if (withPaths)
    for (int i = 0; i < std::min(b.count, kPathSlots); ++i) b.paths.emplace_back(slots[i]);
  return b;
}

Block StorageBlock(const DeviceSearchDesc& d, bool withPaths) {
  Block b;
  char identity[kPathLength + 1] = {};
  std::memcpy(identity, d.identity, kPathLength);  // the caller's text may lack its terminator
  if (identity[0] == 0) return b;
  PathSlot slots[kPathSlots] = {};
  Lib().storage.findDevices(identity, &b.count, slots);
  if (withPaths)
    for (int i = 0; i < std::min(b.count, kPathSlots); ++i) b.paths.emplace_back(slots[i]);
  return b;
}

Block SerialBlock(PortKind kind, const DeviceSearchDesc& d, bool isVirtual, bool withPaths) {
  Block b;
  std::vector<int> ports = EnumeratePorts(kind, d.serialVendorId, d.serialProductId);
  b.count = static_cast<int>(ports.size());
  if (withPaths)
    for (size_t i = 0; i < ports.size() && i < static_cast<size_t>(kPathSlots); ++i)
      b.paths.push_back(SerialPath(ports[i], d.baud, isVirtual));
  return b;
}

}  // namespace

std::vector<int> EnumeratePorts(PortKind kind, uint16_t vendorId, uint16_t productId) {
  std::vector<int> ports;
  for (const qv::dev::PortInfo& p : qv::dev::Ports().list()) {
    int n = PortNumber(p.friendlyName);
    if (n < 1) continue;
    if (kind != PortKind::All) {
      if (p.instanceId.empty()) continue;
      long vid = HexAfter(p.instanceId, "VID_"), pid = HexAfter(p.instanceId, "PID_");
      bool match = vid >= 0 && pid >= 0 && vid == vendorId && pid == productId;
      if (match != (kind == PortKind::Matching)) continue;
    }
    if (ports.size() < 256) ports.push_back(n);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::string SerialPath(int port, int baud, bool isVirtual) {
  char text[64];
  std::snprintf(text, sizeof text, port <= 8 ? "COM%d-BAUD%d%s" : "\\\\.\\COM%d-BAUD%d%s", port, baud,
                isVirtual ? "-Virtual" : "");
  return text;
}

int ClassifyPath(const char* path) {
  if (!path) return -1;
  const char* markers[] = {"hid#", "usbstor#", "Virtual", "COM"};
  for (int i = 0; i < 4; ++i)
    if (std::strstr(path, markers[i])) return i;
  return -1;
}

int GetDevNum(const DeviceSearchDesc* desc, int* count) {
  if (!desc || !count) return -1;
  int n = HidBlock(*desc, false).count + StorageBlock(*desc, false).count;
  if (desc->serialProductId != 0 && desc->serialVendorId != 0)
    n += SerialBlock(PortKind::Matching, *desc, true, false).count;
  if (desc->includeSerial != 0) n += SerialBlock(PortKind::All, *desc, false, false).count;
  *count = n;
  return 0;
}

int GetDevPath(const DeviceSearchDesc* desc, PathSlot* paths, int* count) {
  if (!desc || !paths || !count) return -1;
  Block blocks[4];
  blocks[0] = HidBlock(*desc, true);
  blocks[1] = StorageBlock(*desc, true);
  if (desc->serialProductId != 0 && desc->serialVendorId != 0)
    blocks[2] = SerialBlock(PortKind::Matching, *desc, true, true);
  if (desc->includeSerial != 0) blocks[3] = SerialBlock(PortKind::Others, *desc, false, true);
  int total = 0, placed = 0;
  for (const Block& b : blocks) {
    total += b.count;
    // A block goes in whole or not at all.
    if (b.count >= 1 && total <= kPathSlots && placed + static_cast<int>(b.paths.size()) <= kPathSlots) {
      for (const std::string& p : b.paths) {
        std::memset(paths[placed], 0, kPathLength);
        std::memcpy(paths[placed], p.data(), std::min(p.size(), static_cast<size_t>(kPathLength - 1)));
        ++placed;
      }
    }
  }
  *count = total;
  return 0;
}

// ---- handles ----

namespace {

void ReleaseDevice(DeviceHandle* h) {
  if (!h->device) return;
  if (h->transport == kTransportHid) Lib().hid.closeDevice(static_cast<DriverHandle*>(h->device));
  else if (h->transport == kTransportStorage) Lib().storage.closeDevice(static_cast<DriverHandle*>(h->device));
  else delete static_cast<CComPort*>(h->device);
  h->device = nullptr;
}

int OpenSerial(const char* path, DeviceHandle* h) {
  const char* cut = std::strstr(path, "-BAUD");
  if (!cut) return -1;
  std::string name(path, static_cast<size_t>(cut - path));
  // Digits up to "-Virtual" or the end; a rate the line cannot take still
  // opens the port, as the line settings are not checked.
  long baud = std::clamp<long>(std::strtol(cut + 5, nullptr, 10), 0, INT_MAX);
  auto* port = new CComPort;
  h->device = port;
  return port->openPort(name.c_str(), static_cast<int>(baud)) == 0 ? 0 : -1;
}

}  // namespace

int OpenHandle(const char* path, DeviceHandle** handle) {
  // From a callback the reader is held by the exchange in progress: an open
  // would wait for it for ever.
  if (!handle || InLibraryCallback()) return -1;
  int transport = ClassifyPath(path);
  if (transport < 0) return -1;
  Library& lib = Lib();
  lib.lastImage.clear();
  auto* h = new (std::nothrow) DeviceHandle;
  if (!h) return -1;
  h->transport = transport;
  h->commands = CommandsFor(transport);
  int rc = -1;
  // Without the lock the device is not opened at all.
  if (KSRHold g(lib.mutex); g) {
    if (transport == kTransportHid) {
      DriverHandle* dh = nullptr;
      lib.hid.openDevice(path, &dh);  // its result is not consulted: the connect check decides
      h->device = dh;
      ReaderHold r(dh);
      rc = r ? HidChannel(lib.hid, dh).connect() : -1;
    } else if (transport == kTransportStorage) {
      DriverHandle* dh = nullptr;
      rc = lib.storage.openDevice(path, &dh) == 0 ? 0 : -1;
      h->device = dh;
      // Nothing is sent yet, but a reader that cannot be kept from its other
      // users is not given out.
      if (rc == 0 && !ReaderHold(dh)) rc = -1;
    } else {
      rc = OpenSerial(path, h);
    }
    if (rc != 0) ReleaseDevice(h);
  }
  if (rc != 0) {
    delete h;
    return rc;
  }
  {
    std::lock_guard<std::mutex> g(lib.handlesMutex);
    lib.handles.insert(h);
  }
  *handle = h;
  return 0;
}

int CloseHandle(DeviceHandle* handle) {
  // From a callback the handle may be the one the exchange in progress uses.
  if (!handle || InLibraryCallback()) return -1;
  Library& lib = Lib();
  int rc = 0;
  {
    // Without the lock the handle stays open and live: an exchange of
    // another thread may still be using it, and a later close releases it.
    KSRHold g(lib.mutex);
    if (!g) return -1;
    {
      std::lock_guard<std::mutex> l(lib.handlesMutex);
      if (lib.handles.erase(handle) == 0) return -1;
    }
    if (handle->transport < kTransportHid || handle->transport > kTransportSerial) rc = -1;
    else ReleaseDevice(handle);
  }
  delete handle;
  return rc;
}

int OpenDevice(DeviceHandle** handle) {
  if (!handle || InLibraryCallback()) return -1;
  DeviceSearchDesc desc{};
  desc.hidProductId = 0x0202;
  desc.hidVendorId = 0x821B;
  std::strcpy(desc.identity, "Velomar Finger Captuer  0100");
  // A fresh table each time: a slot left from an earlier search must not be
  // opened.
  PathSlot found[kPathSlots] = {};
  int count = 0;
  GetDevPath(&desc, found, &count);
  if (count < 1) return -1;
  const std::string first = found[0];
  if (*handle) {
    CloseHandle(*handle);
    *handle = nullptr;
  }
  if (first.empty()) return -2;
  return OpenHandle(first.c_str(), handle) == 0 ? 0 : -2;
}

}  // namespace dactyr
