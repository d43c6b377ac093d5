/*
 * Converts bytes to Base64 text and back, and raw 8-bit grey images to BMP data and back. The
 * encoder fills its text from the end and the decoder its bytes from the start, so neither
 * overwrites input it has yet to read when both share a buffer. The BMP pair turns the row order
 * around, since the format keeps the bottom row first.
 */
#include "conversions.h"

#include <cstring>
#include <limits>

namespace prindle {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers -1 for everything outside the alphabet, "=" included; the decoder ORs its values and
// tests the sign once for all of them.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t GetLe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

}  // namespace

uint32_t Base64Encode(const uint8_t* data, uint32_t length, char* text, uint32_t capacity) {
  // In 64 bits, as a length near the 32-bit limit would wrap. Four bytes need (4 + 2) / 3 * 4 = 8
  // characters.
  const uint64_t need = (static_cast<uint64_t>(length) + 2) / 3 * 4;
  if (need > capacity || (length > 0 && (!data || !text))) return 0;
  const uint32_t full = length / 3;
  // The tail first, then the groups from the last to the first: every group
  // is read before the text can reach over it.
  char* out = text + static_cast<size_t>(full) * 4;
  const uint8_t* in = data + static_cast<size_t>(full) * 3;
  if (length % 3 == 1) {
    const uint8_t b = in[0];
    out[0] = kAlphabet[b >> 2];
    out[1] = kAlphabet[(b & 3) << 4];
    out[2] = out[3] = '=';
  } else if (length % 3 == 2) {
    const uint8_t b1 = in[0], b2 = in[1];
    out[0] = kAlphabet[b1 >> 2];
    out[1] = kAlphabet[((b1 & 3) << 4) | (b2 >> 4)];
    out[2] = kAlphabet[(b2 & 15) << 2];
    out[3] = '=';
  }
  for (uint32_t g = full; g-- > 0;) {
    const uint8_t* s = data + static_cast<size_t>(g) * 3;
    // Copied out first: in a shared buffer the text of group 0 lands on these very bytes.
    const uint8_t b0 = s[0], b1 = s[1], b2 = s[2];
    char* d = text + static_cast<size_t>(g) * 4;
    d[0] = kAlphabet[b0 >> 2];
    d[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    d[2] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    d[3] = kAlphabet[b2 & 63];
  }
  return static_cast<uint32_t>(need);
}

int32_t Base64Decode(const char* text, int64_t length, uint8_t* data) {
  // A negative length is no text at all, not a huge one.
  if (length <= 0 || length % 4 != 0 || length > std::numeric_limits<int32_t>::max() || !text || !data) return 0;
  const int p = text[length - 2] == '=' ? 2 : text[length - 1] == '=' ? 1 : 0;
  // With padding the last group is left to the code below: length 8 with one "=" gives 7 / 4 = 1
  // full group.
  const int64_t full = (length - p) / 4;
  for (int64_t g = 0; g < full; ++g) {
    const char* s = text + g * 4;
    const int a = Value(s[0]), b = Value(s[1]), c = Value(s[2]), d = Value(s[3]);
    if ((a | b | c | d) < 0) return 0;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    data[g * 3] = static_cast<uint8_t>(v >> 16);
    data[g * 3 + 1] = static_cast<uint8_t>(v >> 8);
    data[g * 3 + 2] = static_cast<uint8_t>(v);
  }
  const char* s = text + length - 4;
  uint8_t* d = data + full * 3;
  if (p == 1) {
    const int a = Value(s[0]), b = Value(s[1]), c = Value(s[2]);
    if ((a | b | c) < 0) return 0;
    const uint32_t v = static_cast<uint32_t>(a << 12 | b << 6 | c);
    d[0] = static_cast<uint8_t>(v >> 10);
    d[1] = static_cast<uint8_t>(v >> 2);
  } else if (p == 2) {
    const int a = Value(s[0]), b = Value(s[1]);
    // p came from the second-last character alone, so the last must be checked here; "QQ=A" is
    // refused.
    if ((a | b) < 0 || s[3] != '=') return 0;
    d[0] = static_cast<uint8_t>(static_cast<uint32_t>(a << 6 | b) >> 4);
  }
  return static_cast<int32_t>(length / 4 * 3 - p);
}

void Raw2Bmp(uint8_t* bmp, const uint8_t* image, int32_t width, int32_t height) {
  std::memset(bmp, 0, kBmpHeaderSize);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLe32(bmp + 10, kBmpHeaderSize);
  PutLe32(bmp + 14, 40);
  PutLe32(bmp + 18, static_cast<uint32_t>(width));
  PutLe32(bmp + 22, static_cast<uint32_t>(height));
  bmp[26] = 1;
  bmp[28] = 8;
  for (int i = 0; i < 256; ++i) {
    uint8_t* e = bmp + 54 + 4 * i;
    e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
  }
  if (width <= 0 || height <= 0) return;
  // Rows follow each other without padding, which agrees with the format's four-byte row alignment
  // for widths divisible by 4, such as 256 and 152.
  const size_t w = static_cast<size_t>(width);
  for (int32_t r = 0; r < height; ++r)
    std::memcpy(bmp + kBmpHeaderSize + static_cast<size_t>(height - 1 - r) * w, image + static_cast<size_t>(r) * w, w);
}

// The size comes from the header, so the caller must have ensured that bmp holds 1078 + width x
// height bytes and that image has room for the pixels.
int Bmp2Raw(const uint8_t* bmp, uint8_t* image, int32_t* width, int32_t* height) {
  const int32_t w = GetLe32(bmp + 18), h = GetLe32(bmp + 22);
  *width = w;
  *height = h;
  // Tested before the width, so a height of zero or less answers 0 with nothing copied, whatever
  // the width.
  if (h <= 0) return 0;
  if (w <= 0 || static_cast<int64_t>(w) * h > std::numeric_limits<int32_t>::max()) return -1;
  for (int32_t r = 0; r < h; ++r)
    std::memcpy(image + static_cast<size_t>(r) * w, bmp + kBmpHeaderSize + static_cast<size_t>(h - 1 - r) * w,
                static_cast<size_t>(w));
  return 0;
}

}  // namespace prindle
