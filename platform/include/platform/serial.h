#pragma once
// Serial ports: a port directory that numbers the ports as COMn with their
// friendly names and USB instance identifiers, and termios port I/O.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/device.h"

namespace qv::dev {

struct PortInfo {
  std::string friendlyName;  // "ttyUSB0 (COM33)"
  std::string instanceId;    // "USB\VID_1A86&PID_7523\ttyUSB0"; no markers for on-board ports
  std::string devnode;       // "/dev/ttyUSB0" (a pseudo-terminal in tests)
};

class QV_PLATFORM_API PortDirectory {
 public:
  virtual ~PortDirectory();
  virtual std::vector<PortInfo> list() = 0;
  // Device node of "COMn" or "\\.\COMn"; empty when there is no such port.
  std::string devnodeFor(const std::string& name);
};

// Linux numbering: ttyS<k> = COM(k+1), ttyUSB<k> = COM(33+k), ttyACM<k> = COM(65+k).
QV_PLATFORM_API std::unique_ptr<PortDirectory> MakeSysfsPortDirectory(const std::string& sysRoot = "/sys",
                                                                      const std::string& devRoot = "/dev");

// One open serial port, exclusive to this process (TIOCEXCL and flock).
class QV_PLATFORM_API SerialPort : public Device {
 public:
  ~SerialPort() override;
  // Opens a terminal device node; false when it is not one or is in use.
  bool open(const std::string& devnode);
  // 8 data bits, no parity, one stop bit, raw, no flow control, DTR and RTS on.
  bool configure(int baud);
  bool setBaud(int baud);
  void purge();
  // Writes all n bytes within timeoutMs; bytes written or -1.
  long write(const uint8_t* data, size_t n, int timeoutMs);
  // Reads up to n bytes: returns after n bytes, after a gap of intervalMs once
  // data have started, or at totalMs. Bytes read or -1.
  long read(uint8_t* buf, size_t n, int totalMs, int intervalMs);
  // Bytes queued for reading, or -1.
  long queued();
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qv::dev
