#pragma once
// Stand-in for the outside fingerprint driver service: answers the driver
// messages on a local socket by driving the fallback readers.
#include <atomic>
#include <cstdint>
#include <string>

namespace fpservice {

// Fills the answer of one request message in place from the readers.
void Answer(uint8_t* msg);

class DriverService {
 public:
  explicit DriverService(std::string path) : path_(std::move(path)) {}
  ~DriverService();
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;
  // Listens at the path; false when it cannot.
  bool start();
  // Serves one connection at a time until stop() or maxMs (0: no limit).
  void run(int64_t maxMs = 0);
  void stop() { stop_ = true; }

 private:
  void serveOne(int fd);
  std::string path_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
};

}  // namespace fpservice
