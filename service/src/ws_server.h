#pragma once
// WebSocket command server: one request per connection, answered with
// "{result:%d,data:'%s'}".
#include <atomic>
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
  // Connections served at once. When all are taken, a newcomer displaces the
  // connection that has waited longest for its client before dispatch; only
  // when every one runs a command is the newcomer closed.
  int maxConnections = 64;
  int acceptWaitMs = 100;
  // Browsers send the upgrade request in one segment as soon as they connect.
  int firstBytesTimeoutMs = 1000;
  // The whole request, upgrade and frame, from the moment of connecting.
  int requestTimeoutMs = 5000;
  size_t maxHandshakeBytes = 8192;
  int requestWaitMs = 500;
  int sendTimeoutMs = 10000;
  int closeWaitMs = 200;
};

using RequestHandler = std::function<int(const Request&, std::string& reply)>;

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
  void AcceptLoop();
  // Makes room for one more connection; false when every slot is dispatched.
  bool MakeRoom(std::unique_lock<std::mutex>& lock);
  void Serve(const std::shared_ptr<Slot>& slot);
  bool EnterDispatch(Slot& slot);
  void Release(const std::shared_ptr<Slot>& slot);

  ServerOptions options_;
  RequestHandler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // slots_ and threads_
  std::condition_variable done_;
  std::vector<std::shared_ptr<Slot>> slots_;
  int threads_ = 0;
};

}  // namespace selvane
