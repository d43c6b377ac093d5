/*
 * Does the byte work of the WebSocket protocol without touching a socket. ParseUpgradeRequest
 * takes key and origin from the request's header; AcceptValue turns such a key into the proof that
 * HandshakeResponse puts into the 101 answer. RedactForLog walks the same lines to make a one-line
 * log form. After the handshake, EncodeFrameHeader and Unmask serve the frames.
 */
#include "ws_protocol.h"

#include <cstring>

#include "base64.h"
#include "sha1.h"
#include "text.h"

namespace selvane {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(line) for each CR LF line up to the blank line; the request line
// comes first.
template <class Fn>
void ForEachHeaderLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A last line without CR LF still counts; pos then passes the end and stops the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.empty()) break;
    fn(line);
    pos = end + 2;
  }
}

}  // namespace

std::string AcceptValue(std::string_view key) {
  std::string joined(key);
  joined += kWebSocketGuid;
  uint8_t digest[20];
  Sha1Digest(digest, reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
  char out[29] = {};
  // The 20 digest bytes are 18 in whole groups of three and 2 left over, which make 28 characters
  // with one '='.
  Base64Encode(digest, out, 2, 28, 18);
  return std::string(out, 28);
}

std::string HandshakeResponse(std::string_view acceptValue) {
  std::string r =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  r += acceptValue;
  r += "\r\n\r\n";
  return r;
}

UpgradeRequest ParseUpgradeRequest(std::string_view text) {
  UpgradeRequest req;
  bool first = true;
  ForEachHeaderLine(text, [&](std::string_view line) {
    if (first) {  // request line
      first = false;
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    // The first header of a name wins; later ones are ignored. An empty value still sets the flag.
    if (!req.hasKey && EqualNoCase(name, "Sec-WebSocket-Key")) {
      req.hasKey = true;
      req.keyLine.assign(line);
      req.key.assign(value);
    } else if (!req.hasOrigin && EqualNoCase(name, "Origin")) {
      req.hasOrigin = true;
      req.origin.assign(value);
    }
  });
  return req;
}

std::string RedactForLog(std::string_view text) {
  std::string out;
  bool first = true;
  ForEachHeaderLine(text, [&](std::string_view line) {
    // Backslash text, not real line breaks, so the request stays on one log line.
    if (!first) out += "\\r\\n";
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
    bool secret = EqualNoCase(name, "Cookie") || EqualNoCase(name, "Authorization") ||
                  EqualNoCase(name, "Proxy-Authorization");
    // The request line is shown even if it holds a colon. A secret name implies that a colon was
    // found, so colon + 1 is a valid length.
    if (!first && secret) {
      out.append(line.substr(0, colon + 1));
      out += " <hidden>";
    } else {
      for (char ch : line) {
        unsigned char c = static_cast<unsigned char>(ch);
        out += (c < 0x20 || c == 0x7F) ? '?' : ch;
      }
    }
    first = false;
  });
  return out;
}

size_t EncodeFrameHeader(uint8_t out[10], int opcode, uint64_t length) {
  // The final bit is set on every header, so each frame ends its message.
  out[0] = static_cast<uint8_t>(kFinBit | (opcode & 0x0F));
  if (length <= 125) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 65535) {
    // Most significant byte first: 300 is sent as kLength16, 0x01, 0x2C. The mask bit stays clear,
    // as a server's frames are not masked.
    out[1] = kLength16;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = kLength64;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

// XORs in place, taking key[0] for data[0]; a payload handled in pieces must be split at multiples
// of four bytes.
void Unmask(uint8_t* data, size_t size, const uint8_t key[4]) {
  uint64_t wide;
  uint8_t k8[8];
  // The key twice over: eight is a multiple of four, so each wide step starts at key[0] again.
  // Going through memcpy makes alignment and byte order irrelevant.
  for (int i = 0; i < 8; ++i) k8[i] = key[i % 4];
  std::memcpy(&wide, k8, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= wide;
    std::memcpy(data + i, &v, 8);
  }
  // The last zero to seven bytes; i is a multiple of eight here, so the key stays in step.
  for (; i < size; ++i) data[i] ^= key[i % 4];
}

}  // namespace selvane
