#include "probe.h"

#include <cstring>

namespace qv::img {
namespace {

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool ProbePng(const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
  if (n < 24 || std::memcmp(d, kPngSignature, 8) != 0 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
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

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint32_t Le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// Portable any-map: "P1" to "P6", then width and height as decimal text,
// with comments from "#" to the end of the line.
bool ProbePxm(const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
  if (n < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '6') return false;
  size_t i = 2;
  uint64_t v[2] = {0, 0};
  for (uint64_t& value : v) {
    for (;;) {
      while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) ++i;
      if (i < n && d[i] == '#') {
        while (i < n && d[i] != '\n') ++i;
        continue;
      }
      break;
    }
    if (i >= n || d[i] < '0' || d[i] > '9') return false;
    while (i < n && d[i] >= '0' && d[i] <= '9') {
      value = value * 10 + (d[i++] - '0');
      if (value > UINT32_MAX) value = UINT32_MAX;
    }
  }
  w = static_cast<uint32_t>(v[0]);
  h = static_cast<uint32_t>(v[1]);
  return true;
}

// TIFF: the width and length tags of the first directory.
bool ProbeTiff(const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
  if (n < 8) return false;
  const bool little = d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0;
  const bool big = d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42;
  if (!little && !big) return false;
  auto u16 = [&](size_t at) { return little ? static_cast<uint32_t>(d[at] | (d[at + 1] << 8)) : uint32_t(Be16(d + at)); };
  auto u32 = [&](size_t at) { return little ? Le32(d + at) : Be32(d + at); };
  const size_t dir = u32(4);
  if (dir > n || n - dir < 2) return false;
  const size_t entries = u16(dir);
  bool haveW = false, haveH = false;
  for (size_t k = 0; k < entries; ++k) {
    const size_t e = dir + 2 + 12 * k;
    if (e > n || n - e < 12) break;
    const uint32_t tag = u16(e), type = u16(e + 2);
    const uint32_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
    if (tag == 256) w = value, haveW = true;
    if (tag == 257) h = value, haveH = true;
  }
  return haveW && haveH;
}

// WebP: the canvas of an extended file, or the frame of a lossy or lossless one.
bool ProbeWebp(const uint8_t* d, size_t n, uint32_t& w, uint32_t& h) {
  if (n < 30 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0) return false;
  if (std::memcmp(d + 12, "VP8X", 4) == 0) {
    w = Le24(d + 24) + 1;
    h = Le24(d + 27) + 1;
    return true;
  }
  if (std::memcmp(d + 12, "VP8L", 4) == 0 && d[20] == 0x2F) {
    const uint32_t bits = Le32(d + 21);
    w = (bits & 0x3FFF) + 1;
    h = ((bits >> 14) & 0x3FFF) + 1;
    return true;
  }
  if (std::memcmp(d + 12, "VP8 ", 4) == 0 && d[23] == 0x9D && d[24] == 0x01 && d[25] == 0x2A) {
    w = (d[26] | (d[27] << 8)) & 0x3FFF;
    h = (d[28] | (d[29] << 8)) & 0x3FFF;
    return true;
  }
  return false;
}

// Chunk by chunk up to IEND; a chunk that runs past the data ends it early.
bool PngEndsEarly(const uint8_t* d, size_t n) {
  size_t i = 8;
  while (n - i >= 12) {
    const size_t length = Be32(d + i);
    if (std::memcmp(d + i + 4, "IEND", 4) == 0) return false;
    if (length > n - i - 12) return true;
    i += 12 + length;
  }
  return true;
}

// Marker by marker up to the end of image, each segment skipped by its length
// (so that the end marker of a thumbnail inside one does not count). In the
// scan data a 0xFF is followed by 0 (a stuffed byte), a restart marker or
// the next marker; bytes that are no marker are passed over as the decoder
// does.
bool JpegEndsEarly(const uint8_t* d, size_t n) {
  size_t i = 2;
  while (i < n) {
    if (d[i] != 0xFF) {
      ++i;
      continue;
    }
    if (n - i < 2) return true;
    const uint8_t marker = d[i + 1];
    if (marker == 0xD9) return false;
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    if (n - i < 4) return true;
    const size_t segment = Be16(d + i + 2);
    if (segment < 2) return true;  // no segment is that short: the rest cannot be trusted
    i += 2 + segment;
  }
  return true;
}

}  // namespace

bool EndsEarly(const uint8_t* data, size_t length) {
  if (length >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return PngEndsEarly(data, length);
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) return JpegEndsEarly(data, length);
  return false;
}

bool ProbeSize(const uint8_t* data, size_t length, uint32_t& width, uint32_t& height) {
  return ProbePng(data, length, width, height) || ProbeJpeg(data, length, width, height) ||
         ProbePxm(data, length, width, height) || ProbeTiff(data, length, width, height) ||
         ProbeWebp(data, length, width, height);
}

}  // namespace qv::img
