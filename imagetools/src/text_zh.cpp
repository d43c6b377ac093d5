/*
 * Converts GBK text to code points, splits it into lines, measures them with FreeType, renders the
 * glyphs into a coverage bitmap and blends the colour into the image by that coverage. Measuring
 * has to come before rendering, since it fixes the bitmap's size and the clipping against the
 * image. The font file is chosen once and shared, while each drawing call opens its own FreeType
 * library and face. The same converter also produces UTF-8.
 */
#include "text_zh.h"

#include "platform/fonts.h"
#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::img {
namespace {

constexpr size_t kMaxTextBytes = 4095;
// Text bitmaps beyond this many pixels are not made.
constexpr size_t kMaxBitmapPixels = 64u << 20;

// cv::error throws, so a failed condition leaves putTextZH at once; FreeType objects already
// opened are released by their owner's destructor.
#define QV_TEXT_ASSERT(cond)                                                                   \
  do {                                                                                         \
    if (!(cond)) cv::error(cv::Error::StsAssert, #cond, "putTextZH", "algCode\\imagetool\\putText", __LINE__); \
  } while (0)

// A font with Chinese glyphs for "Arial", as fontconfig chooses it.
const qv::fonts::FontFile& ChosenFont() {
  // Looked up on first use and kept for the life of the process; the language runs this
  // initialisation once even when threads arrive together.
  static const qv::fonts::FontFile font = qv::fonts::MatchFont("Arial:lang=zh-cn");
  return font;
}

// GBK text in the code `to` (UTF-8 or UTF-32, at most four bytes for each
// byte of GBK); invalid bytes are skipped, a cut-off last character dropped.
std::string ConvertGbk(const char* text, const char* to) {
  size_t n = strnlen(text, kMaxTextBytes);
  iconv_t cd = iconv_open(to, "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // Room for the worst case: one ASCII byte becomes four bytes of UTF-32. With the buffer this
  // large, output space does not run out.
  std::string buffer(4 * n + 4, '\0');
  char* in = const_cast<char*>(text);
  size_t inLeft = n;
  char* o = buffer.data();
  size_t outLeft = buffer.size();
  while (inLeft > 0) {
    // iconv moves both pointers and both counts as it goes, so after a bad byte is skipped the
    // next round resumes right behind it.
    if (iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ) {
      ++in;
      --inLeft;
    } else {
      break;  // EINVAL: an incomplete last character
    }
  }
  iconv_close(cd);
  buffer.resize(static_cast<size_t>(o - buffer.data()));
  return buffer;
}

// GBK to code points.
std::u32string DecodeGbk(const char* text) {
  // Naming the byte order keeps iconv from putting a byte order mark in front, which would be
  // drawn as a character.
  const std::string utf32 = ConvertGbk(text, "UTF-32LE");
  std::u32string out(utf32.size() / 4, U'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf32.data() + 4 * i);
    out[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (char32_t(p[3]) << 24);
  }
  return out;
}

}  // namespace

std::string GbkToUtf8(const char* text) { return ConvertGbk(text, "UTF-8"); }

namespace {

std::vector<std::u32string> SplitLines(const std::u32string& text) {
  std::vector<std::u32string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(U'\n', start);
    if (end == std::u32string::npos) end = text.size();
    // Empty lines are dropped and take up no height: "a", two line feeds and "b" give two adjacent
    // lines.
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct FtLibrary {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  // The face belongs to the library, so it must go first. The null tests cover an opening that
  // stopped halfway.
  ~FtLibrary() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

}  // namespace

void putTextZH(cv::Mat& dst, const char* text, cv::Point org, cv::Scalar colour, int fontSize) {
  QV_TEXT_ASSERT(dst.data != 0 && (dst.channels() == 1 || dst.channels() == 3));
  const int W = dst.cols, H = dst.rows;
  int x = org.x, y = org.y;
  if (x > W || y > H) return;
  // Columns of the bitmap that fall left of the image and are skipped when blending.
  const int sx = x < 0 ? -x : 0;
  const int sy = y < 0 ? -y : 0;

  // A font of its own per call: calls on different images run at once.
  FtLibrary ft;
  const qv::fonts::FontFile& font = ChosenFont();
  bool fontOk = fontSize > 0 && !font.path.empty() && FT_Init_FreeType(&ft.lib) == 0 &&
                FT_New_Face(ft.lib, font.path.c_str(), font.index, &ft.face) == 0 &&
                FT_Set_Pixel_Sizes(ft.face, 0, static_cast<FT_UInt>(fontSize)) == 0;

  std::vector<std::u32string> lines = SplitLines(text ? DecodeGbk(text) : std::u32string());
  int textWidth = 0, lineHeight = 0, ascender = 0;
  if (fontOk) {
    // FreeType metrics count 64ths of a pixel, so the shift by 6 gives whole pixels: 1216 becomes
    // 19.
    ascender = static_cast<int>(ft.face->size->metrics.ascender >> 6);
    lineHeight = static_cast<int>((ft.face->size->metrics.ascender - ft.face->size->metrics.descender) >> 6);
    for (const auto& line : lines) {
      int64_t w = 0;
      for (char32_t c : line)
        if (FT_Load_Char(ft.face, c, FT_LOAD_DEFAULT) == 0) w += ft.face->glyph->advance.x >> 6;
      // The widest line sets the bitmap's width. The cap keeps later int arithmetic on very long
      // text in range.
      textWidth = static_cast<int>(std::min<int64_t>(std::max<int64_t>(textWidth, w), INT32_MAX / 2));
    }
  }
  const int textHeight = static_cast<int>(std::min<int64_t>(int64_t(lines.size()) * lineHeight, INT32_MAX / 2));
  if (int64_t(x) + textWidth < 0 || int64_t(y) + textHeight < 0) return;
  // Last bitmap column that still lands in the image. With x -5, text 100 wide and an image of 60,
  // it is 60 + 5 - 1 = 64, so columns 5 to 64 fill image columns 0 to 59. This needs the original
  // x, before it is raised to 0.
  const int lastCol = int64_t(x) + textWidth > W ? W - x - 1 : textWidth - 1;
  const int lastRow = int64_t(y) + textHeight > H ? H - y - 1 : textHeight - 1;
  x = std::max(x, 0);
  y = std::max(y, 0);

  // The text bitmap: white text on black, one coverage byte a pixel.
  const bool bitmapOk = fontOk && textWidth > 0 && textHeight > 0 &&
                        size_t(textWidth) * size_t(textHeight) <= kMaxBitmapPixels;
  std::vector<uint8_t> coverage;
  if (bitmapOk) coverage.assign(size_t(textWidth) * size_t(textHeight), 0);
  const uint8_t* pDibData = bitmapOk ? coverage.data() : nullptr;
  QV_TEXT_ASSERT(pDibData != 0);

  for (size_t i = 0; i < lines.size(); ++i) {
    int pen = 0;
    // With a line height of 24 and an ascender of 19, the second line's baseline is row 43.
    const int baseline = static_cast<int>(i) * lineHeight + ascender;
    for (char32_t c : lines[i]) {
      // A glyph that fails to load is skipped without advancing the pen, as in the measuring pass.
      if (FT_Load_Char(ft.face, c, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = ft.face->glyph;
      const FT_Bitmap& b = g->bitmap;
      // bitmap_top counts upwards from the baseline, hence the subtraction.
      const int left = pen + g->bitmap_left, top = baseline - g->bitmap_top;
      for (unsigned r = 0; r < b.rows; ++r) {
        const int ty = top + static_cast<int>(r);
        if (ty < 0 || ty >= textHeight) continue;
        for (unsigned col = 0; col < b.width; ++col) {
          const int tx = left + static_cast<int>(col);
          if (tx < 0 || tx >= textWidth) continue;
          uint8_t& cell = coverage[size_t(ty) * textWidth + tx];
          // Neighbouring glyph boxes may overlap; the maximum keeps a later glyph's empty pixels
          // from erasing an earlier one.
          cell = std::max(cell, b.buffer[r * b.pitch + col]);
        }
      }
      pen += static_cast<int>(g->advance.x >> 6);
    }
  }

  const int channels = dst.channels();
  for (int row = sy; row <= lastRow; ++row) {
    uint8_t* out = dst.ptr<uint8_t>(y + (row - sy));
    const uint8_t* cov = coverage.data() + size_t(row) * textWidth;
    for (int col = sx; col <= lastCol; ++col) {
      const double a = cov[col] / 255.0;
      uint8_t* px = out + size_t(x + (col - sx)) * channels;
      for (int c = 0; c < channels; ++c) {
        // Coverage 0 keeps the pixel and 255 replaces it. Coverage 51 gives a = 0.2, so colour 255
        // over 101 makes 51 + 80.8, stored as 131 because the cast drops the fraction.
        const double v = colour[c] * a + (1.0 - a) * px[c];
        px[c] = static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
      }
    }
  }
}

}  // namespace qv::img
