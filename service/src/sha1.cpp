#include "sha1.h"

namespace selvane {
namespace {
inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
}  // namespace

void Sha1Reset(Sha1Context& c) {
  c.h[0] = 0x67452301;
  c.h[1] = 0xEFCDAB89;
  c.h[2] = 0x98BADCFE;
  c.h[3] = 0x10325476;
  c.h[4] = 0xC3D2E1F0;
  c.bits = 0;
  c.blockIndex = 0;
  c.corrupted = false;
}

void Sha1ProcessBlock(Sha1Context& c) {
  static constexpr uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = uint32_t(c.block[t * 4]) << 24 | uint32_t(c.block[t * 4 + 1]) << 16 | uint32_t(c.block[t * 4 + 2]) << 8 |
           uint32_t(c.block[t * 4 + 3]);
  for (int t = 16; t < 80; ++t) w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = c.h[0], b = c.h[1], cc = c.h[2], d = c.h[3], e = c.h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f;
    if (t < 20)
      f = (b & cc) | (~b & d);
    else if (t < 40)
      f = b ^ cc ^ d;
    else if (t < 60)
      f = (b & cc) | (b & d) | (cc & d);
    else
      f = b ^ cc ^ d;
    uint32_t tmp = Rol(a, 5) + f + e + w[t] + K[t / 20];
    e = d;
    d = cc;
    cc = Rol(b, 30);
    b = a;
    a = tmp;
  }
  c.h[0] += a;
  c.h[1] += b;
  c.h[2] += cc;
  c.h[3] += d;
  c.h[4] += e;
  c.blockIndex = 0;
}

void Sha1Input(Sha1Context& c, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length && !c.corrupted; ++i) {
    c.block[c.blockIndex++] = data[i];
    if (c.bits + 8 < c.bits) c.corrupted = true;
    c.bits += 8;
    if (c.blockIndex == 64) Sha1ProcessBlock(c);
  }
}

void Sha1Pad(Sha1Context& c) {
  c.block[c.blockIndex++] = 0x80;
  if (c.blockIndex > 56) {
    while (c.blockIndex < 64) c.block[c.blockIndex++] = 0;
    Sha1ProcessBlock(c);
  }
  while (c.blockIndex < 56) c.block[c.blockIndex++] = 0;
  for (int i = 0; i < 8; ++i) c.block[56 + i] = static_cast<uint8_t>(c.bits >> (56 - 8 * i));
  Sha1ProcessBlock(c);
}

int Sha1Digest(uint8_t out[20], const uint8_t* data, size_t length) {
  Sha1Context c;
  Sha1Reset(c);
  Sha1Input(c, data, length);
  if (c.corrupted) return -1;
  Sha1Pad(c);
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(c.h[i / 4] >> (24 - 8 * (i % 4)));
  return 0;
}

}  // namespace selvane
