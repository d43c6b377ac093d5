#pragma once
// The picture of the fake camera library: blue = x, green = y, red = 128
// (each modulo 256), and the frame's number (from 1) in its top 8 rows as 32
// blocks of 8 x 8 pixels, most significant bit first: white for 1, black for 0.
#include <cstddef>
#include <cstdint>

namespace fakecam {

constexpr int kCounterBits = 32;
constexpr int kBlock = 8;

inline void Pixel(int x, int y, uint32_t counter, uint8_t* bgr) {
  if (y < kBlock && x < kCounterBits * kBlock) {
    const bool one = (counter >> (kCounterBits - 1 - x / kBlock)) & 1u;
    bgr[0] = bgr[1] = bgr[2] = one ? 255 : 0;
    return;
  }
  bgr[0] = static_cast<uint8_t>(x);
  bgr[1] = static_cast<uint8_t>(y);
  bgr[2] = 128;
}

inline void Draw(uint8_t* frame, int width, int height, uint32_t counter) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) Pixel(x, y, counter, frame + (static_cast<size_t>(y) * width + x) * 3);
}

}  // namespace fakecam

namespace fakecam {

// The frame number drawn into a frame; false when the frame is not the
// fake's picture (every pixel checked).
inline bool Check(const uint8_t* frame, int width, int height, uint32_t& counter) {
  counter = 0;
  for (int b = 0; b < kCounterBits && b * kBlock < width; ++b)
    counter = (counter << 1) | (frame[(b * kBlock + kBlock / 2) * 3] > 127 ? 1u : 0u);
  uint8_t want[3];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Pixel(x, y, counter, want);
      const uint8_t* p = frame + (static_cast<size_t>(y) * width + x) * 3;
      if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2]) return false;
    }
  return true;
}

}  // namespace fakecam
