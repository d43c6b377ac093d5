#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace selvane {

constexpr int kFingerWidth = 256;
constexpr int kFingerHeight = 360;
constexpr size_t kFingerImageSize = 92160;
constexpr size_t kFingerBmpSize = 93238;

// 8-bit grey BMP of a 256x360 image: 1078-byte header, rows bottom-up.
int FingerImageToBmp(uint8_t* bmp /* 93238 */, const uint8_t* image /* 92160 */);
// Whole 24-bit BMP file of top-row-first blue-green-red pixels.
std::string Bmp24Bytes(const uint8_t* pixels, int width, int height);
// 1, or 0 when the file cannot be created or written.
int WriteBmp24(const char* path, const uint8_t* pixels, int width, int height);

}  // namespace selvane
