#pragma once
// Serves one reader model to several clients over SOCK_SEQPACKET socket
// pairs, each standing in for a hidraw node: the client side runs the real
// hidraw I/O code, in this process or in forked ones.
#include <string>
#include <thread>
#include <vector>

#include "hid_reader_model.h"
#include "platform/hid.h"

namespace sim {

class SocketHidServer {
 public:
  explicit SocketHidServer(HidReaderModel& m) : m_(m) {}
  ~SocketHidServer() { stop(); }
  // The client's end of a new socket pair; the caller owns it.
  int addClient();
  void start();
  void stop();

 private:
  void run();
  HidReaderModel& m_;
  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A HID backend whose one device, "hid#sock/0", is the client end of such a
// socket pair, driven by the real hidraw I/O code.
class SocketHidBackend final : public qv::dev::HidBackend {
 public:
  explicit SocketHidBackend(int fd, uint16_t reportLength = 65) : fd_(fd), length_(reportLength) {}
  std::vector<qv::dev::HidInfo> enumerate() override { return {{"hid#sock/0", 0x821B, 0x0202}}; }
  std::unique_ptr<qv::dev::HidDevice> open(const std::string& path) override;

 private:
  int fd_;
  uint16_t length_;
};

}  // namespace sim
