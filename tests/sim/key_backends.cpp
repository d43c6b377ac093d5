/*
 * Puts key models behind the platform's HID and SCSI interfaces. A backend lists its specs under
 * numbered paths, and open turns such a path back into an index and returns a device that refers
 * to the spec, so the backend has to outlive its devices. HID reports pass straight to the model
 * under the handle's source number, while a SCSI command leaves its answer in the spec until it is
 * fetched. The socket backend instead wraps a descriptor for the real hidraw code.
 */
#include "key_backends.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr char kHidPrefix[] = "hid#sim/key";
constexpr char kScsiPrefix[] = "usbstor#sim/key";

class KeyHidDevice final : public qv::dev::HidDevice {
 public:
  KeyHidDevice(KeyHidSpec& s, int source) : s_(s), source_(source) {
    if (!s.deviceNode) {
      share_ = qv::dev::ShareStandIn(s.node->path());
    } else {
      nodeFd_ = ::open(s.node->path().c_str(), O_RDWR | O_CLOEXEC);
      share_ = qv::dev::ShareDeviceNode(s.node->path(), nodeFd_);
    }
  }
  ~KeyHidDevice() override {
    // The share was made with nodeFd_, so it must go before the descriptor is closed; left to
    // member destruction, it would go after.
    share_.reset();
    if (nodeFd_ >= 0) ::close(nodeFd_);
  }
  qv::dev::DeviceShare* share() override { return share_.get(); }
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
  int nodeFd_ = -1;
  std::unique_ptr<qv::dev::DeviceShare> share_;
};

class KeyScsiDevice final : public KeyScsiFrames {
 public:
  explicit KeyScsiDevice(KeyScsiSpec& s)
      : KeyScsiFrames(s.cls, s.identity), s_(s), share_(qv::dev::ShareStandIn(s.node->path())) {}
  qv::dev::DeviceShare* share() override { return share_.get(); }

 private:
  qv::dev::ScsiResult command(const uint8_t* cdb, const uint8_t* apdu, size_t len, int timeoutMs) override {
    using qv::dev::ScsiError;
    // Injected faults return before the model sees the command. With crcFailures at 2, two sends
    // fail and the third gets through, unless sendFails is set.
    if (s_.crcFailures > 0) return --s_.crcFailures, qv::dev::ScsiResult{false, 0, ScsiError::Crc};
    if (s_.sendFails) return {false, 0, ScsiError::Other};
    s_.answer = s_.model->scsiCommand(std::vector<uint8_t>(apdu, apdu + len), std::vector<uint8_t>(cdb, cdb + 10),
                                      timeoutMs);
    return {true, len, ScsiError::None};
  }
  qv::dev::ScsiResult answer(uint8_t* buf, size_t len) override {
    // Counts every attempt, including the busy ones, which succeed with zero bytes and keep the
    // answer for a later poll.
    ++s_.receives;
    if (s_.neverReady || s_.busyPolls > 0) {
      if (s_.busyPolls > 0) --s_.busyPolls;
      return {true, 0, qv::dev::ScsiError::None};
    }
    return Deliver(s_.answer, buf, len);
  }

  KeyScsiSpec& s_;
  std::unique_ptr<qv::dev::DeviceShare> share_;
};

// Returns count for anything that is not the prefix plus a number, which callers reject as out of
// range: "hid#sim/key3" gives 3, while "hid#sim/key" and "hid#sim/key3x" give count.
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
  // Each open gets a new source number, starting at 1, so the model can tell handles on the same
  // key apart.
  return std::make_unique<KeyHidDevice>(devices[i], ++opened_);
}

std::optional<std::vector<std::string>> KeySimScsiBackend::enumerate(qv::dev::ScsiClass cls) {
  // No value means the listing itself failed, unlike an empty list, which means no device of that
  // class.
  if (walkFails) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].cls == cls) out.push_back(kScsiPrefix + std::to_string(i));
  return out;
}

std::unique_ptr<qv::dev::ScsiDevice> KeySimScsiBackend::open(const std::string& path) {
  size_t i = Index(path, kScsiPrefix, sizeof kScsiPrefix - 1, devices.size());
  // A device that is not openable is still listed by enumerate.
  if (i >= devices.size() || !devices[i].openable) return nullptr;
  return std::make_unique<KeyScsiDevice>(devices[i]);
}

KeySocketBackend::~KeySocketBackend() {
  if (nodeFd_ >= 0) ::close(nodeFd_);
}

std::unique_ptr<qv::dev::HidDevice> KeySocketBackend::open(const std::string& path) {
  if (path != "hid#sock/key") return nullptr;
  // Opened on first use and kept for later opens; the destructor closes it.
  if (deviceNode_ && nodeFd_ < 0) nodeFd_ = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
  if (deviceNode_ && nodeFd_ < 0) return nullptr;
  // The device gets a duplicate, so fd_ stays available for the next open.
  int fd = ::dup(fd_);
  if (fd < 0) return nullptr;
  return qv::dev::WrapHidFd(fd, qv::dev::ReportLengths{length_, length_, 0},
                            deviceNode_ ? qv::dev::ShareDeviceNode(node_, nodeFd_) : qv::dev::ShareStandIn(node_));
}

}  // namespace sim
