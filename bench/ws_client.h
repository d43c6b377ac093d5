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

// One request (the upgrade, then `frame`); the reply's text, empty on failure.
// The handshake's answer is read to its end, whatever its headers.
inline std::string RoundTrip(uint16_t port, const std::string& frame) {
  int fd = qv::net::ConnectTcp("127.0.0.1", port, 2000);
  if (fd < 0) return {};
  std::string out = kUpgrade + frame;
  qv::net::SendAll(fd, out.data(), out.size(), 2000);
  std::string in, reply;
  size_t body = std::string::npos;
  char buf[4096];
  for (;;) {
    if (body == std::string::npos && (body = in.find("\r\n\r\n")) != std::string::npos) body += 4;
    if (body != std::string::npos && in.size() >= body + 2) {
      size_t n = static_cast<uint8_t>(in[body + 1]) & 0x7F, head = 2;
      if (n == 126 && in.size() >= body + 4) {
        n = static_cast<uint8_t>(in[body + 2]) << 8 | static_cast<uint8_t>(in[body + 3]);
        head = 4;
      } else if (n == 127 && in.size() >= body + 10) {
        n = static_cast<size_t>(static_cast<uint8_t>(in[body + 7])) << 16 |
            static_cast<uint8_t>(in[body + 8]) << 8 | static_cast<uint8_t>(in[body + 9]);
        head = 10;
      }
      if (n < 126 || head > 2) {
        if (in.size() >= body + head + n) {
          reply = in.substr(body + head, n);
          break;
        }
      }
    }
    ssize_t r = qv::net::RecvSome(fd, buf, sizeof buf, 20000);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
  }
  static const char kClose[6] = {'\x88', '\x80', 0, 0, 0, 0};
  qv::net::SendAll(fd, kClose, sizeof kClose, 2000);
  qv::net::RecvSome(fd, buf, 2, 2000);
  qv::net::Close(fd);
  return reply;
}

}  // namespace wsbench
