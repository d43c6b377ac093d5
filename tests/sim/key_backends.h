#pragma once
// The key simulator under the platform's HID and SCSI interfaces: HID keys
// at "hid#sim/key<n>", CD-ROM keys at "usbstor#sim/key<n>", and a socket
// server that lets forked processes reach one key through the real hidraw
// I/O code.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid_server.h"
#include "key_model.h"
#include "key_scsi_device.h"
#include "node_file.h"
#include "platform/hid.h"
#include "platform/scsi.h"

namespace sim {

struct KeyHidSpec {
  KeyModel* model = nullptr;
  uint16_t vendorId = 0x574C;
  uint16_t productId = 0x3830;
  bool descriptorReadable = true;
  std::shared_ptr<NodeFile> node = std::make_shared<NodeFile>();
  // Set: the node file is shared as a real device node is (ShareDeviceNode),
  // as the hidraw backend shares /dev/hidraw*.
  bool deviceNode = false;
};

class KeySimHidBackend final : public qv::dev::HidBackend {
 public:
  std::deque<KeyHidSpec> devices;
  std::vector<qv::dev::HidInfo> enumerate() override;
  std::unique_ptr<qv::dev::HidDevice> open(const std::string& path) override;
  int opened() const { return opened_; }

 private:
  std::atomic<int> opened_{0};
};

struct KeyScsiSpec {
  explicit KeyScsiSpec(KeyModel* m, qv::dev::ScsiClass c = qv::dev::ScsiClass::CdRom,
                       std::string id = kKeyScsiIdentity)
      : model(m), cls(c), identity(std::move(id)) {}
  KeyModel* model = nullptr;
  qv::dev::ScsiClass cls = qv::dev::ScsiClass::CdRom;
  std::string identity = kKeyScsiIdentity;
  bool openable = true;
  int crcFailures = 0;  // sends fail with a transfer error this many times
  bool sendFails = false;
  int busyPolls = 0;  // receives deliver nothing this many times first
  bool neverReady = false;
  std::vector<uint8_t> answer;  // of the last command, until received
  int receives = 0;
  std::shared_ptr<NodeFile> node = std::make_shared<NodeFile>();
};

class KeySimScsiBackend final : public qv::dev::ScsiBackend {
 public:
  std::deque<KeyScsiSpec> devices;
  // The interfaces cannot be listed at all (nothing is listed).
  bool walkFails = false;
  std::optional<std::vector<std::string>> enumerate(qv::dev::ScsiClass cls) override;
  std::unique_ptr<qv::dev::ScsiDevice> open(const std::string& path) override;
};

// Serves one key to clients over SOCK_SEQPACKET socket pairs, each standing
// in for a hidraw node.
class KeySocketServer : public SocketPacketServer {
 public:
  explicit KeySocketServer(KeyModel& m)
      : SocketPacketServer([&m](int source, const uint8_t* report, size_t n) {
          m.hostReport(source, report, n, -1);
          return m.takeAll(source);
        }) {}
};

// A HID backend whose one key, "hid#sock/key", is a client end of that
// server, driven by the platform's hidraw I/O code; node is the key's
// NodeFile, or with deviceNode a device node that this process opens and
// shares as the hidraw backend does.
class KeySocketBackend final : public qv::dev::HidBackend {
 public:
  KeySocketBackend(int fd, uint16_t reportLength, std::string node, bool deviceNode = false)
      : fd_(fd), length_(reportLength), node_(std::move(node)), deviceNode_(deviceNode) {}
  ~KeySocketBackend() override;
  std::vector<qv::dev::HidInfo> enumerate() override { return {{"hid#sock/key", 0x574C, 0x3830}}; }
  std::unique_ptr<qv::dev::HidDevice> open(const std::string& path) override;

 private:
  int fd_;
  uint16_t length_;
  std::string node_;
  bool deviceNode_;
  int nodeFd_ = -1;
};

}  // namespace sim
