/*
 * Hides a 16-bit CRC of sixteen scattered pixels in the lowest bits of sixteen others, and checks
 * an encrypted answer with a key read from sixteen more. Stamping and checking compute the CRC
 * through the same function. No mark pixel is also a source or key pixel, so stamping changes
 * neither the check value nor the key. An answer is deciphered, stripped of its padding and
 * compared with the challenge; nothing is kept between calls.
 */
#include "image_mark.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace dactyr {

namespace {
size_t At(int y, int x) { return static_cast<size_t>(y) * kMarkWidth + static_cast<size_t>(x); }
}  // namespace

// For i from 0 to 15 the offsets stay inside a 256 x 360 image: the last mark pixel is row 310,
// column 202.
size_t MarkPixel(int i) { return At(40 + 18 * i, 37 + 11 * i); }
size_t SourcePixel(int i) { return At(47 + 17 * i, 200 - 9 * i); }
size_t KeyPixel(int i) { return At(60 + 15 * i, 90 + 7 * i); }

uint16_t MarkCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t k = 0; k < n; ++k) {
    crc ^= static_cast<uint16_t>(p[k] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint16_t ComputeImageMark(const uint8_t* image) {
  uint8_t src[16];
  for (int i = 0; i < 16; ++i) src[i] = image[SourcePixel(i)];
  return MarkCrc(src, sizeof src);
}

uint16_t StoredImageMark(const uint8_t* image) {
  uint16_t m = 0;
  for (int i = 0; i < 16; ++i) m = static_cast<uint16_t>(m | (image[MarkPixel(i)] & 1) << i);
  return m;
}

void StampImageMark(uint8_t* image) {
  const uint16_t m = ComputeImageMark(image);
  for (int i = 0; i < 16; ++i) {
    uint8_t& p = image[MarkPixel(i)];
    // Bit i of the mark goes to pixel i, and the grey value moves by at most 1.
    p = static_cast<uint8_t>((p & 0xFE) | ((m >> i) & 1));
  }
}

int CheckImageMark(const uint8_t* image) { return ComputeImageMark(image) == StoredImageMark(image) ? 0 : 1; }

void DeriveAuthKey(const uint8_t* image, uint8_t key[16]) {
  for (int i = 0; i < 16; ++i) key[i] = image[KeyPixel(i)];
}

int DecryptAnswer(const uint8_t key[16], const uint8_t answer[24], uint8_t plain[24], size_t* plainLength) {
  *plainLength = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return -1;
  int len = 0;
  // EVP's triple-DES ignores the key's parity bits, as the reader does.
  bool ok = EVP_DecryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_DecryptUpdate(c, plain, &len, answer, 24) == 1 && len == 24;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return -1;
  const uint8_t n = plain[23];
  // A 16-byte plain text needs n = 8, since 24 - 8 = 16.
  if (n < 1 || n > 8) return -1;
  for (int i = 24 - n; i < 24; ++i)
    if (plain[i] != n) return -1;
  *plainLength = static_cast<size_t>(24 - n);
  return 0;
}

int VerifyAnswer(const uint8_t key[16], const uint8_t challenge[16], const uint8_t answer[24]) {
  uint8_t plain[24];
  size_t n = 0;
  int rc = DecryptAnswer(key, answer, plain, &n);
  // Bad padding counts as an empty plain text.
  bool ok = rc == 0 && n == 16 && CRYPTO_memcmp(plain, challenge, 16) == 0;
  OPENSSL_cleanse(plain, sizeof plain);
  return ok ? 0 : -1;
}

}  // namespace dactyr
