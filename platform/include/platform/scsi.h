#pragma once
// SCSI pass-through to USB mass-storage and CD-ROM interfaces. Real backend:
// SG_IO on /dev/sg*.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/device.h"

namespace qv::dev {

enum class ScsiClass { CdRom, Disk };
enum class ScsiDir { None, In, Out };
// Crc stands for a transfer error worth repeating (data or bus error, aborted
// command); Other for every other failure.
enum class ScsiError { None, Crc, Other };

struct ScsiResult {
  bool ok = false;
  size_t transferred = 0;
  ScsiError error = ScsiError::Other;
};

class QV_PLATFORM_API ScsiDevice : public Device {
 public:
  virtual ScsiResult execute(const uint8_t* cdb, size_t cdbLen, ScsiDir dir, uint8_t* buf, size_t len,
                             int timeoutMs) = 0;
};

class QV_PLATFORM_API ScsiBackend {
 public:
  virtual ~ScsiBackend();
  // Interface paths of one class, USB-attached devices only:
  // "usbstor#cdrom#/dev/sgN" or "usbstor#disk#/dev/sgN". Empty when none is
  // present; nullopt when the interfaces could not be listed at all.
  virtual std::optional<std::vector<std::string>> enumerate(ScsiClass cls) = 0;
  virtual std::unique_ptr<ScsiDevice> open(const std::string& path) = 0;
};

QV_PLATFORM_API std::unique_ptr<ScsiBackend> MakeSgBackend(const std::string& sysRoot = "/sys",
                                                           const std::string& devRoot = "/dev");

}  // namespace qv::dev
