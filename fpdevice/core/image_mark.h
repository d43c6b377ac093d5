#pragma once
// The image mark a genuine reader hides in its images, and the
// authentication answer it gives from the image it delivered last. The
// choices are written down in IMAGE_MARK.md beside this file.
#include <array>
#include <cstddef>
#include <cstdint>

namespace dactyr {

constexpr int kMarkWidth = 256;
constexpr int kMarkHeight = 360;
constexpr size_t kMarkImageSize = 92160;

// Byte offsets of the 16 mark pixels, the 16 source pixels of its check
// value and the 16 key pixels.
size_t MarkPixel(int i);
size_t SourcePixel(int i);
size_t KeyPixel(int i);

// CRC-16 (polynomial 0x1021, initial 0xFFFF, no reflection).
uint16_t MarkCrc(const uint8_t* p, size_t n);
// The check value of an image, computed from its source pixels.
uint16_t ComputeImageMark(const uint8_t* image);
// The 16 bits as they stand in the mark pixels.
uint16_t StoredImageMark(const uint8_t* image);
void StampImageMark(uint8_t* image);
// 0 when the stored mark agrees, 1 when it differs.
int CheckImageMark(const uint8_t* image);

// The 16-byte key of an image; the caller wipes it after use.
void DeriveAuthKey(const uint8_t* image, uint8_t key[16]);
// Deciphers a 24-byte answer with two-key triple-DES (ECB) and strips its
// padding; 0 and the plain text length, or -1 for bad padding or a cipher
// failure. plain holds 24 bytes.
int DecryptAnswer(const uint8_t key[16], const uint8_t answer[24], uint8_t plain[24], size_t* plainLength);
// 0 when the answer deciphers to exactly the challenge, else -1.
int VerifyAnswer(const uint8_t key[16], const uint8_t challenge[16], const uint8_t answer[24]);

}  // namespace dactyr
