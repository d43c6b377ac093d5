#pragma once
// WebSocket command server: one request per connection, answered with
// "{result:%d,data:'%s'}".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "origin.h"
#include "request.h"

namespace selvane {

struct ServerOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 8001;  // 0: any free port
  int socketBufferBytes = 125000;
  int backlog = 1024;
  OriginPolicy origins;
  int maxConnections = 64;
  int acceptWaitMs = 100;
  int handshakeTimeoutMs = 5000;
  size_t maxHandshakeBytes = 8192;
  int requestWaitMs = 500;
  int receiveTimeoutMs = 5000;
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
  // Stops accepting and waits for running connections to end.
  void Stop();
  int ActiveConnections() const { return active_.load(); }

  // The whole exchange of one accepted connection; closes the socket.
  void ServeConnection(int fd);

 private:
  void AcceptLoop();

  ServerOptions options_;
  RequestHandler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::atomic<int> active_{0};
  std::mutex doneMutex_;
  std::condition_variable done_;
};

}  // namespace selvane
