#pragma once
// Simulated device backends that plug in under the platform's device
// interfaces, so the product code above them runs unchanged.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fallback_reader_model.h"
#include "hid_reader_model.h"
#include "node_file.h"
#include "storage_reader_model.h"
#include "platform/device.h"
#include "platform/hid.h"
#include "platform/scsi.h"
#include "platform/serial.h"

namespace sim {

// HID readers at the paths "hid#sim/<n>". Each reader's stand-in node
// carries its share (a NodeFile, or the file given to add), unless
// offerShare is cleared: then its devices offer none.
class SimHidBackend final : public qv::dev::HidBackend {
 public:
  HidReaderModel& add(const std::string& node = {});
  const std::string& node(size_t i = 0) const { return nodePaths_.at(i); }
  bool offerShare = true;
  HidReaderModel& model(size_t i = 0) { return *models_.at(i); }
  size_t count() const { return models_.size(); }
  std::vector<qv::dev::HidInfo> enumerate() override;
  std::unique_ptr<qv::dev::HidDevice> open(const std::string& path) override;
  int opened() const { return opened_; }

 private:
  std::vector<std::unique_ptr<HidReaderModel>> models_;
  std::vector<std::unique_ptr<NodeFile>> nodes_;
  std::vector<std::string> nodePaths_;
  std::atomic<int> opened_{0};
};

// Mass-storage and CD-ROM interfaces at "usbstor#sim/<n>": INQUIRY, and the
// vendor commands of a reader when one is attached (else the canned answer).
struct SimScsiSpec {
  SimScsiSpec() = default;
  SimScsiSpec(qv::dev::ScsiClass c, std::string id) : cls(c), identity(std::move(id)) {}
  qv::dev::ScsiClass cls = qv::dev::ScsiClass::CdRom;
  std::string identity;  // INQUIRY bytes 8..35
  bool openable = true;
  // Vendor commands: sends fail with a transfer error this many times, or
  // with another error; receives deliver the answer.
  int crcFailures = 0;
  bool sendFails = false;
  std::shared_ptr<StorageReaderModel> reader;
  std::shared_ptr<FallbackReaderModel> fallback;  // takes every vendor command
  std::string pathTail;                           // appended to the path
  std::vector<uint8_t> answer;
  std::vector<uint8_t> received;
  std::vector<std::vector<uint8_t>> cdbs;  // every command block executed
  // What stands for the interface's node, with the share its devices offer
  // (none when offerShare is cleared or there is no node).
  std::shared_ptr<NodeFile> node = std::make_shared<NodeFile>();
  bool offerShare = true;
};

class SimScsiBackend final : public qv::dev::ScsiBackend {
 public:
  std::deque<SimScsiSpec> devices;
  // The interfaces cannot be listed at all (nothing is listed).
  bool walkFails = false;
  // A reader behind a CD-ROM interface with the standard identity.
  StorageReaderModel& addReader();
  // A fallback reader behind a CD-ROM interface with its own identity.
  FallbackReaderModel& addFallbackReader();
  std::optional<std::vector<std::string>> enumerate(qv::dev::ScsiClass cls) override;
  std::unique_ptr<qv::dev::ScsiDevice> open(const std::string& path) override;

 private:
  std::atomic<int> opened_{0};
};

class SimPortDirectory final : public qv::dev::PortDirectory {
 public:
  std::vector<qv::dev::PortInfo> ports;
  std::vector<qv::dev::PortInfo> list() override { return ports; }
};

// Installs simulated backends for its lifetime.
class ScopedBackends {
 public:
  ScopedBackends(qv::dev::HidBackend* hid, qv::dev::ScsiBackend* scsi = nullptr, qv::dev::PortDirectory* ports = nullptr)
      : old_(qv::dev::SetBackends({hid, scsi, ports})) {}
  ~ScopedBackends() { qv::dev::SetBackends(old_); }
  ScopedBackends(const ScopedBackends&) = delete;
  ScopedBackends& operator=(const ScopedBackends&) = delete;

 private:
  qv::dev::Backends old_;
};

}  // namespace sim
