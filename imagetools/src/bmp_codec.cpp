/*
 * Converts between BMP files and bare pixel buffers of three bytes per pixel, top row first and
 * without padding. Header fields are read and written byte by byte, low byte first, so alignment
 * and host byte order do not matter. Reading checks header, dimensions, depth and room for the
 * rows before any pixel is copied. Both directions share the padded row length and reverse the row
 * order.
 */
#include "bmp_codec.h"

#include <cstring>

#include "oculen_tools.h"

namespace qv::img {
namespace {

constexpr size_t kHeaderSize = 54;

// The top byte is widened to unsigned first; as an int, a shift by 24 could run into the sign bit.
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

bool LooksLikeBmp(const uint8_t* data, size_t length) { return length >= 2 && data[0] == 'B' && data[1] == 'M'; }

// Rounds up to whole 32-bit words: width 5 at 24 bits gives (120 + 31) / 32 = 4 words, so 16 bytes
// for 15 bytes of pixels.
size_t BmpRowSize(int width, int bits) { return (static_cast<size_t>(width) * static_cast<size_t>(bits) + 31) / 32 * 4; }

int ReadBmp(const uint8_t* data, size_t length, uint8_t* out, int* width, int* height) {
  if (length < kHeaderSize) return QV_IMAGE_BMP_SHORT;
  const auto w = static_cast<int32_t>(Get32(data + 18));
  const auto h = static_cast<int32_t>(Get32(data + 22));
  const int bits = Get16(data + 28);
  // Top-down (negative height) files and empty images are not of this form.
  if (w <= 0 || h <= 0) return QV_IMAGE_UNDECODABLE;
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > static_cast<uint64_t>(QV_IMAGE_MAX_PIXELS))
    return QV_IMAGE_TOO_LARGE;
  // The sizes come from the header alone; the rows are looked at only when read.
  *width = w;
  *height = h;
  if (!out) return QV_IMAGE_SIZE_ONLY;
  if (bits != 24 && bits != 32) return QV_IMAGE_BMP_DEPTH;
  // Rows start at the header's pixel offset when it points past the 54-byte
  // header (files with larger headers); otherwise right after the header.
  size_t offset = Get32(data + 10);
  if (offset < kHeaderSize || offset > length) offset = kHeaderSize;
  const size_t rowSize = BmpRowSize(w, bits);
  // The subtraction cannot wrap: offset is at most length, since the fallback of 54 was covered by
  // the first test.
  if (rowSize * static_cast<size_t>(h) > length - offset) return QV_IMAGE_BMP_SHORT;

  const size_t outRow = static_cast<size_t>(w) * 3;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* src = data + offset + static_cast<size_t>(h - 1 - r) * rowSize;
    uint8_t* dst = out + static_cast<size_t>(r) * outRow;
    if (bits == 24) {
      std::memcpy(dst, src, outRow);
    } else {
      // Copies three of every four bytes; the fourth is dropped.
      for (int32_t x = 0; x < w; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
    }
  }
  return QV_IMAGE_OK;
}

std::vector<uint8_t> WriteBmp(const uint8_t* bgr, int width, int height) {
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  const size_t rowSize = BmpRowSize(width, 24);
  const size_t imageSize = rowSize * static_cast<size_t>(height);
  std::vector<uint8_t> file(kHeaderSize + imageSize, 0);
  uint8_t* b = file.data();
  b[0] = 'B';
  b[1] = 'M';
  Put32(b + 2, static_cast<uint32_t>(file.size()));
  Put32(b + 10, kHeaderSize);
  Put32(b + 14, 40);
  Put32(b + 18, static_cast<uint32_t>(width));
  Put32(b + 22, static_cast<uint32_t>(height));
  Put16(b + 26, 1);
  Put16(b + 28, 24);
  Put32(b + 34, static_cast<uint32_t>(imageSize));
  for (int r = 0; r < height; ++r)
    std::memcpy(b + kHeaderSize + static_cast<size_t>(r) * rowSize,
                bgr + static_cast<size_t>(height - 1 - r) * rowBytes, rowBytes);
  return file;
}

}  // namespace qv::img
