#pragma once
// HID devices: enumeration by vendor and product id, report lengths from the
// report descriptor, reports written and read with time-outs. Real backend:
// hidraw.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/device.h"
#include "platform/turn_queue.h"
#include "platform/device_share.h"

namespace qv::dev {

struct HidInfo {
  std::string path;  // "hid#vid_xxxx&pid_xxxx#/dev/hidrawN" (or a simulator's "hid#sim/...")
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

// Report lengths counted as the host sees them: the longest report of each
// kind plus the report id byte.
struct ReportLengths {
  uint16_t input = 0;
  uint16_t output = 0;
  uint16_t feature = 0;
};

class QV_PLATFORM_API HidDevice : public Device {
 public:
  // nullopt when the device's report descriptor cannot be read.
  virtual std::optional<ReportLengths> reportLengths() = 0;
  // Writes one report, byte 0 being the report id. Bytes written counts it.
  virtual IoResult write(const uint8_t* report, size_t n, int timeoutMs) = 0;
  // Reads one input report without its id byte (unnumbered reports).
  virtual IoResult read(uint8_t* buf, size_t capacity, int timeoutMs) = 0;
  // The class requests on the control pipe, for devices that answer there:
  // SET_REPORT of an output report and GET_REPORT of an input report, byte 0
  // being the report id in both. The defaults go through write and read.
  virtual IoResult setOutputReport(const uint8_t* report, size_t n);
  virtual IoResult getInputReport(uint8_t* buf, size_t capacity);
  // Claims the device for this handle alone until it is closed; false while
  // another handle (of any process) holds it. The default claims nothing.
  virtual bool claimExclusive();
  // The same claim, waiting up to waitMs while others hold it or wait for it
  // (ClaimInTurn): handles that wait get the device in the order they came.
  // The default claims nothing and waits for nothing.
  virtual Claim claimInTurn(int waitMs);
};

class QV_PLATFORM_API HidBackend {
 public:
  virtual ~HidBackend();
  virtual std::vector<HidInfo> enumerate() = 0;
  // Null when the path is not a device of this backend or cannot be opened.
  virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// The hidraw backend over the given sysfs and /dev roots (tests pass fake trees).
QV_PLATFORM_API std::unique_ptr<HidBackend> MakeHidrawBackend(const std::string& sysRoot = "/sys",
                                                              const std::string& devRoot = "/dev");
// The hidraw I/O on an already open descriptor (a socketpair in tests); owns
// fd, and the share that stands for the device's node when one is given.
QV_PLATFORM_API std::unique_ptr<HidDevice> WrapHidFd(int fd, std::optional<ReportLengths> lengths,
                                                     std::unique_ptr<DeviceShare> share = nullptr);
// Report lengths of a HID report descriptor; nullopt when it is malformed or
// declares no report.
QV_PLATFORM_API std::optional<ReportLengths> ParseReportDescriptor(const uint8_t* d, size_t n);

}  // namespace qv::dev
