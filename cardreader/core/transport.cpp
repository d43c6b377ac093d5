#include "transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/device.h"

namespace nymbra {

using qv::dev::HidDevice;
using qv::dev::IoStatus;

namespace {

std::vector<qv::dev::HidInfo> Matches(uint16_t vid, uint16_t pid) {
  std::vector<qv::dev::HidInfo> out;
  for (const auto& info : qv::dev::Hid().enumerate())
    if (info.vendorId == vid && info.productId == pid) out.push_back(info);
  return out;
}

}  // namespace

int HidFindDevices(uint16_t vid, uint16_t pid, DeviceEntry* list, int capacity) {
  if (!list || capacity < 0) return -1;
  int n = 0;
  for (const auto& info : Matches(vid, pid)) {
    if (n >= capacity) break;
    list[n] = {info.vendorId, info.productId, n};
    ++n;
  }
  return n;
}

std::unique_ptr<HidDevice> HidOpenDevice(uint16_t vid, uint16_t pid, int n, bool* busy, int waitMs) {
  if (busy) *busy = false;
  auto matches = Matches(vid, pid);
  if (n < 0 || static_cast<size_t>(n) >= matches.size()) return nullptr;
  auto dev = qv::dev::Hid().open(matches[static_cast<size_t>(n)].path);
  if (!dev) return nullptr;
  // A claim whose turn cannot be kept is an open failure, never a use
  // of the reader without it.
  qv::dev::Claim claim = dev->claimInTurn(waitMs);
  if (claim != qv::dev::Claim::kTaken) {
    if (busy) *busy = claim == qv::dev::Claim::kHeld;
    return nullptr;
  }
  uint8_t drain[kInputReport];
  for (int i = 0; i < 64 && dev->read(drain, sizeof drain, 0).status == IoStatus::Ok; ++i) {
  }
  return dev;
}

int SendFrame(HidDevice* h, Command c, uint16_t n, const uint8_t* data) {
  if (!h) return -1;
  std::vector<uint8_t> frame;
  if (!BuildFrame(c, data, n, frame)) return -1;
  uint8_t report[kOutputReport] = {};
  std::memcpy(report + 1, frame.data(), frame.size());
  auto r = h->setOutputReport(report, sizeof report);
  return r.status == IoStatus::Ok ? 0 : -1;
}

int ReceiveReply(HidDevice* h, uint8_t status[3], uint8_t* data, uint16_t* length, int timeoutMs) {
  if (!h) return kNoReader;
  // The reader answers GET_REPORT at once; until its reply is ready the
  // report is empty, so ask again within the caller's time-out.
  std::vector<uint8_t> report(kInputReport);
  int64_t deadline = qv::dev::SteadyMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    std::fill(report.begin(), report.end(), 0);
    auto r = h->getInputReport(report.data(), report.size());
    if (r.status != IoStatus::Ok || r.bytes == 0) return kNoReader;
    if (!EmptyReport(report.data(), r.bytes)) return ParseReply(report.data(), r.bytes, status, data, length);
    if (qv::dev::SteadyMs() >= deadline) return kNoReader;
    qv::dev::SleepMs(1);
  }
}

int TransactOnHandle(HidDevice* h, Command c, uint16_t n, const uint8_t* data, uint8_t* status, uint16_t* length,
                     uint8_t* out, int timeoutMs) {
  if (SendFrame(h, c, n, data) != 0) return kSendFailed;
  uint8_t sw[3] = {};
  uint16_t none = 0;
  uint16_t* len = (out && length) ? length : &none;
  if (ReceiveReply(h, sw, out, len, timeoutMs) != 0) return kNoReply;
  if (status) std::memcpy(status, sw, 3);
  return kOk;
}

namespace {

// The first reader, claimed for this caller: kOk, kNoReader or kOpenFailed
// (busy set when another user held it for the whole wait).
std::unique_ptr<HidDevice> TakeReader(int& code, bool& busy) {
  DeviceEntry list[kMaxReaders];
  if (HidFindDevices(kReaderVendor, kReaderProduct, list, kMaxReaders) <= 0) {
    code = kNoReader;
    return nullptr;
  }
  auto dev = HidOpenDevice(kReaderVendor, kReaderProduct, list[0].index, &busy, kReaderWaitMs);
  code = dev ? kOk : kOpenFailed;
  return dev;
}

}  // namespace

struct ReaderHold::Held {
  std::unique_ptr<HidDevice> dev;
  int result = kOk;
  bool busy = false;
};

namespace {
thread_local ReaderHold::Held* tHeld = nullptr;
}  // namespace

ReaderHold::ReaderHold() {
  if (tHeld) return;
  own_ = std::make_unique<Held>();
  own_->dev = TakeReader(own_->result, own_->busy);
  tHeld = own_.get();
}

ReaderHold::~ReaderHold() {
  if (own_) tHeld = nullptr;  // own_ goes next: closing the reader ends the claim
}

bool ReaderHold::busy() const { return tHeld->busy; }

int Transact(Command c, uint16_t n, const uint8_t* data, uint8_t* status, uint16_t* length, uint8_t* out,
             int timeoutMs) {
  ReaderHold hold;  // the read's own, or one for this command alone
  if (!tHeld->dev) return tHeld->result;
  return TransactOnHandle(tHeld->dev.get(), c, n, data, status, length, out, timeoutMs);
}

std::unique_ptr<HidDevice> DeviceOfHandle(int fd) {
  if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return nullptr;
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return qv::dev::WrapHidFd(own, std::nullopt);
}

}  // namespace nymbra
