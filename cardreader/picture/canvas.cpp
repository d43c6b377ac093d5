/*
 * Turns BMP files into pixels and back, and puts GBK text onto a 24-bit raster. Reading goes from
 * the file's bytes through ParseHeader, which checks the sizes before they are used, to a row copy
 * that drops padding and turns bottom-up files over. Writing does the reverse in one zeroed
 * buffer. Text goes from GBK to code points to FreeType glyphs, whose grey coverage is handed to
 * Bitmap24::blend. Every font object has its own FreeType library and face, while the font file is
 * chosen once and shared.
 */
#include "canvas.h"

#include "platform/fonts.h"
#include <ft2build.h>
#include <iconv.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/files.h"

namespace nymbra::pic {

namespace {

// The two headers make 14 + 40 = 54 bytes. An 8-bit file then has a palette of 256 four-byte
// entries, so its pixels start at 54 + 1024 = 1078.
constexpr size_t kFileHeader = 14, kInfoHeader = 40, kPaletteOffset = 54, kGreyPixelOffset = 1078;
constexpr int kMaxSide = 8192;

// The top byte is cast before its shift, since 0x80 << 24 does not fit a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// More than any card picture or photo needs.
constexpr size_t kMaxBmpFile = 16u << 20;

std::vector<uint8_t> FileBytes(const char* path) {
  std::vector<uint8_t> out;
  qv::fs::ReadRegularFile(path, kMaxBmpFile, out);
  return out;
}

struct Header {
  int width = 0, height = 0, bits = 0;
  bool topDown = false;
  uint32_t offset = 0;
};

// Accepts longer info headers too, but needs one plane and no compression. The size test comes
// first, so that the fixed offsets read below lie inside the file. On false, h may be partly
// filled.
bool ParseHeader(const std::vector<uint8_t>& f, Header& h) {
  if (f.size() < kFileHeader + kInfoHeader || f[0] != 'B' || f[1] != 'M') return false;
  const uint8_t* info = f.data() + kFileHeader;
  if (Le32(info) < kInfoHeader || Le16(info + 12) != 1 || Le32(info + 16) != 0) return false;
  int32_t w = static_cast<int32_t>(Le32(info + 4)), hh = static_cast<int32_t>(Le32(info + 8));
  h.bits = Le16(info + 14);
  h.topDown = hh < 0;
  // The range test comes before the sign is dropped below. The smallest int32_t, which has no
  // positive counterpart, is refused here.
  if (w <= 0 || w > kMaxSide || hh == 0 || hh < -kMaxSide || hh > kMaxSide) return false;
  h.width = w;
  h.height = hh < 0 ? -hh : hh;
  h.offset = Le32(f.data() + 10);
  return true;
}

// Rows are padded to a multiple of 4 bytes: 102 pixels of 24 bits use 306 bytes and are stored in
// 308.
size_t RowBytes(int width, int bits) { return (static_cast<size_t>(width) * static_cast<size_t>(bits) + 31) / 32 * 4; }

}  // namespace

Bitmap24::Bitmap24(int w, int h, Bgr fill) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3) {
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = fill.b;
    pixels[i + 1] = fill.g;
    pixels[i + 2] = fill.r;
  }
}

// Unlike set and blend this checks no range, so x and y must lie inside the bitmap.
Bgr Bitmap24::at(int x, int y) const {
  const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

void Bitmap24::set(int x, int y, Bgr c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
  p[0] = c.b, p[1] = c.g, p[2] = c.r;
}

void Bitmap24::blend(int x, int y, Bgr c, int a) {
  if (x < 0 || y < 0 || x >= width || y >= height || a <= 0) return;
  uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
  const uint8_t s[3] = {c.b, c.g, c.r};
  // Adding 127 rounds to the nearest value: 200 under colour 0 at coverage 128 gives (200 * 127 +
  // 127) / 255 = 100. Coverage 255 gives exactly c.
  for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>((p[i] * (255 - a) + s[i] * a + 127) / 255);
}

bool BmpHeader(const char* path, int& width, int& height, int& bits) {
  Header h;
  if (!path || !ParseHeader(FileBytes(path), h)) return false;
  width = h.width, height = h.height, bits = h.bits;
  return true;
}

int ReadBmpPixels(const char* path, uint8_t* out, size_t capacity, int* width, int* height, int bits) {
  if (!path) return -1;
  std::vector<uint8_t> f;
  auto status = qv::fs::ReadRegularFile(path, kMaxBmpFile, f);
  // A file over the size limit can be opened, so it does not get -1 and goes on to the checks
  // below.
  if (status != qv::fs::ReadStatus::kOk && status != qv::fs::ReadStatus::kTooLarge) return -1;
  Header h;
  if (!out || (bits != 24 && bits != 8) || !ParseHeader(f, h) || h.bits != bits) return -2;
  const size_t bpp = static_cast<size_t>(bits / 8);
  const size_t stored = RowBytes(h.width, bits), used = static_cast<size_t>(h.width) * bpp;
  const size_t first = bits == 24 ? kPaletteOffset : kGreyPixelOffset;
  if (used * static_cast<size_t>(h.height) > capacity) return -2;
  // The first test keeps f.size() - first from wrapping below zero. The second makes sure that the
  // last stored row, padding included, is in the file.
  if (f.size() < first || stored * static_cast<size_t>(h.height) > f.size() - first) return -2;
  for (int y = 0; y < h.height; ++y) {
    // Stored bottom-up unless the height says otherwise.
    size_t row = h.topDown ? static_cast<size_t>(y) : static_cast<size_t>(h.height - 1 - y);
    std::memcpy(out + static_cast<size_t>(y) * used, f.data() + first + row * stored, used);
  }
  if (width) *width = h.width;
  if (height) *height = h.height;
  return 0;
}

int SaveBitmapFile(const Bitmap24& bmp, const char* path) {
  if (!path || bmp.width <= 0 || bmp.height <= 0) return 0;
  const size_t row = RowBytes(bmp.width, 24), image = row * static_cast<size_t>(bmp.height);
  // Zeroed, so the row padding and the header fields not set below, compression among them, are
  // already 0.
  std::vector<uint8_t> file(kPaletteOffset + image, 0);
  file[0] = 'B', file[1] = 'M';
  Put32(&file[2], static_cast<uint32_t>(file.size()));
  Put32(&file[10], kPaletteOffset);
  uint8_t* info = &file[kFileHeader];
  Put32(info, kInfoHeader);
  Put32(info + 4, static_cast<uint32_t>(bmp.width));
  // A positive height marks the rows as bottom-up, which is why the loop below writes the top row
  // last.
  Put32(info + 8, static_cast<uint32_t>(bmp.height));
  Put16(info + 12, 1);
  Put16(info + 14, 24);
  Put32(info + 20, static_cast<uint32_t>(image));
  for (int y = 0; y < bmp.height; ++y)
    std::memcpy(&file[kPaletteOffset + static_cast<size_t>(bmp.height - 1 - y) * row],
                &bmp.pixels[static_cast<size_t>(y) * bmp.width * 3], static_cast<size_t>(bmp.width) * 3);
  // A card's picture is personal: this user's only, never through a link.
  return qv::fs::WriteRegularFile(path, file.data(), file.size(), qv::fs::kNoFollow) ? 1 : 0;
}

namespace {

// A Hei (sans-serif) face with Chinese glyphs, as fontconfig chooses it.
const qv::fonts::FontFile& ChosenFont() {
  // Looked up on first use and kept for the life of the process, even when no font was found and
  // the path is empty.
  static const qv::fonts::FontFile font = qv::fonts::MatchFont("黑体,sans-serif:lang=zh-cn");
  return font;
}

std::u32string DecodeGbk(std::string_view gbk) {
  std::u32string out;
  iconv_t cd = iconv_open("UTF-32LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  std::string in(gbk);
  // A GBK byte yields at most one code point of 4 bytes, so the output cannot run out of room.
  std::vector<char> buffer(4 * in.size() + 4);
  char* ip = in.data();
  size_t il = in.size();
  char* op = buffer.data();
  size_t ol = buffer.size();
  while (il > 0 && iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
    if (errno != EILSEQ) break;  // a cut last character is dropped
    ++ip, --il;                  // a byte that is no character is skipped
  }
  iconv_close(cd);
  // op marks the end of what iconv wrote. The rest of the buffer is unused.
  for (const char* p = buffer.data(); p + 4 <= op; p += 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    out.push_back(u[0] | u[1] << 8 | u[2] << 16 | static_cast<char32_t>(u[3]) << 24);
  }
  return out;
}

class FreeTypeFont final : public CardFont {
 public:
  ~FreeTypeFont() override {
    // The face goes before its library, because FT_Done_FreeType also destroys the faces still
    // open in it. The null tests cover an open that stopped halfway.
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }

  bool open(int cellHeight) {
    const qv::fonts::FontFile& f = ChosenFont();
    if (cellHeight <= 0 || f.path.empty() || FT_Init_FreeType(&lib_) != 0 ||
        FT_New_Face(lib_, f.path.c_str(), f.index, &face_) != 0)
      return false;
    // The cell (ascent + descent) is the height asked for; the em is smaller.
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(cellHeight)) != 0) return false;
    // FreeType's metrics are in 1/64 pixel, and the descender is negative, so subtracting it adds
    // its depth.
    long cell = (face_->size->metrics.ascender - face_->size->metrics.descender) >> 6;
    if (cell > 0) {
      // Scales the em by wanted over measured height, rounded. If an em of 17 makes a cell of 20,
      // the new em is (289 + 10) / 20 = 14.
      long em = (static_cast<long>(cellHeight) * cellHeight + cell / 2) / cell;
      if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(std::max(1L, em))) != 0) return false;
    }
    ascender_ = static_cast<int>(face_->size->metrics.ascender >> 6);
    return true;
  }

  int Draw(Bitmap24& dst, int x, int y, std::string_view gbk, int extraSpacing, Bgr colour) override {
    int pen = x;
    const int baseline = y + ascender_;
    for (char32_t c : DecodeGbk(gbk)) {
      // A character that cannot be loaded takes up no width.
      if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
      // The glyph slot belongs to the face and is overwritten by the next load, so it is drawn
      // before the loop goes on.
      const FT_GlyphSlot g = face_->glyph;
      const FT_Bitmap& b = g->bitmap;
      if (b.pixel_mode == FT_PIXEL_MODE_GRAY)
        for (unsigned r = 0; r < b.rows; ++r)
          for (unsigned col = 0; col < b.width; ++col)
            dst.blend(pen + g->bitmap_left + static_cast<int>(col), baseline - g->bitmap_top + static_cast<int>(r),
                      colour, b.buffer[static_cast<long>(r) * b.pitch + col]);
      // The advance is in 1/64 pixel. It is added even for a glyph whose bitmap is not grey and so
      // was not drawn.
      pen += static_cast<int>(g->advance.x >> 6) + extraSpacing;
    }
    return pen - x;
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  int ascender_ = 0;
};

}  // namespace

std::unique_ptr<CardFont> CardFont::Create(int cellHeight) {
  auto font = std::make_unique<FreeTypeFont>();
  // Null when open fails. The half-open object is then destroyed, and its destructor frees what
  // FreeType had given out.
  if (!font->open(cellHeight)) return nullptr;
  return font;
}

}  // namespace nymbra::pic
