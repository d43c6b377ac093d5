/*
 * Lets the library's HID and SCSI code run against reader models in memory. A backend keeps the
 * models, lists them under made-up paths that end in or contain their index, and open() turns such
 * a path back into the index and wraps the model in a device. Each open takes a new source number,
 * which the device passes along with its traffic to the HID and storage models. Handles opened on
 * the same node file get their share from the same path.
 */
#include "sim_backends.h"

#include <cstring>

#include "platform/device_share.h"

namespace sim {

namespace {

class SimHidDevice final : public qv::dev::HidDevice {
 public:
  // An empty node means a device without a share.
  SimHidDevice(HidReaderModel& m, int source, const std::string& node)
      : m_(m), source_(source), share_(node.empty() ? nullptr : qv::dev::ShareStandIn(node)) {}
  qv::dev::DeviceShare* share() override { return share_.get(); }
  std::optional<qv::dev::ReportLengths> reportLengths() override {
    if (!m_.descriptorReadable) return std::nullopt;
    // One length serves for all three kinds of report.
    auto l = static_cast<uint16_t>(m_.reportLength);
    return qv::dev::ReportLengths{l, l, l};
  }
  qv::dev::IoResult write(const uint8_t* report, size_t n, int) override {
    // Tested first, so the model does not see a report whose write fails.
    if (m_.writeFails) return {qv::dev::IoStatus::Error, 0};
    m_.hostReport(source_, report, n);
    return {qv::dev::IoStatus::Ok, n};
  }
  qv::dev::IoResult read(uint8_t* buf, size_t capacity, int timeoutMs) override {
    size_t n = 0;
    // A count of 0 from the model becomes a timeout; read() gives no other failure.
    if (m_.nextReport(source_, buf, capacity, &n, timeoutMs) == 0) return {qv::dev::IoStatus::Timeout, 0};
    return {qv::dev::IoStatus::Ok, n};
  }

 private:
  HidReaderModel& m_;
  int source_;
  std::unique_ptr<qv::dev::DeviceShare> share_;
};

// Keeps a reference to the spec, so a change made by the test after opening shows at the next
// command, and the spec must outlive the device. Only the share is settled at opening.
class SimScsiDevice final : public qv::dev::ScsiDevice {
 public:
  SimScsiDevice(SimScsiSpec& spec, int source)
      : s_(spec),
        source_(source),
        share_(spec.offerShare && spec.node ? qv::dev::ShareStandIn(spec.node->path()) : nullptr) {}
  qv::dev::DeviceShare* share() override { return share_.get(); }
  qv::dev::ScsiResult execute(const uint8_t* cdb, size_t cdbLen, qv::dev::ScsiDir dir, uint8_t* buf, size_t len,
                              int timeoutMs) override {
    using qv::dev::ScsiError;
    // Recorded before anything is decided, so refused commands are in the list too.
    s_.cdbs.emplace_back(cdb, cdb + cdbLen);
    // A standard INQUIRY: byte 0 is the device type, 5 for CD-ROM and 0 for a disk. From byte 8
    // come 8 characters of vendor, 16 of product and 4 of revision, 28 in all; a shorter identity
    // stays filled with spaces.
    if (cdbLen == 6 && cdb[0] == 0x12 && dir == qv::dev::ScsiDir::In && len >= 36) {
      std::memset(buf, ' ', 36);
      buf[0] = s_.cls == qv::dev::ScsiClass::CdRom ? 5 : 0;
      std::memcpy(buf + 8, s_.identity.data(), std::min<size_t>(s_.identity.size(), 28));
      return {true, 36, ScsiError::None};
    }
    // The fallback model gets everything but the INQUIRY above, so the fault settings below do not
    // touch it.
    if (s_.fallback) return s_.fallback->execute(cdb, cdbLen, dir, buf, len);
    if (cdbLen == 10 && cdb[0] == 0xEF && cdb[1] == 0xFE && dir == qv::dev::ScsiDir::Out) {
      // Counts down per send: with 2, two sends fail with a CRC error and the third goes on to the
      // next check.
      if (s_.crcFailures > 0) return --s_.crcFailures, qv::dev::ScsiResult{false, 0, ScsiError::Crc};
      if (s_.sendFails) return {false, 0, ScsiError::Other};
      if (s_.reader) {
        s_.reader->hostSend(source_, buf, len);
        return {true, len, ScsiError::None};
      }
      // Without a model the sent bytes pile up across commands for the test to look at.
      s_.received.insert(s_.received.end(), buf, buf + len);
      return {true, len, ScsiError::None};
    }
    if (cdbLen == 10 && cdb[0] == 0xEF && cdb[1] == 0xFF && dir == qv::dev::ScsiDir::In) {
      if (s_.reader) return {true, s_.reader->hostReceive(source_, buf, len, timeoutMs), ScsiError::None};
      // The fixed answer is not used up: each receive starts again at its first byte, cut to the
      // host's buffer.
      size_t n = std::min(len, s_.answer.size());
      if (n) std::memcpy(buf, s_.answer.data(), n);
      return {true, n, ScsiError::None};
    }
    return {false, 0, ScsiError::Other};
  }

 private:
  SimScsiSpec& s_;
  int source_;
  std::unique_ptr<qv::dev::DeviceShare> share_;
};

constexpr char kHidPrefix[] = "hid#sim/";
constexpr char kScsiPrefix[] = "usbstor#sim/";

}  // namespace

HidReaderModel& SimHidBackend::add(const std::string& node) {
  if (node.empty()) nodes_.push_back(std::make_unique<NodeFile>());
  // Every model gets an entry here, while nodes_ holds only the files made by this backend. open()
  // can therefore use the model's index for the path.
  nodePaths_.push_back(node.empty() ? nodes_.back()->path() : node);
  models_.push_back(std::make_unique<HidReaderModel>());
  // The model is on the heap, so the reference stays good when more readers are added.
  return *models_.back();
}

std::vector<qv::dev::HidInfo> SimHidBackend::enumerate() {
  std::vector<qv::dev::HidInfo> out;
  for (size_t i = 0; i < models_.size(); ++i)
    out.push_back({kHidPrefix + std::to_string(i), models_[i]->vendorId, models_[i]->productId});
  return out;
}

std::unique_ptr<qv::dev::HidDevice> SimHidBackend::open(const std::string& path) {
  if (path.rfind(kHidPrefix, 0) != 0) return nullptr;
  // sizeof counts the closing zero, hence the - 1. For hid#sim/2 the number read is 2.
  size_t i = std::strtoul(path.c_str() + sizeof kHidPrefix - 1, nullptr, 10);
  if (i >= models_.size()) return nullptr;
  const int source = ++opened_;
  models_[i]->attach(source);
  return std::make_unique<SimHidDevice>(*models_[i], source, offerShare ? nodePaths_[i] : std::string());
}

StorageReaderModel& SimScsiBackend::addReader() {
  devices.emplace_back(qv::dev::ScsiClass::CdRom, "Velomar Finger Captuer  0100");
  devices.back().reader = std::make_shared<StorageReaderModel>();
  return *devices.back().reader;
}

FallbackReaderModel& SimScsiBackend::addFallbackReader() {
  devices.emplace_back(qv::dev::ScsiClass::CdRom, "Velomar Finger Reader2  0100");
  devices.back().fallback = std::make_shared<FallbackReaderModel>();
  devices.back().pathTail = "#cdrom#fallback";
  devices.back().node.reset();  // the fallback route takes no share; children that _exit leave no file
  return *devices.back().fallback;
}

std::optional<std::vector<std::string>> SimScsiBackend::enumerate(qv::dev::ScsiClass cls) {
  // No value means that the listing itself failed; an empty list means that it worked and found
  // nothing of this class.
  if (walkFails) return std::nullopt;
  std::vector<std::string> out;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].cls == cls) out.push_back(kScsiPrefix + std::to_string(i) + devices[i].pathTail);
  return out;
}

std::unique_ptr<qv::dev::ScsiDevice> SimScsiBackend::open(const std::string& path) {
  if (path.rfind(kScsiPrefix, 0) != 0) return nullptr;
  // The number ends at the first character that is not a digit, so a path tail does no harm:
  // usbstor#sim/1#cdrom#fallback gives 1.
  size_t i = std::strtoul(path.c_str() + sizeof kScsiPrefix - 1, nullptr, 10);
  if (i >= devices.size() || !devices[i].openable) return nullptr;
  return std::make_unique<SimScsiDevice>(devices[i], ++opened_);
}

}  // namespace sim
