/*
 * Computes, from fixed pixels of a 256 x 360 image, the mark stamped into it and the key with
 * which AuthAnswer encrypts a challenge.
 */
#include "reader_secrets.h"

#include <openssl/evp.h>

namespace sim {

namespace {
constexpr int kW = 256, kH = 360;
size_t At(int y, int x) { return static_cast<size_t>(y) * kW + static_cast<size_t>(x); }
}  // namespace

void StampImageMark(std::vector<uint8_t>& img) {
  if (img.size() != static_cast<size_t>(kW) * kH) return;
  uint16_t crc = 0xFFFF;  // CRC-16, polynomial 0x1021, over the 16 source pixels
  for (int i = 0; i < 16; ++i) {
    crc ^= static_cast<uint16_t>(img[At(47 + 17 * i, 200 - 9 * i)] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  // Bit i of the CRC goes into the low bit of one pixel. No source pixel is among them, so
  // stamping twice gives the same image.
  for (int i = 0; i < 16; ++i) {
    uint8_t& p = img[At(40 + 18 * i, 37 + 11 * i)];
    p = static_cast<uint8_t>((p & 0xFE) | ((crc >> i) & 1));
  }
}

std::array<uint8_t, 16> AuthKey(const std::vector<uint8_t>& img) {
  std::array<uint8_t, 16> k{};
  if (img.size() != static_cast<size_t>(kW) * kH) return k;
  // The mark leaves these pixels alone: rows here are multiples of 3, its rows are not.
  for (int i = 0; i < 16; ++i) k[i] = img[At(60 + 15 * i, 90 + 7 * i)];
  return k;
}

std::vector<uint8_t> AuthAnswer(const std::array<uint8_t, 16>& key, const uint8_t* challenge, size_t n,
                                bool badPadding) {
  std::vector<uint8_t> plain(challenge, challenge + n);
  // A 16-byte challenge gets eight bytes of 0x08, as PKCS padding would add.
  plain.resize(24, badPadding ? 0x07 : 0x08);
  std::vector<uint8_t> out(24);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
  // With padding off, the update alone yields all three blocks.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, plain.data(), 24);
  EVP_CIPHER_CTX_free(c);
  return out;
}

}  // namespace sim
