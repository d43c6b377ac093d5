#pragma once
// Serves one reader model to several clients over SOCK_SEQPACKET socket
// pairs, each standing in for a hidraw node: the client side runs the real
// hidraw I/O code, in this process or in forked ones.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hid_reader_model.h"
#include "node_file.h"
#include "platform/hid.h"
#include "platform/scsi.h"
#include "storage_reader_model.h"

namespace sim {

// What a device model answers to one report from one client (source).
using PacketHandler = std::function<std::vector<std::vector<uint8_t>>(int source, const uint8_t* report, size_t n)>;

class SocketPacketServer {
 public:
  explicit SocketPacketServer(PacketHandler handle) : handle_(std::move(handle)) {}
  ~SocketPacketServer() { stop(); }
  // The client's end of a new socket pair; the caller owns it.
  int addClient();
  // Fork the clients' processes first: a child forked while this thread holds
  // a lock (the allocator's, say) would wait on it forever.
  void start();
  void stop();

 private:
  void run();
  PacketHandler handle_;
  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The reader's stand-in node (node()) carries the share its clients'
// devices offer.
class SocketHidServer : public SocketPacketServer {
 public:
  explicit SocketHidServer(HidReaderModel& m)
      : SocketPacketServer([&m](int source, const uint8_t* report, size_t n) {
          m.hostReport(source, report, n);
          return m.takeAll(source);
        }) {}
  const std::string& node() const { return node_.path(); }

 private:
  NodeFile node_;
};

// A HID backend whose one device, "hid#sock/0", is the client end of such a
// socket pair, driven by the real hidraw I/O code; node is the server's
// node(), or empty for a device that offers no share.
class SocketHidBackend final : public qv::dev::HidBackend {
 public:
  SocketHidBackend(int fd, std::string node, uint16_t reportLength = 65)
      : fd_(fd), length_(reportLength), node_(std::move(node)) {}
  std::vector<qv::dev::HidInfo> enumerate() override { return {{"hid#sock/0", 0x821B, 0x0202}}; }
  std::unique_ptr<qv::dev::HidDevice> open(const std::string& path) override;

 private:
  int fd_;
  uint16_t length_;
  std::string node_;
};

// The same for a mass-storage reader: each packet carries one SCSI command
// of a client's device ("usbstor#sock/0"), the answer packet its outcome.
class SocketScsiServer : public SocketPacketServer {
 public:
  explicit SocketScsiServer(StorageReaderModel& m);
  const std::string& node() const { return node_.path(); }

 private:
  NodeFile node_;
};

class SocketScsiBackend final : public qv::dev::ScsiBackend {
 public:
  SocketScsiBackend(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  std::optional<std::vector<std::string>> enumerate(qv::dev::ScsiClass) override {
    return std::vector<std::string>{"usbstor#sock/0"};
  }
  std::unique_ptr<qv::dev::ScsiDevice> open(const std::string& path) override;

 private:
  int fd_;
  std::string node_;
};

}  // namespace sim
