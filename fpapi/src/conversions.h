#pragma once
// Template text and image file forms: Base64 with "=" padding and the 8-bit
// grey BMP without row padding.
#include <cstddef>
#include <cstdint>

namespace prindle {

constexpr size_t kBmpHeaderSize = 1078;

// Characters written, or 0 when capacity is short (nothing written then).
// The text is written from its end backwards, so text may start at data.
uint32_t Base64Encode(const uint8_t* data, uint32_t length, char* text, uint32_t capacity);
// Bytes decoded, or 0 for a length of 0 or not a multiple of 4, or for a
// character outside the alphabet (bytes of earlier groups stay written).
// Writes exactly the decoded length, never more.
int32_t Base64Decode(const char* text, int64_t length, uint8_t* data);

// bmp: 1078 + width x height bytes.
void Raw2Bmp(uint8_t* bmp, const uint8_t* image, int32_t width, int32_t height);
// 0, or -1 when the file's width is not positive or width x height does not
// fit a signed 32-bit size (nothing copied then; width and height written).
int Bmp2Raw(const uint8_t* bmp, uint8_t* image, int32_t* width, int32_t* height);

}  // namespace prindle
