#pragma once
// Device facilities shared by the device libraries (fingerprint reader, card
// reader, USB key): the run-time backend seam, a monotonic clock and secure
// random bytes. The real backends are the default; tests plug simulators in
// here, below the libraries' own transport code.
#include <cstddef>
#include <cstdint>

#include "platform/api.h"

namespace qv::dev {

class HidBackend;
class ScsiBackend;
class PortDirectory;
class DeviceShare;

struct Backends {
  HidBackend* hid = nullptr;
  ScsiBackend* scsi = nullptr;
  PortDirectory* ports = nullptr;
};

// The backends in use; never null (the real ones unless replaced).
QV_PLATFORM_API HidBackend& Hid();
QV_PLATFORM_API ScsiBackend& Scsi();
QV_PLATFORM_API PortDirectory& Ports();
// Replaces the backends (null fields select the real ones) and returns the
// previous setting. Not for use while a device exchange is running.
QV_PLATFORM_API Backends SetBackends(const Backends& b);

// Milliseconds on a monotonic clock.
QV_PLATFORM_API int64_t SteadyMs();
QV_PLATFORM_API void SleepMs(int ms);
// Cryptographically strong random bytes; false when none could be had.
QV_PLATFORM_API bool SecureRandom(uint8_t* out, size_t n);

// Every opened device, whatever its kind.
class QV_PLATFORM_API Device {
 public:
  virtual ~Device();
  // What every process that has this device open shares with the others
  // (platform/device_share.h); null when the device offers none.
  virtual DeviceShare* share();
};

enum class IoStatus { Ok, Timeout, Error };
struct IoResult {
  IoStatus status = IoStatus::Error;
  size_t bytes = 0;
};

}  // namespace qv::dev
