/*
 * Builds request frames and checks reply reports before their status and data are handed out. Both
 * directions use the same XOR, from the length field to the byte before the checksum. Nothing here
 * keeps state or touches a device.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>

namespace nymbra {

uint8_t Xor(const uint8_t* bytes, size_t from, size_t to) {
  uint8_t x = 0;
  for (size_t i = from; i < to; ++i) x ^= bytes[i];
  return x;
}

bool BuildFrame(Command c, const uint8_t* data, size_t n, std::vector<uint8_t>& frame) {
  if (n > kMaxRequestData || (n > 0 && !data)) return false;
  frame.assign(kPreamble, kPreamble + 5);
  // The length counts cmd, param, data and checksum: a command without data has 00 03 and makes a
  // 10-byte frame.
  uint16_t len = static_cast<uint16_t>(n + 3);
  frame.push_back(static_cast<uint8_t>(len >> 8));
  frame.push_back(static_cast<uint8_t>(len));
  frame.push_back(c.cmd);
  frame.push_back(c.param);
  frame.insert(frame.end(), data, data + n);
  frame.push_back(Xor(frame.data(), 5, frame.size()));
  return true;
}

bool EmptyReport(const uint8_t* report, size_t n) {
  return std::all_of(report, report + n, [](uint8_t b) { return b == 0; });
}

int ParseReply(const uint8_t* report, size_t n, uint8_t status[3], uint8_t* data, uint16_t* length) {
  if (n < 1) return kNoReader;
  const uint8_t* f = report + 1;  // behind the report id
  size_t avail = n - 1;
  if (avail < 11 || std::memcmp(f, kPreamble, 5) != 0) return kNoReader;
  size_t field = static_cast<size_t>(f[5]) << 8 | f[6];
  // Three status bytes and the checksum at least, all inside the report.
  if (field < 4 || 7 + field > avail) return kNoReader;
  // A field of 00 0A leaves 6 data bytes from f[10], with the checksum at f[16].
  size_t dataLen = field - 4;
  if (Xor(f, 5, 6 + field) != f[6 + field]) return kNoReader;
  if (status) std::memcpy(status, f + 7, 3);
  // Without a length the capacity is 0 and nothing is copied; data past the capacity is dropped
  // and the result stays kOk.
  uint16_t cap = length ? *length : 0;
  size_t copy = data ? std::min<size_t>(dataLen, cap) : 0;
  if (copy) std::memcpy(data, f + 10, copy);
  if (length) *length = static_cast<uint16_t>(copy);
  return kOk;
}

}  // namespace nymbra
