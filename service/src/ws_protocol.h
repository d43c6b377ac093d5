#pragma once
// Pieces of the WebSocket exchange that need no socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace selvane {

constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint32_t kMaxPayload = 2097151;

// Frame header bits and opcodes.
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr int kOpContinuation = 0;
constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;

// Sec-WebSocket-Accept value of a client key.
std::string AcceptValue(std::string_view key);

std::string HandshakeResponse(std::string_view acceptValue);

struct UpgradeRequest {
  bool hasKey = false;
  std::string keyLine;  // the header line as received
  std::string key;      // its trimmed value
  bool hasOrigin = false;
  std::string origin;
};

// Reads the header block (up to its blank line). Header names are matched
// without regard to letter case; values are trimmed.
UpgradeRequest ParseUpgradeRequest(std::string_view text);

// The request for the log: Cookie and Authorization values hidden, line
// breaks shown as \r\n.
std::string RedactForLog(std::string_view text);

// Server frame header (never masked): 2, 4 or 10 bytes written to out.
size_t EncodeFrameHeader(uint8_t out[10], int opcode, uint64_t length);

struct FrameHeader {
  uint8_t fin = 0;
  uint8_t rsv = 0;  // RSV1 to RSV3, bits 6 to 4 of the first byte
  uint8_t opcode = 0;
  uint8_t mask = 0;
  uint64_t payloadLength = 0;
  uint8_t maskingKey[4] = {};
};

// XOR with the 4-byte key, byte i with key[i % 4].
void Unmask(uint8_t* data, size_t size, const uint8_t key[4]);

}  // namespace selvane
