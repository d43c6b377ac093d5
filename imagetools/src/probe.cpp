#include "probe.h"

#include <cstring>

namespace qv::img {
namespace {

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool ProbePng(const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n < 24 || std::memcmp(d, kSignature, 8) != 0 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
  w = Be32(d + 16);
  h = Be32(d + 20);
  return true;
}

// Walks the markers up to the first start-of-frame.
bool ProbeJpeg(const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 4 <= n) {
    if (d[i] != 0xFF) return false;
    uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    size_t segment = Be16(d + i + 2);
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > n) return false;
      h = Be16(d + i + 5);
      w = Be16(d + i + 7);
      return true;
    }
    if (segment < 2) return false;
    i += 2 + segment;
  }
  return false;
}

}  // namespace

bool ProbeSize(const uint8_t* data, size_t length, uint32_t& width, uint32_t& height) {
  return ProbePng(data, length, width, height) || ProbeJpeg(data, length, width, height);
}

}  // namespace qv::img
