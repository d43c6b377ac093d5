// Image coding: the own BMP form byte for byte, the size-query protocol, the
// codec library's formats and bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oculen_tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Top row (1,2,3) (4,5,6), bottom row (7,8,9) (10,11,12).
const Bytes k2x2 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The same image as a 24-bit BMP file, written by hand.
const Bytes k2x2Bmp = {
    'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                         // file header
    40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0,  // info header
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                         // the four zero fields
    7, 8, 9, 10, 11, 12, 0, 0,                                              // last image row first
    1, 2, 3, 4, 5, 6, 0, 0,
};

Bytes Encode(const Bytes& pixels, int w, int h, const char* ext, int* result = nullptr) {
  Bytes out(static_cast<size_t>(QV_IMAGE_ENCODE_BOUND(w, h)));
  int length = -1;
  int r = ImageEncode(pixels.data(), w, h, ext, out.data(), &length);
  if (result) *result = r;
  if (r != QV_IMAGE_OK) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

// A picture that compresses: smooth ramps.
Bytes Ramps(int w, int h) {
  Bytes b(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &b[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 8), p[1] = uint8_t(y * 16), p[2] = uint8_t(x + y);
    }
  return b;
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(OwnBmp, WritesAndReadsTheHandWrittenFile) {
  EXPECT_EQ(k2x2Bmp, Encode(k2x2, 2, 2, ".bmp"));

  int w = -1, h = -1;
  EXPECT_EQ(QV_IMAGE_SIZE_ONLY, ImageDecode(k2x2Bmp.data(), int(k2x2Bmp.size()), nullptr, &w, &h));
  EXPECT_EQ(2, w);
  EXPECT_EQ(2, h);
  Bytes out(12, 0xEE);
  EXPECT_EQ(QV_IMAGE_OK, ImageDecode(k2x2Bmp.data(), int(k2x2Bmp.size()), out.data(), &w, &h));
  EXPECT_EQ(k2x2, out);
}

TEST(OwnBmp, SizesOfWrittenFiles) {
  EXPECT_EQ(78u, Encode(Bytes(18, 9), 3, 2, ".bmp").size());
  // Only ".bmp" in that case chooses the own writer; the others go to the codec library.
  Bytes upper = Encode(Bytes(18, 9), 3, 2, ".BMP");
  ASSERT_FALSE(upper.empty());
}

TEST(OwnBmp, IdentityPhotoSize) {
  Bytes pixels = Noise(102 * 126 * 3, 7);
  Bytes file = Encode(pixels, 102, 126, ".bmp");
  ASSERT_EQ(38862u, file.size());
  int w = 0, h = 0;
  EXPECT_EQ(QV_IMAGE_SIZE_ONLY, ImageDecode(file.data(), int(file.size()), nullptr, &w, &h));
  EXPECT_EQ(102, w);
  EXPECT_EQ(126, h);
  Bytes out(38556);
  EXPECT_EQ(QV_IMAGE_OK, ImageDecode(file.data(), int(file.size()), out.data(), &w, &h));
  EXPECT_EQ(pixels, out);
}

TEST(OwnBmp, ThirtyTwoBitPixelsLoseTheirFourthByte) {
  Bytes file(54 + 2 * 4, 0);
  file[0] = 'B';
  file[1] = 'M';
  Put32(file, 10, 54);
  Put32(file, 18, 2);
  Put32(file, 22, 1);
  file[28] = 32;
  const uint8_t px[] = {1, 2, 3, 99, 4, 5, 6, 99};
  std::memcpy(file.data() + 54, px, sizeof px);
  Bytes out(6);
  int w = 0, h = 0;
  EXPECT_EQ(QV_IMAGE_OK, ImageDecode(file.data(), int(file.size()), out.data(), &w, &h));
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), out);
}

// Headers that lie: never a read past the data, the sizes only when sane.
TEST(OwnBmp, BadHeaders) {
  struct Case {
    const char* name;
    void (*edit)(Bytes&);
    int query;   // answer without output
    int decode;  // answer with output
  };
  const Case cases[] = {
      {"header cut short", [](Bytes& b) { b.resize(40); }, QV_IMAGE_BMP_SHORT, QV_IMAGE_BMP_SHORT},
      // A whole header tells the sizes; the rows are refused when read.
      {"last row cut", [](Bytes& b) { b.pop_back(); }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_SHORT},
      {"more rows than data", [](Bytes& b) { Put32(b, 22, 3); }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_SHORT},
      {"header only", [](Bytes& b) { b.resize(54); }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_SHORT},
      {"bit count 0", [](Bytes& b) { b[28] = 0; }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_DEPTH},
      {"bit count 33", [](Bytes& b) { b[28] = 33; }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_DEPTH},
      {"bit count 65535", [](Bytes& b) { b[28] = b[29] = 0xFF; }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_DEPTH},
      {"huge width", [](Bytes& b) { Put32(b, 18, 0x7FFFFFFF); }, QV_IMAGE_TOO_LARGE, QV_IMAGE_TOO_LARGE},
      {"absurd size", [](Bytes& b) { Put32(b, 18, 100000), Put32(b, 22, 100000); }, QV_IMAGE_TOO_LARGE,
       QV_IMAGE_TOO_LARGE},
      {"zero width", [](Bytes& b) { Put32(b, 18, 0); }, QV_IMAGE_UNDECODABLE, QV_IMAGE_UNDECODABLE},
      {"negative height", [](Bytes& b) { Put32(b, 22, uint32_t(-2)); }, QV_IMAGE_UNDECODABLE, QV_IMAGE_UNDECODABLE},
      {"8 bits a pixel", [](Bytes& b) { b[28] = 8; }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_DEPTH},
      {"16 bits a pixel", [](Bytes& b) { b[28] = 16; }, QV_IMAGE_SIZE_ONLY, QV_IMAGE_BMP_DEPTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = k2x2Bmp;
    c.edit(file);
    // The data alone, in a buffer of its exact size, so a read beyond it is caught.
    Bytes data(file.begin(), file.end());
    int w = 7, h = 7;
    EXPECT_EQ(c.query, ImageDecode(data.data(), int(data.size()), nullptr, &w, &h));
    if (c.query < 0) {
      EXPECT_EQ(0, w);
      EXPECT_EQ(0, h);
    } else {
      EXPECT_EQ(2, w);
      EXPECT_EQ(int(data[22]), h);
    }
    Bytes out(12);
    EXPECT_EQ(c.decode, ImageDecode(data.data(), int(data.size()), out.data(), &w, &h));
  }
}

// A header larger than 54 bytes: rows start where the header says.
TEST(OwnBmp, RowsStartAtThePixelOffset) {
  Bytes file = k2x2Bmp;
  file.insert(file.begin() + 54, 84, 0xAB);  // a 124-byte information header's worth
  Put32(file, 10, 138);
  Put32(file, 2, uint32_t(file.size()));
  Bytes out(12);
  int w = 0, h = 0;
  ASSERT_EQ(QV_IMAGE_OK, ImageDecode(file.data(), int(file.size()), out.data(), &w, &h));
  EXPECT_EQ(k2x2, out);
}

TEST(CodecFormats, PngRoundTripsAndJpegStaysClose) {
  const int w = 16, h = 8;
  Bytes pixels = Ramps(w, h);
  Bytes png = Encode(pixels, w, h, ".png");
  ASSERT_GT(png.size(), 8u);
  int dw = 0, dh = 0;
  EXPECT_EQ(QV_IMAGE_SIZE_ONLY, ImageDecode(png.data(), int(png.size()), nullptr, &dw, &dh));
  Bytes out(pixels.size());
  ASSERT_EQ(QV_IMAGE_OK, ImageDecode(png.data(), int(png.size()), out.data(), &dw, &dh));
  EXPECT_EQ(w, dw);
  EXPECT_EQ(h, dh);
  EXPECT_EQ(pixels, out);

  Bytes flat(w * h * 3, 0);
  for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 200, flat[i + 1] = 100, flat[i + 2] = 50;
  Bytes jpg = Encode(flat, w, h, ".jpg");
  ASSERT_EQ(QV_IMAGE_OK, ImageDecode(jpg.data(), int(jpg.size()), out.data(), &dw, &dh));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(flat[i], out[i], 4) << i;
}

TEST(CodecFormats, OtherFormatsRoundTrip) {
  const int w = 16, h = 8;
  const Bytes pixels = Ramps(w, h);
  for (const char* ext : {".ppm", ".tiff", ".webp"}) {
    SCOPED_TRACE(ext);
    Bytes data = Encode(pixels, w, h, ext);
    ASSERT_FALSE(data.empty());
    Bytes out(pixels.size());
    int dw = 0, dh = 0;
    ASSERT_EQ(QV_IMAGE_OK, ImageDecode(data.data(), int(data.size()), out.data(), &dw, &dh));
    EXPECT_EQ(w, dw);
    EXPECT_EQ(h, dh);
    if (std::string(ext) != ".webp") {
      EXPECT_EQ(pixels, out);  // lossless formats
    }
  }
}

// Headers that announce 20000 x 20000 pixels: refused from the header alone,
// before the codec library would set aside 1.2 GB for them.
TEST(CodecFormats, AbsurdSizesInHeadersAreRefused) {
  auto bytes = [](std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
  };
  const std::string pnm = "P6\n# made by hand\n20000 20000\n255\n";
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"portable pixmap", Bytes(pnm.begin(), pnm.end())},
      // Little-endian TIFF: one directory at 8 with width and length as LONG.
      {"tiff", bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0,                        //
                      0x00, 1, 4, 0, 1, 0, 0, 0, 0x20, 0x4E, 0, 0,              // 256 = 20000
                      0x01, 1, 4, 0, 1, 0, 0, 0, 0x20, 0x4E, 0, 0, 0, 0, 0, 0})},  // 257 = 20000
      // Extended WebP: canvas 20000 x 20000 (less one, 24 bits each).
      {"webp", bytes({'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0,
                      0x1F, 0x4E, 0, 0x1F, 0x4E, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int w = 1, h = 1;
    EXPECT_EQ(QV_IMAGE_TOO_LARGE, ImageDecode(c.data.data(), int(c.data.size()), nullptr, &w, &h));
    EXPECT_EQ(0, w + h);
  }
}

// Every cut of a small file of each format, each in a buffer of exactly its
// size: a failure code or the image, never a read beyond the data. BMP, PNG
// and JPEG files that end early are refused whatever the codec library could
// make of their first part.
TEST(CodecFormats, CutFilesOfEveryFormat) {
  const Bytes pixels = Ramps(6, 5);
  for (const char* ext : {".bmp", ".png", ".jpg", ".ppm", ".tiff", ".webp"}) {
    SCOPED_TRACE(ext);
    const Bytes file = Encode(pixels, 6, 5, ext);
    ASSERT_FALSE(file.empty());
    const bool refused = std::string(ext) == ".bmp" || std::string(ext) == ".png" || std::string(ext) == ".jpg";
    for (size_t n = 1; n < file.size(); ++n) {
      Bytes cut(file.begin(), file.begin() + n);
      Bytes out(pixels.size());
      int w = 0, h = 0;
      int r = ImageDecode(cut.data(), int(cut.size()), out.data(), &w, &h);
      if (refused)
        ASSERT_LT(r, 0) << n;
      else
        ASSERT_TRUE(r < 0 || (r == QV_IMAGE_OK && w == 6 && h == 5)) << n << ": " << r;
    }
  }
}

// Larger files cut to half their length, and whole ones that carry what
// the end check must pass over: bytes after the end, and the end-of-image
// marker of a thumbnail inside an application segment.
TEST(CodecFormats, FilesCutShortAreRefused) {
  const Bytes pixels = Ramps(64, 48);
  for (const char* ext : {".bmp", ".png", ".jpg"}) {
    SCOPED_TRACE(ext);
    const Bytes file = Encode(pixels, 64, 48, ext);
    ASSERT_FALSE(file.empty());
    Bytes half(file.begin(), file.begin() + long(file.size() / 2));
    int w = 0, h = 0;
    Bytes out(pixels.size());
    EXPECT_LT(ImageDecode(half.data(), int(half.size()), out.data(), &w, &h), 0);
    Bytes trailing = file;
    trailing.insert(trailing.end(), {0, 0, 0, 0});
    EXPECT_EQ(QV_IMAGE_OK, ImageDecode(trailing.data(), int(trailing.size()), out.data(), &w, &h));
  }
  // A JPEG whose application segment holds a whole thumbnail JPEG, cut after it.
  const Bytes jpg = Encode(pixels, 64, 48, ".jpg");
  const Bytes thumb = Encode(Ramps(8, 8), 8, 8, ".jpg");
  Bytes withThumb = {0xFF, 0xD8, 0xFF, 0xEC};
  const size_t segment = thumb.size() + 2;
  withThumb.push_back(uint8_t(segment >> 8));
  withThumb.push_back(uint8_t(segment));
  withThumb.insert(withThumb.end(), thumb.begin(), thumb.end());
  withThumb.insert(withThumb.end(), jpg.begin() + 2, jpg.end());
  int w = 0, h = 0;
  Bytes out(pixels.size());
  ASSERT_EQ(QV_IMAGE_OK, ImageDecode(withThumb.data(), int(withThumb.size()), out.data(), &w, &h));
  EXPECT_EQ(64, w);
  const size_t cut = 6 + thumb.size() + (jpg.size() - 2) / 2;
  EXPECT_EQ(QV_IMAGE_UNDECODABLE, ImageDecode(withThumb.data(), int(cut), nullptr, &w, &h));
}

TEST(CodecFormats, DataWithoutAnImage) {
  Bytes png = Encode(Ramps(16, 8), 16, 8, ".png");
  ASSERT_GT(png.size(), 40u);
  Bytes lyingPng = png;  // IHDR says 100000 x 100000
  for (size_t at : {size_t{16}, size_t{20}}) {
    const uint8_t big[] = {0, 1, 0x86, 0xA0};
    std::memcpy(&lyingPng[at], big, 4);
  }
  struct Case {
    const char* name;
    Bytes data;
    int result;
  };
  const Case cases[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, QV_IMAGE_UNDECODABLE},
      {"one byte B", Bytes{'B'}, QV_IMAGE_UNDECODABLE},
      {"truncated png", Bytes(png.begin(), png.begin() + 40), QV_IMAGE_UNDECODABLE},
      {"png of absurd size", lyingPng, QV_IMAGE_TOO_LARGE},
      {"jpeg start only", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, QV_IMAGE_UNDECODABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int w = 5, h = 5;
    EXPECT_EQ(c.result, ImageDecode(c.data.data(), int(c.data.size()), nullptr, &w, &h));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
  }
  int w = 0, h = 0;
  EXPECT_EQ(QV_IMAGE_UNDECODABLE, ImageDecode(nullptr, 10, nullptr, &w, &h));
  EXPECT_EQ(QV_IMAGE_UNDECODABLE, ImageDecode(png.data(), 0, nullptr, &w, &h));
}

// Floating-point pixels take four times the bytes: beyond the bound, so the
// output is left alone and the needed count is told.
TEST(CodecFormats, EncodingBeyondTheBoundWritesNothing) {
  const int w = 100, h = 100;
  Bytes pixels(w * h * 3, 9), out(static_cast<size_t>(QV_IMAGE_ENCODE_BOUND(w, h)), 0x5A);
  int length = 0;
  EXPECT_EQ(QV_IMAGE_OUTPUT_SMALL, ImageEncode(pixels.data(), w, h, ".pfm", out.data(), &length));
  EXPECT_GT(length, QV_IMAGE_ENCODE_BOUND(w, h));
  EXPECT_EQ(Bytes(out.size(), 0x5A), out);
}

TEST(CodecFormats, UnknownExtensionEncodesNothing) {
  Bytes pixels(4 * 4 * 3, 1), out(static_cast<size_t>(QV_IMAGE_ENCODE_BOUND(4, 4)));
  int length = 0;
  EXPECT_EQ(QV_IMAGE_FAILED, ImageEncode(pixels.data(), 4, 4, ".nosuch", out.data(), &length));
  EXPECT_EQ(QV_IMAGE_FAILED, ImageEncode(pixels.data(), 0, 4, ".bmp", out.data(), &length));
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("imagetools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(Files, SaveAndLoadInColourAndGrey) {
  const int w = 5, h = 3;
  Bytes pixels = Ramps(w, h);
  std::string png = Path("a.png");
  ASSERT_EQ(QV_IMAGE_OK, ImageSave(png.c_str(), pixels.data(), w, h, 3));
  int lw = 0, lh = 0;
  EXPECT_EQ(QV_IMAGE_OK, ImageLoad(png.c_str(), 0, nullptr, &lw, &lh));
  EXPECT_EQ(w, lw);
  EXPECT_EQ(h, lh);
  Bytes out(pixels.size());
  ASSERT_EQ(QV_IMAGE_OK, ImageLoad(png.c_str(), 0, out.data(), &lw, &lh));
  EXPECT_EQ(pixels, out);

  Bytes grey(w * h);
  ASSERT_EQ(QV_IMAGE_OK, ImageLoad(png.c_str(), 1, grey.data(), &lw, &lh));
  Bytes expected(w * h);
  ImageRGB2GRAY(pixels.data(), w, h, expected.data());
  for (size_t i = 0; i < grey.size(); ++i) EXPECT_NEAR(expected[i], grey[i], 1);
}

// Paths that name no regular file: the failure code, and no thread blocked
// on a FIFO that no one writes.
TEST_F(Files, PathsThatAreNoImageFile) {
  Bytes pixels(12, 1);
  std::string png = Path("ok.png");
  ASSERT_EQ(QV_IMAGE_OK, ImageSave(png.c_str(), pixels.data(), 2, 2, 3));
  std::string fifo = Path("fifo.png"), link = Path("link.png"), text = Path("text.png");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::filesystem::create_symlink(png, link);
  std::ofstream(text) << "not an image";
  for (const std::string& p : {Path("missing.png"), dir_.string(), fifo, link, text}) {
    SCOPED_TRACE(p);
    int w = 1, h = 1;
    EXPECT_EQ(QV_IMAGE_NO_FILE_IMAGE, ImageLoad(p.c_str(), 0, nullptr, &w, &h));
  }
  for (const std::string& p : {dir_.string(), fifo, Path("noext"), Path("x.nosuch"), Path("no/such/dir.png")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(QV_IMAGE_NO_FILE_IMAGE, ImageSave(p.c_str(), pixels.data(), 2, 2, 3));
  }
}

}  // namespace
