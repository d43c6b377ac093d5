#pragma once
// The picture the fake decoder makes of an encoded photo: a 102x126 24-bit
// BMP whose pixel bytes are taken from the input in turn, so a test can tell
// which photo it came from.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cardtest {

constexpr int kPhotoWidth = 102;
constexpr int kPhotoHeight = 126;
constexpr size_t kPhotoRow = 308;
constexpr size_t kPhotoBmpSize = 54 + kPhotoRow * kPhotoHeight;
static_assert(kPhotoBmpSize == 38862);

inline void PutLe(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> FakePhotoBmp(const uint8_t* wlt /* 1024 */) {
  std::vector<uint8_t> bmp(kPhotoBmpSize, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLe(bmp, 2, kPhotoBmpSize, 4);
  PutLe(bmp, 10, 54, 4);
  PutLe(bmp, 14, 40, 4);
  PutLe(bmp, 18, kPhotoWidth, 4);
  PutLe(bmp, 22, kPhotoHeight, 4);
  PutLe(bmp, 26, 1, 2);
  PutLe(bmp, 28, 24, 2);
  PutLe(bmp, 34, kPhotoRow * kPhotoHeight, 4);
  for (int y = 0; y < kPhotoHeight; ++y) {
    uint8_t* row = bmp.data() + 54 + kPhotoRow * size_t(kPhotoHeight - 1 - y);
    for (int i = 0; i < kPhotoWidth * 3; ++i) row[i] = wlt[(size_t(y) * kPhotoWidth * 3 + size_t(i)) % 1024];
  }
  return bmp;
}

}  // namespace cardtest
