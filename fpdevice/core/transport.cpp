/*
 * Moves raw bytes to and from the reader over three kinds of device: HID reports, SCSI vendor
 * commands and serial ports. The HID and SCSI classes list matching devices into fixed path slots,
 * then hand out a handle that owns the open device, serves later reads and writes, and ends with
 * closeDevice. The serial class keeps its single port inside itself, with separate steps for
 * sending a frame, waiting for input and reading.
 */
#include "transport.h"

#include "serial_protocol.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dactyr {

using qv::dev::IoStatus;
using qv::dev::ScsiClass;
using qv::dev::ScsiDir;
using qv::dev::ScsiError;

namespace {

// Places a path into a 260-byte slot, zero-padded; too long a path is not placed.
bool PlacePath(PathSlot& slot, const std::string& path) {
  // The size must stay below the slot length so that a zero always ends the path.
  if (path.size() >= static_cast<size_t>(kPathLength)) return false;
  std::memset(slot, 0, kPathLength);
  std::memcpy(slot, path.data(), path.size());
  return true;
}

}  // namespace

// ---- CHidBase ----

int CHidBase::findDevices(const void* id, int* count, PathSlot* paths) {
  const auto* want = static_cast<const HidDeviceId*>(id);
  int n = 0;
  for (const qv::dev::HidInfo& info : qv::dev::Hid().enumerate()) {
    if (info.vendorId != want->vendorId || info.productId != want->productId) continue;
    // Skipped before counting, so slot numbers and the count stay in step. The count may exceed
    // kPathSlots, but no more than that many paths are stored.
    if (info.path.size() >= static_cast<size_t>(kPathLength)) continue;
    auto dev = qv::dev::Hid().open(info.path);
    if (!dev || !dev->reportLengths()) continue;
    if (n < kPathSlots && paths) PlacePath(paths[n], info.path);
    ++n;
  }
  if (count) *count = n;
  return 0;
}

int CHidBase::openDevice(const char* path, DriverHandle** out) {
  *out = nullptr;
  auto dev = path ? qv::dev::Hid().open(path) : nullptr;
  if (!dev) return -3;
  auto* h = new HidHandle;
  h->dev = std::move(dev);
  *out = h;
  int rc = readReportLengths(h);
  // The handle keeps its own copy, because the next open on this object overwrites the members.
  h->input = inputReportLength;
  h->output = outputReportLength;
  // hidraw keeps its own input queue; there is no buffer count to set.
  return rc == 0 ? 0 : -4;
}

int CHidBase::closeDevice(DriverHandle* h) {
  delete h;
  return 0;
}

int CHidBase::readReportLengths(HidHandle* h) {
  auto l = h->dev->reportLengths();
  // The upper limit keeps reports within the fixed arrays of writeReport and readReport; nothing
  // is stored unless both lengths fit.
  auto fits = [](uint16_t v) { return v >= kMinReportLength && v <= kMaxReportLength; };
  if (!l || !fits(l->input) || !fits(l->output)) return -1;
  inputReportLength = l->input;
  outputReportLength = l->output;
  featureReportLength = l->feature;
  return 0;
}

int CHidBase::writeReport(DriverHandle* h, const void* data, int length, int timeOut) {
  HidHandle* hh = AsHid(h);
  if (!hh) return -2;
  const int rin = hh->input;
  // Byte 0 stays zero as the report number and data starts at byte 1, so an input length of 65
  // leaves room for 64 bytes. Shorter data is padded with zeros to the full report.
  if (length < 0 || length > rin - 1) return -3;
  uint8_t report[kMaxReportLength] = {};
  if (length > 0) std::memcpy(report + 1, data, static_cast<size_t>(length));
  auto r = hh->dev->write(report, static_cast<size_t>(rin), timeOut);
  if (r.status != IoStatus::Ok) return -2;
  if (r.bytes != static_cast<size_t>(rin)) return -4;
  return 0;
}

int CHidBase::readReport(DriverHandle* h, void* buffer, int* length, int timeOut) {
  HidHandle* hh = AsHid(h);
  if (!hh) {
    if (length) *length = 0;
    return -10;
  }
  const size_t want = static_cast<size_t>(hh->input) - 1;
  // Larger than any accepted report, so an over-long one shows as a wrong size instead of being
  // cut to fit. The caller's buffer must hold input - 1 bytes, as *length is only written.
  uint8_t report[kMaxReportLength + 1];
  auto r = hh->dev->read(report, sizeof report, timeOut);
  if (r.status == IoStatus::Timeout) return -3;
  if (r.status != IoStatus::Ok) return -9;
  if (r.bytes != want) return -12;
  std::memcpy(buffer, report, want);
  if (length) *length = static_cast<int>(want);
  return 0;
}

// ---- CUsbBase ----

int CUsbBase::inquiryMatches(const char* identity, DriverHandle* h) {
  ScsiHandle* sh = AsScsi(h);
  if (!sh) return -1;
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x24, 0};
  uint8_t data[36] = {};
  auto r = sh->dev->execute(cdb, sizeof cdb, ScsiDir::In, data, sizeof data, 10000);
  if (!r.ok) return -1;
  // Vendor, product and revision: 28 characters from byte 8.
  size_t n = strnlen(identity, kPathLength);
  // The inner minimum keeps the subtraction from wrapping when fewer than 8 bytes came. With 20
  // bytes received, 12 characters can be compared, and a longer identity is no match. Only the
  // identity's own length is compared, so this is a prefix test.
  if (n > sizeof data - 8 || n > r.transferred - std::min<size_t>(r.transferred, 8)) return -1;
  return std::memcmp(identity, data + 8, n) == 0 ? 0 : -1;
}

int CUsbBase::enumerateScsi(ScsiClass cls, const char* identity, int* count, PathSlot* paths) {
  const auto listed = qv::dev::Scsi().enumerate(cls);
  if (!listed) return -1;  // the interfaces of the class could not be listed
  int n = 0;
  for (const std::string& path : *listed) {
    auto dev = qv::dev::Scsi().open(path);
    // An interface this user cannot open (another user's optical drive or
    // key) cannot be this user's reader either; the readers beside it still count.
    if (!dev) continue;
    ScsiHandle h;
    h.dev = std::move(dev);
    if (inquiryMatches(identity, &h) == 0 && path.size() < static_cast<size_t>(kPathLength)) {
      if (n < kPathSlots) PlacePath(paths[n], path);
      ++n;
    }
  }
  *count = n;
  return 0;
}

int CUsbBase::findDevices(const void* id, int* count, PathSlot* paths) {
  const char* identity = static_cast<const char*>(id);
  PathSlot cd[kPathSlots] = {}, disk[kPathSlots] = {};
  int ncd = 0, ndisk = 0;
  if (enumerateScsi(ScsiClass::CdRom, identity, &ncd, cd) != 0) ncd = 0;
  if (enumerateScsi(ScsiClass::Disk, identity, &ndisk, disk) != 0) ndisk = 0;
  int placed = 0;
  if (ncd >= 1 && ncd <= kPathSlots) {
    std::memcpy(paths, cd, sizeof(PathSlot) * static_cast<size_t>(ncd));
    placed = ncd;
  }
  // Optical drives come first, disks behind them. Each group is copied whole or not at all, the
  // disks only when they fit into the slots left.
  if (ndisk >= 1 && placed + ndisk <= kPathSlots) {
    std::memcpy(paths + placed, disk, sizeof(PathSlot) * static_cast<size_t>(ndisk));
    placed += ndisk;
  }
  if (count) *count = placed;
  return placed;
}

int CUsbBase::openDevice(const char* path, DriverHandle** out) {
  *out = nullptr;
  auto dev = path ? qv::dev::Scsi().open(path) : nullptr;
  if (!dev) return -1;
  auto* h = new ScsiHandle;
  h->dev = std::move(dev);
  *out = h;
  return 0;
}

int CUsbBase::closeDevice(DriverHandle* h) {
  delete h;
  return 0;
}

namespace {
// The length travels low byte first: 46080 = 0xB400 puts 0x00 in byte 7 and 0xB4 in byte 8. Two
// bytes hold at most 65535, the limit both callers check.
void VendorCdb(uint8_t cdb[10], uint8_t direction, int length) {
  std::memset(cdb, 0, 10);
  cdb[0] = 0xEF;
  cdb[1] = direction;
  cdb[7] = static_cast<uint8_t>(length & 0xFF);
  cdb[8] = static_cast<uint8_t>((length >> 8) & 0xFF);
}
}  // namespace

int CUsbBase::sendVendorCdb(int length, DriverHandle* h, const void* data, int timeOut, ScsiError* error) {
  // Set before the argument checks, so an early return is not taken for a CRC error, which
  // writeData would retry.
  if (error) *error = ScsiError::Other;
  ScsiHandle* sh = AsScsi(h);
  if (!sh || length < 0 || length > 0xFFFF) return -1;
  uint8_t cdb[10];
  VendorCdb(cdb, 0xFE, length);
  auto r = sh->dev->execute(cdb, sizeof cdb, ScsiDir::Out, static_cast<uint8_t*>(const_cast<void*>(data)),
                            static_cast<size_t>(length), timeOut);
  if (error) *error = r.error;
  return r.ok ? 0 : -1;
}

int CUsbBase::receiveVendorCdb(int* length, DriverHandle* h, void* buffer, int timeOut) {
  ScsiHandle* sh = AsScsi(h);
  int want = *length;
  if (!sh || want < 0 || want > 0xFFFF) {
    *length = 0;
    return -1;
  }
  uint8_t cdb[10];
  VendorCdb(cdb, 0xFF, want);
  auto r = sh->dev->execute(cdb, sizeof cdb, ScsiDir::In, static_cast<uint8_t*>(buffer), static_cast<size_t>(want),
                            timeOut);
  // A transfer of one byte or none counts as no answer, which makes readData ask again.
  if (!r.ok || r.transferred <= 1) {
    *length = 0;
    return -1;
  }
  *length = static_cast<int>(r.transferred & 0xFFFF);
  return 0;
}

int CUsbBase::writeData(DriverHandle* h, const void* data, int length, int timeOut) {
  if (length == 0) return -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    qv::dev::SleepMs(1);
    ScsiError err = ScsiError::Other;
    int rc = sendVendorCdb(length, h, data, timeOut, &err);
    qv::dev::SleepMs(1);
    if (rc == 0) return 0;
    // Only a CRC error is sent again; any other failure ends at once with -2, and 100 CRC errors
    // in a row give -3.
    if (err != ScsiError::Crc) return -2;
  }
  return -3;
}

int CUsbBase::readData(DriverHandle* h, void* buffer, int* length, int timeOut) {
  if (timeOut < 0) return -1;
  const int want = *length;
  // Zero means no deadline: this loop ends only when data arrives.
  if (timeOut == 0) {
    for (;;) {
      *length = want;
      if (receiveVendorCdb(length, h, buffer, timeOut) == 0 && *length > 0) return 0;
      qv::dev::SleepMs(1);
    }
  }
  // Measured on the monotonic clock: a process-time clock barely moves while
  // this loop sleeps.
  const int64_t end = qv::dev::SteadyMs() + timeOut;
  // The length is restored before each attempt, since a failed receive sets it to 0. The deadline
  // is tested only between attempts, so one already started can run past it.
  while (qv::dev::SteadyMs() < end) {
    qv::dev::SleepMs(1);
    *length = want;
    int rc = receiveVendorCdb(length, h, buffer, timeOut);
    qv::dev::SleepMs(1);
    if (rc == 0 && *length > 0) return 0;
  }
  *length = 0;
  return -2;
}

// ---- CComPort ----

int CComPort::openPort(const char* path, int baud) {
  closePort();
  if (!path) return -1;
  std::string node = qv::dev::Ports().devnodeFor(path);
  if (node.empty() || !port_.open(node)) return -1;
  port_.configure(baud);  // a port that refuses the line settings still opens
  return 0;
}

void CComPort::closePort() { port_.close(); }

int CComPort::readBlocking(int count, void* buffer, int* read) {
  if (read) *read = 0;
  if (count < 0) return -1;
  // The wait grows with the count: 100 bytes get 10 x 100 + 200 = 1200 ms. Fewer bytes than asked
  // still return 0, so the caller must look at *read.
  long n = port_.read(static_cast<uint8_t*>(buffer), static_cast<size_t>(count), 10 * count + 200, 500);
  if (n < 0) return -1;
  if (read) *read = static_cast<int>(n);
  return 0;
}

// Returns 0 for input, 1 for a time-out and -1 for a port error. The queue is checked before the
// clock, so a time-out of 0 still finds input already there.
int CComPort::waitForInput(int timeOut) {
  const int64_t end = qv::dev::SteadyMs() + std::max(timeOut, 0);
  for (;;) {
    long q = port_.queued();
    if (q < 0) return -1;
    if (q > 0) return 0;
    if (qv::dev::SteadyMs() >= end) return 1;
    qv::dev::SleepMs(20);
  }
}

int CComPort::readOverlapped(void* buffer, int count, int* read) {
  if (read) *read = 0;
  long n = count < 0 ? -1 : port_.read(static_cast<uint8_t*>(buffer), static_cast<size_t>(count), 3000, 3000);
  if (n < 0) {
    // A failed read also closes the port, so openPort is needed before further use.
    closePort();
    return 11;
  }
  if (read) *read = static_cast<int>(n);
  return 0;
}

int CComPort::writeFrame(int command, const void* data, int length) {
  if (length < 0 || length > 0xFFFF - 4 || (length > 0 && !data)) return -1;
  const std::vector<uint8_t> line =
      BuildSerialFrame(static_cast<uint8_t>(command), static_cast<const uint8_t*>(data), static_cast<size_t>(length));
  // Purging after the write could discard the request or its answer, so it comes first. A request
  // without data is 2 x 7 + 2 = 16 characters and gets 5 x 16 + 200 = 280 ms.
  port_.purge();
  long w = port_.write(line.data(), line.size(), static_cast<int>(5 * line.size() + 200));
  return w == static_cast<long>(line.size()) ? 0 : -1;
}

}  // namespace dactyr
