// Geometry, conversions and drawing on images whose every output pixel is known.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oculen_tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A colour image whose pixel values are their numbers, in all three channels.
Bytes Numbered(const std::vector<int>& ids) {
  Bytes b;
  for (int id : ids) b.insert(b.end(), {uint8_t(id), uint8_t(id), uint8_t(id)});
  return b;
}

const Bytes k3x2 = Numbered({1, 2, 3, 4, 5, 6});  // 1 2 3 / 4 5 6

TEST(Geometry, RotateAndFlip) {
  struct Case {
    int angle;
    int w, h;
    std::vector<int> ids;
  };
  const Case rotations[] = {
      {90, 2, 3, {4, 1, 5, 2, 6, 3}},   {180, 3, 2, {6, 5, 4, 3, 2, 1}}, {270, 2, 3, {3, 6, 2, 5, 1, 4}},
      {45, 3, 2, {1, 2, 3, 4, 5, 6}},   {0, 3, 2, {1, 2, 3, 4, 5, 6}},   {-90, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : rotations) {
    SCOPED_TRACE(c.angle);
    Bytes out(18, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QV_IMAGE_OK, ImageRotate(k3x2.data(), 3, 2, c.angle, out.data(), &w, &h));
    EXPECT_EQ(c.w, w);
    EXPECT_EQ(c.h, h);
    EXPECT_EQ(Numbered(c.ids), out);
  }
  const Case flips[] = {{0, 3, 2, {4, 5, 6, 1, 2, 3}}, {1, 3, 2, {3, 2, 1, 6, 5, 4}}, {-1, 3, 2, {6, 5, 4, 3, 2, 1}}};
  for (const Case& c : flips) {
    SCOPED_TRACE(c.angle);
    Bytes out(18, 0);
    ASSERT_EQ(QV_IMAGE_OK, ImageFlip(k3x2.data(), 3, 2, c.angle, out.data()));
    EXPECT_EQ(Numbered(c.ids), out);
  }
}

TEST(Geometry, CutCorrectsTheRectangle) {
  struct Case {
    QvRect in, corrected;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0, 3, 2}, {1, 2, 3, 4, 5, 6}},
      {{1, 1, 1, 1}, {1, 1, 1, 1}, {5}},
      {{-4, 1, 2, 0}, {0, 1, 2, 1}, {4, 5}},          // x left of the image; height 0
      {{2, 9, 5, 5}, {2, 0, 1, 2}, {3, 6}},           // y below; both sizes beyond
      {{4, 0, 1, 1}, {0, 0, 1, 1}, {1}},              // x beyond the width
  };
  for (const Case& c : cases) {
    QvRect r = c.in;
    Bytes out(18, 0);
    int w = 0, h = 0;
    ASSERT_EQ(QV_IMAGE_OK, ImageCutRect(k3x2.data(), 3, 2, &r, out.data(), &w, &h));
    EXPECT_EQ(0, std::memcmp(&r, &c.corrected, sizeof r)) << r.x << "," << r.y << "," << r.width << "," << r.height;
    EXPECT_EQ(c.corrected.width, w);
    EXPECT_EQ(c.corrected.height, h);
    out.resize(size_t(w) * h * 3);
    EXPECT_EQ(Numbered(c.ids), out);
  }
  // x at the very edge leaves nothing to cut; a negative size is no region.
  for (QvRect r : {QvRect{3, 0, 1, 1}, QvRect{0, 0, -2, 1}}) {
    Bytes out(18, 0);
    int w = 0, h = 0;
    EXPECT_EQ(QV_IMAGE_FAILED, ImageCutRect(k3x2.data(), 3, 2, &r, out.data(), &w, &h));
  }
}

TEST(Geometry, ZoomIsBilinear) {
  const Bytes grey = {0, 100, 200, 40};
  Bytes out(1);
  ASSERT_EQ(QV_IMAGE_OK, ImageZoom(grey.data(), 2, 2, 1, 1, 1, out.data()));
  EXPECT_EQ(85, out[0]);
  Bytes twice(16);
  ASSERT_EQ(QV_IMAGE_OK, ImageZoom(grey.data(), 2, 2, 1, 4, 4, twice.data()));
  EXPECT_EQ(0, twice[0]);       // corners keep their values
  EXPECT_EQ(100, twice[3]);
  EXPECT_EQ(25, twice[1]);      // a quarter of the way from 0 to 100, pixel centres aligned
  EXPECT_EQ(QV_IMAGE_FAILED, ImageZoom(grey.data(), 2, 2, 1, 0, 4, twice.data()));
}

TEST(Conversions, GreyAndNv21) {
  const Bytes bgr = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  Bytes grey(4);
  ImageRGB2GRAY(bgr.data(), 4, 1, grey.data());
  EXPECT_EQ((Bytes{29, 150, 76, 255}), grey);

  // A luma ramp without colour: grey that grows to the right, mirrored.
  const int w = 4, h = 2;
  Bytes nv21(w * h + w * h / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) nv21[y * w + x] = uint8_t(16 + 60 * x);
  Bytes out(w * h * 3, 0);
  ImageYUV2RGB(nv21.data(), w, h, out.data());
  for (int x = 1; x < w; ++x) EXPECT_GT(out[(x - 1) * 3], out[x * 3]) << x;  // darker to the right
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[1], out[2]);

  // Odd sizes hold no whole chroma pairs: the output stays as it was.
  Bytes untouched(3 * 3 * 3, 7);
  ImageYUV2RGB(nv21.data(), 3, 3, untouched.data());
  EXPECT_EQ(Bytes(27, 7), untouched);
}

TEST(Drawing, ColourIndexes) {
  struct Case {
    int index;
    uint8_t b, g, r;
  };
  const Case cases[] = {{0, 0, 0, 255}, {1, 0, 255, 0}, {2, 255, 0, 0}, {7, 0, 0, 255}, {-1, 0, 0, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const int w = 40, h = 40;
    Bytes img(w * h * 3, 128);
    auto px = [&](int x, int y) { return Bytes(img.begin() + (y * w + x) * 3, img.begin() + (y * w + x) * 3 + 3); };
    QvRect rect{10, 10, 20, 20};
    ASSERT_EQ(QV_IMAGE_OK, ImageDrawRect(img.data(), w, h, &rect, c.index));
    EXPECT_EQ((Bytes{c.b, c.g, c.r}), px(10, 20));  // on the left edge
    EXPECT_EQ((Bytes{c.b, c.g, c.r}), px(7, 20));   // 8 thick: 3 pixels outside too
    EXPECT_EQ((Bytes{128, 128, 128}), px(20, 20));  // inside
    EXPECT_EQ((Bytes{128, 128, 128}), px(4, 20));   // outside

    Bytes dots(w * h * 3, 128);
    img.swap(dots);
    const QvPoint points[] = {{5, 5}, {30, 8}};
    ASSERT_EQ(QV_IMAGE_OK, ImageDrawPoint(img.data(), w, h, points, 2, c.index));
    for (auto [x, y] : {std::pair{5, 5}, {6, 5}, {5, 4}, {30, 8}, {29, 8}})
      EXPECT_EQ((Bytes{c.b, c.g, c.r}), px(x, y)) << x << "," << y;
    EXPECT_EQ((Bytes{128, 128, 128}), px(8, 5));
    EXPECT_EQ((Bytes{128, 128, 128}), px(30, 11));
  }
}

TEST(Tools, VersionAndTimer) {
  char text[64];
  std::memset(text, 'x', sizeof text);
  CVToolVersion(text);
  EXPECT_STREQ("QARVEN_CVTOOL_V2.2.2.20190227", text);
  EXPECT_EQ('x', text[30]);
  CVTimeStart();
  double ms = CVTimeRun();
  EXPECT_GE(ms, 0.0);
  EXPECT_LT(ms, 60000.0);
}

}  // namespace
