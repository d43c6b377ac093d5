#pragma once
// A minimal WebSocket client for the benchmarks: one masked request frame
// on a fresh connection, the reply's text, then a close.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net.h"

namespace wsbench {

inline const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked text frame of a payload under 126 bytes.
inline std::string MaskedFrame(const std::string& payload) {
  std::string f = {'\x81', static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + i % 4));
  return f;
}

inline bool Recv(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = qv::net::RecvSome(fd, p + got, n - got, 20000);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One request (the upgrade, then `frame`); the reply's text, empty on failure.
inline std::string RoundTrip(uint16_t port, const std::string& frame) {
  int fd = qv::net::ConnectTcp("127.0.0.1", port, 2000);
  if (fd < 0) return {};
  std::string out = kUpgrade + frame;
  qv::net::SendAll(fd, out.data(), out.size(), 2000);
  // The 129-byte handshake answer, then the reply frame's header.
  char head[129 + 10];
  std::string reply;
  if (Recv(fd, head, 129 + 2)) {
    size_t n = static_cast<uint8_t>(head[130]) & 0x7F;
    if (n == 126 && Recv(fd, head, 2)) n = static_cast<uint8_t>(head[0]) << 8 | static_cast<uint8_t>(head[1]);
    else if (n == 127 && Recv(fd, head, 8)) n = static_cast<size_t>(static_cast<uint8_t>(head[5])) << 16 |
                                                 static_cast<uint8_t>(head[6]) << 8 | static_cast<uint8_t>(head[7]);
    reply.resize(n);
    if (!Recv(fd, reply.data(), n)) reply.clear();
  }
  static const char kClose[6] = {'\x88', '\x80', 0, 0, 0, 0};
  qv::net::SendAll(fd, kClose, sizeof kClose, 2000);
  char buf[2];
  qv::net::RecvSome(fd, buf, 2, 2000);
  qv::net::Close(fd);
  return reply;
}

}  // namespace wsbench
