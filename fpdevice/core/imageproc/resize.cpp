// Size conversions of the device layer: the small sensor image into the
// finger frame, and the serial reader's raw image doubled.
#include <cstring>
#include <vector>

#include "imageproc.h"

namespace dactyr {

// Blends the width to 209 and then the height to 275, in steps of 93/128 of a source pixel. The
// result goes back into the same buffer, which must hold kFingerImageSize bytes.
void ExpandSmallImage(uint8_t* buffer) {
  constexpr int WW = 209, HH = 275, Left = 23, Top = 42;
  std::vector<uint8_t> wide(static_cast<size_t>(WW) * kSmallH), tall(static_cast<size_t>(WW) * HH);
  for (int r = 0; r < kSmallH; ++r) {
    const uint8_t* src = buffer + r * kSmallW;
    uint8_t* out = &wide[static_cast<size_t>(r) * WW];
    for (int j = 0; j <= 207; ++j) {
      // Positions are kept in 128ths: j = 207 gives s = 19251, i = 150, f = 51, so src[150] weighs
      // 77 and src[151] weighs 51.
      const int s = 93 * j, i = s >> 7, f = s & 127;
      out[j] = static_cast<uint8_t>((src[i] * (128 - f) + src[i + 1] * f) >> 7);
    }
    out[208] = src[kSmallW - 1];
  }
  // The last row is a plain copy: k = 274 would give i = 199 and need a row 200 to blend with.
  std::memcpy(&tall[static_cast<size_t>(274) * WW], &wide[static_cast<size_t>(199) * WW], WW);
  for (int k = 273; k >= 0; --k) {
    const int s = 93 * k, i = s >> 7, f = s & 127;
    const uint8_t* a = &wide[static_cast<size_t>(i) * WW];
    const uint8_t* b = a + WW;
    for (int x = 0; x < WW; ++x)
      tall[static_cast<size_t>(k) * WW + x] = static_cast<uint8_t>((a[x] * (128 - f) + b[x] * f) >> 7);
  }
  std::memset(buffer, 0xFF, kFingerImageSize);
  for (int k = 0; k < HH; ++k)
    std::memcpy(buffer + static_cast<size_t>(Top + k) * kImageW + Left, &tall[static_cast<size_t>(k) * WW], WW);
}

// Even positions keep their source pixel, odd ones average its neighbours, and the last row and
// column repeat at the edge. The buffer must hold four times the source.
void Upscale2x(uint8_t* buffer) {
  // The output overwrites the input, so the source is copied first.
  const std::vector<uint8_t> s(buffer, buffer + kSerialW * kSerialH);
  const int ow = 2 * kSerialW, oh = 2 * kSerialH;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      const int sy = y >> 1, sx = x >> 1, wy = y & 1, wx = x & 1;
      const bool lastRow = sy == kSerialH - 1, lastCol = sx == kSerialW - 1;
      const int p = s[sy * kSerialW + sx];
      const int rt = lastCol ? 0 : s[sy * kSerialW + sx + 1];
      const int d = lastRow ? 0 : s[(sy + 1) * kSerialW + sx];
      const int dr = lastRow || lastCol ? 0 : s[(sy + 1) * kSerialW + sx + 1];
      int v;
      if (lastRow && lastCol) v = p;
      else if (lastRow) v = (wx * rt + (2 - wx) * p) >> 1;
      else if (lastCol) v = ((2 - wy) * p + wy * d) >> 1;
      else if (wx == 1) v = (wy * (d + dr) + (2 - wy) * (p + rt)) >> 2;
      else v = (2 * wy * d + (4 - 2 * wy) * p) >> 2;
      buffer[y * ow + x] = static_cast<uint8_t>(v);
    }
}

}  // namespace dactyr
