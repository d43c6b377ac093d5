#include "key_backends.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr char kHidPrefix[] = "hid#sim/key";
constexpr char kScsiPrefix[] = "usbstor#sim/key";

class KeyHidDevice final : public qv::dev::HidDevice {
 public:
  KeyHidDevice(KeyHidSpec& s, int source) : s_(s), source_(source) {}
  std::optional<qv::dev::ReportLengths> reportLengths() override {
    if (!s_.descriptorReadable) return std::nullopt;
    uint16_t l = s_.model->reportLength;
    return qv::dev::ReportLengths{l, l, 0};
  }
  qv::dev::IoResult write(const uint8_t* report, size_t n, int timeoutMs) override {
    if (!s_.model->hostReport(source_, report, n, timeoutMs)) return {qv::dev::IoStatus::Error, 0};
    return {qv::dev::IoStatus::Ok, n};
  }
  qv::dev::IoResult read(uint8_t* buf, size_t capacity, int timeoutMs) override {
    size_t n = 0;
    if (!s_.model->nextReport(source_, buf, capacity, &n, timeoutMs)) return {qv::dev::IoStatus::Timeout, 0};
    return {qv::dev::IoStatus::Ok, n};
  }

 private:
  KeyHidSpec& s_;
  int source_;
};

class KeyScsiDevice final : public qv::dev::ScsiDevice {
 public:
  explicit KeyScsiDevice(KeyScsiSpec& s) : s_(s) {}
  qv::dev::ScsiResult execute(const uint8_t* cdb, size_t cdbLen, qv::dev::ScsiDir dir, uint8_t* buf, size_t len,
                              int timeoutMs) override {
    using qv::dev::ScsiError;
    if (cdbLen == 6 && cdb[0] == 0x12 && dir == qv::dev::ScsiDir::In && len >= 36) {
      std::memset(buf, ' ', 36);
      buf[0] = s_.cls == qv::dev::ScsiClass::CdRom ? 5 : 0;
      std::memcpy(buf + 8, s_.identity.data(), std::min<size_t>(s_.identity.size(), 28));
      return {true, 36, ScsiError::None};
    }
    if (cdbLen != 10) return {false, 0, ScsiError::Other};
    size_t announced = static_cast<size_t>(cdb[7] | cdb[8] << 8);
    if (cdb[0] == 0xD1 && dir == qv::dev::ScsiDir::Out && announced == len) {
      if (s_.crcFailures > 0) return --s_.crcFailures, qv::dev::ScsiResult{false, 0, ScsiError::Crc};
      if (s_.sendFails) return {false, 0, ScsiError::Other};
      s_.answer = s_.model->scsiCommand(std::vector<uint8_t>(buf, buf + len), std::vector<uint8_t>(cdb, cdb + 10),
                                        timeoutMs);
      return {true, len, ScsiError::None};
    }
    if (cdb[0] == 0xD0 && dir == qv::dev::ScsiDir::In && announced == len) {
      ++s_.receives;
      if (s_.neverReady || s_.busyPolls > 0) {
        if (s_.busyPolls > 0) --s_.busyPolls;
        return {true, 0, ScsiError::None};
      }
      size_t n = std::min(len, s_.answer.size());
      if (n) std::memcpy(buf, s_.answer.data(), n);
      s_.answer.clear();
      return {true, n, ScsiError::None};
    }
    return {false, 0, ScsiError::Other};
  }

 private:
  KeyScsiSpec& s_;
};

size_t Index(const std::string& path, const char* prefix, size_t prefixLength, size_t count) {
  if (path.rfind(prefix, 0) != 0 || path.size() == prefixLength) return count;
  char* end = nullptr;
  size_t i = std::strtoul(path.c_str() + prefixLength, &end, 10);
  return *end == '\0' ? i : count;
}

}  // namespace

std::vector<qv::dev::HidInfo> KeySimHidBackend::enumerate() {
  std::vector<qv::dev::HidInfo> out;
  for (size_t i = 0; i < devices.size(); ++i)
    out.push_back({kHidPrefix + std::to_string(i), devices[i].vendorId, devices[i].productId});
  return out;
}

std::unique_ptr<qv::dev::HidDevice> KeySimHidBackend::open(const std::string& path) {
  size_t i = Index(path, kHidPrefix, sizeof kHidPrefix - 1, devices.size());
  if (i >= devices.size()) return nullptr;
  return std::make_unique<KeyHidDevice>(devices[i], ++opened_);
}

std::vector<std::string> KeySimScsiBackend::enumerate(qv::dev::ScsiClass cls) {
  std::vector<std::string> out;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].cls == cls) out.push_back(kScsiPrefix + std::to_string(i));
  return out;
}

std::unique_ptr<qv::dev::ScsiDevice> KeySimScsiBackend::open(const std::string& path) {
  size_t i = Index(path, kScsiPrefix, sizeof kScsiPrefix - 1, devices.size());
  if (i >= devices.size() || !devices[i].openable) return nullptr;
  return std::make_unique<KeyScsiDevice>(devices[i]);
}

std::unique_ptr<qv::dev::HidDevice> KeySocketBackend::open(const std::string& path) {
  if (path != "hid#sock/key") return nullptr;
  int fd = ::dup(fd_);
  if (fd < 0) return nullptr;
  return qv::dev::WrapHidFd(fd, qv::dev::ReportLengths{length_, length_, 0});
}

}  // namespace sim
