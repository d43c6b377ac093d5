#pragma once
// Serves one reader model to several clients over SOCK_SEQPACKET socket
// pairs, each standing in for a hidraw node: the client side runs the real
// hidraw I/O code, in this process or in forked ones.
#include <thread>
#include <vector>

#include "hid_reader_model.h"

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

}  // namespace sim
