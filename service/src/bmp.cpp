/*
 * Builds uncompressed BMP images in memory, an 8-bit grey one in the caller's buffer and a 24-bit
 * one in a string that WriteBmp24 saves. Both store numbers low byte first and rows bottom-up, so
 * the input's top row comes last.
 */
#include "bmp.h"

#include "fileio.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace selvane {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int FingerImageToBmp(uint8_t* bmp, const uint8_t* image) {
  // 1078 is 14 + 40 header bytes plus 256 palette entries of 4; bmp must hold that and the pixels.
  std::memset(bmp, 0, 1078);
  bmp[0] = 'B';
  bmp[1] = 'M';
  Put32(bmp + 10, 1078);
  Put32(bmp + 14, 40);
  Put32(bmp + 18, kFingerWidth);
  Put32(bmp + 22, kFingerHeight);
  Put16(bmp + 26, 1);
  Put16(bmp + 28, 8);
  for (int i = 0; i < 256; ++i) {
    uint8_t* e = bmp + 54 + i * 4;
    e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
    e[3] = 0;
  }
  // Rows get no padding, which suits the format only while kFingerWidth is a multiple of 4.
  for (int r = 0; r < kFingerHeight; ++r)
    std::memcpy(bmp + 1078 + (kFingerHeight - 1 - r) * kFingerWidth, image + r * kFingerWidth, kFingerWidth);
  return 0;
}

std::string Bmp24Bytes(const uint8_t* pixels, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  // Rows are padded to a multiple of 4: width 5 gives 15 bytes, stored as 16. The zero-filled
  // string supplies the padding.
  const size_t rowSize = (rowBytes + 3) / 4 * 4;
  const size_t fileSize = 54 + rowSize * static_cast<size_t>(height);
  std::string file(fileSize, '\0');
  auto* b = reinterpret_cast<uint8_t*>(file.data());
  b[0] = 'B';
  b[1] = 'M';
  Put32(b + 2, static_cast<uint32_t>(fileSize));
  Put32(b + 10, 54);
  Put32(b + 14, 40);
  Put32(b + 18, static_cast<uint32_t>(width));
  Put32(b + 22, static_cast<uint32_t>(height));
  Put16(b + 26, 1);
  Put16(b + 28, 24);
  for (int written = 0; written < height; ++written) {
    const uint8_t* row = pixels + static_cast<size_t>(height - 1 - written) * rowBytes;
    std::memcpy(b + 54 + static_cast<size_t>(written) * rowSize, row, rowBytes);
  }
  return file;
}

int WriteBmp24(const char* path, const uint8_t* pixels, int width, int height) {
  std::string file = Bmp24Bytes(pixels, width, height);
  if (file.empty()) return 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  bool ok = WriteAll(fd, file.data(), file.size());
  // close() is called first, so the descriptor is released even after a failed write, and its own
  // failure also gives 0.
  return ::close(fd) == 0 && ok ? 1 : 0;
}

}  // namespace selvane
