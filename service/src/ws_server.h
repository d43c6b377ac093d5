#pragma once
// WebSocket command server: one request per connection, answered with
// "{result:%d,data:'%s'}".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "origin.h"
#include "request.h"

namespace selvane {

struct ServerOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 8001;  // 0: any free port
  int socketBufferBytes = 125000;
  int backlog = 1024;
  OriginPolicy origins;
  // Connections served at once. Newcomers wait outside the table until their
  // first bytes come and a slot is free, and an upgraded connection whose
  // whole frame (or 64 KiB of a larger one) does not follow at once until it
  // has come; a newcomer whose whole upgrade (or frame) has come may
  // displace a connection that has kept its slot without finishing (see
  // WsServer::Displace).
  // Connections running a command are never displaced.
  int maxConnections = 64;
  // Accepted newcomers that wait for a slot or their first bytes; further
  // ones wait in the listen queue.
  int maxNewcomers = 512;
  int acceptWaitMs = 100;
  // Browsers send the upgrade request in one segment as soon as they connect.
  int firstBytesTimeoutMs = 1000;
  // The whole request, upgrade and frame, from the moment of connecting;
  // a client that keeps sending its frame at minFrameBytesPerSecond since its
  // upgrade may take longer.
  int requestTimeoutMs = 5000;
  int minFrameBytesPerSecond = 64 * 1024;
  size_t maxHandshakeBytes = 8192;
  int requestWaitMs = 500;
  int sendTimeoutMs = 10000;
  int closeWaitMs = 200;
};

using RequestHandler = std::function<int(const Request&, std::string& reply)>;

using Clock = std::chrono::steady_clock;

// Whether a client whose upgrade was answered at `upgraded`, with frameBytes
// of its frame come by `now`, is past what the limits allow for its frame:
// not begun within the request wait, or begun and behind the minimum rate
// beyond the lag a slot allows. The same in a slot and in the waiting room.
bool FramePastLimits(Clock::time_point now, Clock::time_point upgraded, uint64_t frameBytes,
                     const ServerOptions& o);

class WsServer {
 public:
  explicit WsServer(ServerOptions options, RequestHandler handler = nullptr);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Opens the listening socket and starts the acceptor; false (errno set)
  // when the socket cannot be had.
  bool Start();
  uint16_t Port() const { return port_; }
  // Stops accepting, ends connections still waiting for their request and
  // waits for running ones to end.
  void Stop();
  // Connections holding a slot.
  int ActiveConnections();

  struct Slot;

 private:
  struct Newcomer;
  void AcceptLoop();
  // Accepts what the listen queue holds while there is room for newcomers.
  void AcceptNewcomers(std::vector<Newcomer>& newcomers);
  // Closes newcomers that are gone or past their time, notes those whose
  // whole upgrade has come.
  void CheckNewcomers(std::vector<Newcomer>& newcomers);
  // Gives slots to newcomers with bytes, whole upgrades first.
  void SeatNewcomers(std::vector<Newcomer>& newcomers);
  // Ends one connection that holds a slot without finishing its request, to
  // seat a newcomer whose whole upgrade has come; false when none may go.
  bool Displace();
  // Hands freed memory back once no connection has run for a while.
  void TrimWhenIdle(bool noNewcomers);
  // upgraded: when the upgrade of a connection back for its frame was
  // answered; the epoch for a newcomer.
  void StartConnection(int fd, std::chrono::steady_clock::time_point accepted,
                       std::chrono::steady_clock::time_point upgraded, std::string pending = {});
  // True when the connection is to wait for its frame without a slot.
  bool Serve(const std::shared_ptr<Slot>& slot);
  bool EnterDispatch(Slot& slot);
  void Release(const std::shared_ptr<Slot>& slot, bool waitForFrame);

  ServerOptions options_;
  RequestHandler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // slots_, parked_ and threads_
  std::condition_variable done_;
  std::vector<std::shared_ptr<Slot>> slots_;
  // Upgraded connections handed back to the acceptor to wait for their frame.
  std::vector<Newcomer> parked_;
  int threads_ = 0;
  // The acceptor's own.
  std::chrono::steady_clock::time_point idleSince_{};
  bool trimmed_ = true;
};

}  // namespace selvane
