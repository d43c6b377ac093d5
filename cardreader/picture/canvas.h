#pragma once
// The small drawing layer of the card pictures: a 24-bit raster, BMP files,
// and GBK text drawn with a CJK TrueType font.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nymbra::pic {

struct Bgr {
  uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};

// Top row first, 3 bytes a pixel (blue, green, red), no row gaps.
struct Bitmap24 {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;

  Bitmap24() = default;
  Bitmap24(int w, int h, Bgr fill);
  Bgr at(int x, int y) const;
  void set(int x, int y, Bgr c);
  // c blended over the pixel by coverage a (0..255).
  void blend(int x, int y, Bgr c, int a);
};

// Reads the pixel rows of a BMP file (24 or 8 bits, uncompressed) into out,
// top row first without row gaps: 0; -1 the file cannot be opened; -2 its
// header is not one of that bit count or its rows need more than capacity
// bytes or more than the file holds.
int ReadBmpPixels(const char* path, uint8_t* out, size_t capacity, int* width, int* height, int bits);
// A 24-bit BMP file of the bitmap: 1, or 0 when it cannot be written.
int SaveBitmapFile(const Bitmap24& bmp, const char* path);
// The width, height and bit count of a BMP file's header; false when it is
// not an uncompressed BMP of sane size.
bool BmpHeader(const char* path, int& width, int& height, int& bits);

// A font of the given character cell height in pixels (ascent + descent),
// its top at the y given to Draw, as text is placed on the cards.
class CardFont {
 public:
  virtual ~CardFont() = default;
  // Null when no CJK font can be loaded.
  static std::unique_ptr<CardFont> Create(int cellHeight);
  // Draws GBK text; extra pixels follow each character. Returns the width.
  virtual int Draw(Bitmap24& dst, int x, int y, std::string_view gbk, int extraSpacing, Bgr colour) = 0;
};

}  // namespace nymbra::pic
