/*
 * Holds the process-wide choice of HID, SCSI and serial-port backends, the fallback behaviour of
 * devices that override nothing, and small clock, sleep and random helpers. Hid(), Scsi() and
 * Ports() answer the backend installed through SetBackends, or else a built-in one made at first
 * use. Installed pointers are borrowed, so each must outlive its use.
 */
#include "platform/device.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/hid.h"
#include "platform/scsi.h"
#include "platform/serial.h"

namespace qv::dev {

Device::~Device() = default;
DeviceShare* Device::share() { return nullptr; }
HidBackend::~HidBackend() = default;
ScsiBackend::~ScsiBackend() = default;
PortDirectory::~PortDirectory() = default;

IoResult HidDevice::setOutputReport(const uint8_t* report, size_t n) { return write(report, n, 1000); }

IoResult HidDevice::getInputReport(uint8_t* buf, size_t capacity) {
  // One byte for the leading 0 and at least one for data; a 64-byte read is answered as 65.
  if (capacity < 2) return {IoStatus::Error, 0};
  buf[0] = 0;
  IoResult r = read(buf + 1, capacity - 1, 0);
  if (r.status == IoStatus::Ok) r.bytes += 1;
  return r;
}

bool HidDevice::claimExclusive() { return true; }

// The argument is ignored: one attempt, no queue, and any refusal reads as kHeld.
Claim HidDevice::claimInTurn(int) { return claimExclusive() ? Claim::kTaken : Claim::kHeld; }

#ifdef QV_PLATFORM_SIM_DEVICES
// Only in the simulator build of this library, which end-to-end tests put in
// its place: the HID devices are simulated ones, and simulated SCSI
// interfaces stand beside the machine's.
std::unique_ptr<HidBackend> MakeSimulatedHidBackend();
std::unique_ptr<ScsiBackend> MakeSimulatedScsiBackend();
#endif

namespace {
HidBackend& RealHid() {
#ifdef QV_PLATFORM_SIM_DEVICES
  static auto b = MakeSimulatedHidBackend();
#else
  static auto b = MakeHidrawBackend();
#endif
  return *b;
}
ScsiBackend& RealScsi() {
#ifdef QV_PLATFORM_SIM_DEVICES
  static auto b = MakeSimulatedScsiBackend();
#else
  static auto b = MakeSgBackend();
#endif
  return *b;
}
PortDirectory& RealPorts() {
  static auto b = MakeSysfsPortDirectory();
  return *b;
}
std::atomic<HidBackend*> gHid{nullptr};
std::atomic<ScsiBackend*> gScsi{nullptr};
std::atomic<PortDirectory*> gPorts{nullptr};
}  // namespace

HidBackend& Hid() {
  HidBackend* b = gHid.load();
  return b ? *b : RealHid();
}
ScsiBackend& Scsi() {
  ScsiBackend* b = gScsi.load();
  return b ? *b : RealScsi();
}
PortDirectory& Ports() {
  PortDirectory* b = gPorts.load();
  return b ? *b : RealPorts();
}

// A null member brings the built-in backend back; passing the returned value in again restores the
// earlier choice. The three exchanges are separate, so another thread may briefly see a mixture.
Backends SetBackends(const Backends& b) {
  Backends old{gHid.exchange(b.hid), gScsi.exchange(b.scsi), gPorts.exchange(b.ports)};
  return old;
}

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SecureRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int count, so large requests go in pieces of at most 1 MiB. After a
    // failure the buffer may be partly filled.
    int chunk = n > 1u << 20 ? 1 << 20 : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

std::string PortDirectory::devnodeFor(const std::string& name) {
  std::string n = name;
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (n.size() < 4 || n.compare(0, 3, "COM") != 0) return {};
  for (size_t i = 3; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return {};
  // The closing parenthesis keeps COM1 from matching a port listed as (COM10).
  std::string tag = "(" + n + ")";
  for (const PortInfo& p : list()) {
    auto at = p.friendlyName.find(tag);
    if (at != std::string::npos) return p.devnode;
  }
  return {};
}

}  // namespace qv::dev
