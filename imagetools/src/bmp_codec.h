#pragma once
// The library's own BMP reader and writer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::img {

// Data that begins with "BM" goes to the own reader.
bool LooksLikeBmp(const uint8_t* data, size_t length);
// Reads a 24- or 32-bit BMP into top-row-first colour pixels. Width and height
// are set from a whole header that is sane; out null asks for the sizes only
// (0, whatever the bit count and however many rows follow). 1, or
// QV_IMAGE_UNDECODABLE, QV_IMAGE_BMP_DEPTH, QV_IMAGE_BMP_SHORT,
// QV_IMAGE_TOO_LARGE. Never reads past length.
int ReadBmp(const uint8_t* data, size_t length, uint8_t* out, int* width, int* height);
// 24-bit file: 54-byte header, rows bottom-up padded to four bytes.
std::vector<uint8_t> WriteBmp(const uint8_t* bgr, int width, int height);
size_t BmpRowSize(int width, int bits);

}  // namespace qv::img
