#pragma once
// Transport classes: they move bytes between host and reader and know
// nothing of commands. Every return code, retry and poll of the reader
// protocol lives here; the platform interfaces below only do the I/O.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/hid.h"
#include "platform/scsi.h"
#include "platform/serial.h"

namespace dactyr {

constexpr int kPathSlots = 16;
constexpr int kPathLength = 260;
using PathSlot = char[kPathLength];

// An open device of a CDriverBase.
struct DriverHandle {
  virtual ~DriverHandle() = default;
  // What every user of the device shares, whoever runs it; null when the
  // device offers none.
  virtual qv::dev::DeviceShare* share() const { return nullptr; }
};

class CDriverBase {
 public:
  virtual ~CDriverBase() = default;
  virtual int findDevices(const void* id, int* count, PathSlot* paths) = 0;
  // *out receives the handle even when the open fails part-way.
  virtual int openDevice(const char* path, DriverHandle** out) = 0;
  virtual int writeData(DriverHandle* h, const void* data, int length, int timeOut) = 0;
  virtual int readData(DriverHandle* h, void* buffer, int* length, int timeOut) = 0;
  virtual int closeDevice(DriverHandle* h) = 0;
};

struct HidDeviceId {
  uint16_t vendorId;
  uint16_t productId;
};

// Report lengths a device may declare: enough for the smallest frame, no more
// than the frame buffers hold.
constexpr uint16_t kMinReportLength = 16;
constexpr uint16_t kMaxReportLength = 4096;

struct HidHandle final : DriverHandle {
  qv::dev::DeviceShare* share() const override { return dev ? dev->share() : nullptr; }
  std::unique_ptr<qv::dev::HidDevice> dev;
  // Lengths this handle was opened with. The transport's own fields follow
  // the device opened last; a handle keeps its own device's.
  uint16_t input = 65;
  uint16_t output = 65;
};

class CHidBase final : public CDriverBase {
 public:
  std::atomic<uint16_t> inputReportLength{65};
  std::atomic<uint16_t> outputReportLength{65};
  std::atomic<uint16_t> featureReportLength{65};

  // id: HidDeviceId. Returns 0 always.
  int findDevices(const void* id, int* count, PathSlot* paths) override;
  int openDevice(const char* path, DriverHandle** out) override;
  int writeData(DriverHandle* h, const void* data, int length, int timeOut) override {
    return writeReport(h, data, length, timeOut);
  }
  int readData(DriverHandle* h, void* buffer, int* length, int timeOut) override {
    return readReport(h, buffer, length, timeOut);
  }
  int closeDevice(DriverHandle* h) override;

  int readReportLengths(HidHandle* h);
  int writeReport(DriverHandle* h, const void* data, int length, int timeOut);
  // The caller's buffer holds input length - 1 bytes.
  int readReport(DriverHandle* h, void* buffer, int* length, int timeOut);

  static HidHandle* AsHid(DriverHandle* h) {
    auto* hh = dynamic_cast<HidHandle*>(h);
    return hh && hh->dev ? hh : nullptr;
  }
};

struct ScsiHandle final : DriverHandle {
  qv::dev::DeviceShare* share() const override { return dev ? dev->share() : nullptr; }
  std::unique_ptr<qv::dev::ScsiDevice> dev;
};

class CUsbBase final : public CDriverBase {
 public:
  // id: the NUL-terminated identity text. Returns the number of paths placed.
  int findDevices(const void* id, int* count, PathSlot* paths) override;
  int openDevice(const char* path, DriverHandle** out) override;
  int writeData(DriverHandle* h, const void* data, int length, int timeOut) override;
  // *length: bytes wanted in, bytes delivered out.
  int readData(DriverHandle* h, void* buffer, int* length, int timeOut) override;
  int closeDevice(DriverHandle* h) override;

  int inquiryMatches(const char* identity, DriverHandle* h);
  // -1 only when the interfaces of the class cannot be listed; those that do
  // not open are passed over.
  int enumerateScsi(qv::dev::ScsiClass cls, const char* identity, int* count, PathSlot* paths);
  int sendVendorCdb(int length, DriverHandle* h, const void* data, int timeOut,
                    qv::dev::ScsiError* error = nullptr);
  int receiveVendorCdb(int* length, DriverHandle* h, void* buffer, int timeOut);

  static ScsiHandle* AsScsi(DriverHandle* h) {
    auto* sh = dynamic_cast<ScsiHandle*>(h);
    return sh && sh->dev ? sh : nullptr;
  }
};

// A serial port. The reply readers of the serial protocol build on these
// port operations.
class CComPort {
 public:
  virtual ~CComPort() { closePort(); }
  // path: "COM3" or "\\.\COM12" (a port of the platform's port directory).
  int openPort(const char* path, int baud);
  void closePort();
  bool isOpen() const { return port_.isOpen(); }
  int readBlocking(int count, void* buffer, int* read);
  int waitForInput(int timeOut);
  int readOverlapped(void* buffer, int count, int* read);
  // Sends a request frame in its character form: purges both queues, then
  // one write of all 2n + 16 bytes.
  int writeFrame(int command, const void* data, int length);
  qv::dev::SerialPort& port() { return port_; }

 private:
  qv::dev::SerialPort port_;
};

}  // namespace dactyr
