// Chinese text drawing, checked by the ink it leaves and against a golden
// image that was made once and reviewed (text_golden.png).
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "oculen_tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kZhong[] = "\xD6\xD0";  // 中 in GBK
const char kWen[] = "\xCE\xC4";    // 文

struct Image {
  int w, h;
  Bytes px;
  Image(int w_, int h_, uint8_t fill = 255) : w(w_), h(h_), px(size_t(w_) * h_ * 3, fill) {}
  const uint8_t* at(int x, int y) const { return &px[(size_t(y) * w + x) * 3]; }
  bool Inked(int x, int y, uint8_t fill = 255) const {
    const uint8_t* p = at(x, y);
    return p[0] != fill || p[1] != fill || p[2] != fill;
  }
  int Draw(int x, int y, const std::string& text, int size = 24, int colour = QV_COLOUR_RED) {
    return ImageDrawText(px.data(), w, h, x, y, text.c_str(), size, colour);
  }
  // The box around all ink: left, top, right, bottom (inclusive); left -1 when none.
  std::array<int, 4> InkBox() const {
    std::array<int, 4> box{-1, -1, -1, -1};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (Inked(x, y)) {
          if (box[0] < 0 || x < box[0]) box[0] = x;
          if (box[1] < 0) box[1] = y;
          box[2] = std::max(box[2], x);
          box[3] = y;
        }
    return box;
  }
  // Columns [x0, x0 + n) of this image against columns [x1, x1 + n) of other.
  bool SameColumns(int x0, const Image& other, int x1, int n) const {
    for (int y = 0; y < h; ++y)
      for (int c = 0; c < n; ++c)
        for (int k = 0; k < 3; ++k)
          if (at(x0 + c, y)[k] != other.at(x1 + c, y)[k]) return false;
    return true;
  }
};

TEST(TextZh, InkStaysInTheTextBoxAndBlendsAtEdges) {
  Image img(200, 80);
  ASSERT_EQ(QV_IMAGE_OK, img.Draw(10, 10, std::string(kZhong) + kWen + "AB"));
  auto box = img.InkBox();
  ASSERT_GE(box[0], 10);
  EXPECT_GE(box[1], 10);
  EXPECT_LE(box[2], 10 + 4 * 24);
  EXPECT_LE(box[3], 10 + 36);
  int full = 0, blended = 0;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const uint8_t* p = img.at(x, y);
      if (p[0] == 0 && p[1] == 0 && p[2] == 255) ++full;
      // Coverage between 0 and 1: blue and green alike, red kept at 255.
      else if (img.Inked(x, y)) blended += p[0] == p[1] && p[2] == 255;
    }
  EXPECT_GT(full, 50);
  EXPECT_GT(blended, 20);
}

TEST(TextZh, SecondLineOneLineHeightBelow) {
  Image two(60, 120), one(60, 120);
  ASSERT_EQ(QV_IMAGE_OK, two.Draw(5, 5, std::string(kZhong) + "\n" + kWen));
  ASSERT_EQ(QV_IMAGE_OK, one.Draw(5, 5, kZhong));
  // Empty lines vanish in the split.
  Image gap(60, 120);
  ASSERT_EQ(QV_IMAGE_OK, gap.Draw(5, 5, std::string(kZhong) + "\n\n" + kWen));
  EXPECT_EQ(two.px, gap.px);
  // The first line is the one-line drawing; the second, drawn alone one line
  // height lower, gives the rest.
  int lineHeight = -1;
  for (int lh = 24; lh <= 48 && lineHeight < 0; ++lh) {
    Image both = one;
    ASSERT_EQ(QV_IMAGE_OK, both.Draw(5, 5 + lh, kWen));
    if (both.px == two.px) lineHeight = lh;
  }
  EXPECT_GE(lineHeight, 24) << "no line height from 24 to 48 px gives the two-line drawing";
}

TEST(TextZh, ClippedAtEveryEdge) {
  const std::string text = std::string(kZhong) + kWen;
  Image wide(120, 40);
  ASSERT_EQ(QV_IMAGE_OK, wide.Draw(0, 5, text));
  // Origin at x = -10: from the eleventh column on, at the image's left edge.
  Image left(120, 40);
  ASSERT_EQ(QV_IMAGE_OK, left.Draw(-10, 5, text));
  EXPECT_TRUE(left.SameColumns(0, wide, 10, 110));
  // Past the right edge: cut there.
  Image narrow(30, 40);
  ASSERT_EQ(QV_IMAGE_OK, narrow.Draw(0, 5, text));
  EXPECT_TRUE(narrow.SameColumns(0, wide, 0, 30));
  // The last column and row still take ink; the edge itself and beyond draw nothing.
  const auto box = wide.InkBox();  // of the text drawn at (0, 5)
  const int firstColumn = box[0], firstRow = box[1] - 5;
  struct Case {
    int x, y;
    bool ink;
  };
  for (Case c : {Case{119 - firstColumn, 5, true}, Case{0, 39 - firstRow, true}, Case{120, 5, false},
                 Case{121, 0, false}, Case{0, 40, false}, Case{0, 41, false}, Case{-100, 5, false},
                 Case{0, -100, false}}) {
    Image img(120, 40);
    ASSERT_EQ(QV_IMAGE_OK, img.Draw(c.x, c.y, text)) << c.x << "," << c.y;
    EXPECT_EQ(c.ink, img.InkBox()[0] >= 0) << c.x << "," << c.y;
  }
}

TEST(TextZh, TextBytes) {
  Image plain(60, 40), skipped(60, 40);
  ASSERT_EQ(QV_IMAGE_OK, plain.Draw(2, 2, kZhong));
  // Bytes that are no GBK character are left out.
  ASSERT_EQ(QV_IMAGE_OK, skipped.Draw(2, 2, std::string("\xFF") + kZhong));
  EXPECT_EQ(plain.px, skipped.px);
  // 4095 bytes are used: a character cut by that limit is dropped.
  Image cut(60, 40), as(60, 40);
  ASSERT_EQ(QV_IMAGE_OK, cut.Draw(-20000, 2, std::string(4094, 'A') + kZhong));
  ASSERT_EQ(QV_IMAGE_OK, as.Draw(-20000, 2, std::string(4094, 'A')));
  EXPECT_EQ(as.px, cut.px);
}

TEST(TextZh, DrawingThatCannotBeDone) {
  Image img(40, 40);
  EXPECT_NE(QV_IMAGE_OK, img.Draw(0, 0, ""));
  EXPECT_NE(QV_IMAGE_OK, img.Draw(0, 0, "\n\n"));
  EXPECT_NE(QV_IMAGE_OK, img.Draw(0, 0, kZhong, 0));
  EXPECT_NE(QV_IMAGE_OK, img.Draw(0, 0, kZhong, 1 << 20));
  EXPECT_NE(QV_IMAGE_OK, ImageDrawText(nullptr, 40, 40, 0, 0, kZhong, 24, 0));
  EXPECT_EQ(Bytes(img.px.size(), 255), img.px);
}

TEST(TextZh, GoldenImage) {
  Image img(170, 70, 200);
  ASSERT_EQ(QV_IMAGE_OK, img.Draw(6, 4, std::string(kZhong) + kWen + "AB\n" + kWen + kZhong + "xy", 26,
                                  QV_COLOUR_GREEN));
  cv::Mat drawn(img.h, img.w, CV_8UC3, img.px.data());
  if (const char* out = std::getenv("QV_GOLDEN_OUT")) {
    ASSERT_TRUE(cv::imwrite(out, drawn));
  }
  cv::Mat golden = cv::imread(QV_TEXT_GOLDEN, cv::IMREAD_COLOR);
  ASSERT_FALSE(golden.empty()) << QV_TEXT_GOLDEN;
  ASSERT_EQ(golden.size(), drawn.size());
  // Font rendering may move a grey level at a glyph's edge, not more.
  cv::Mat diff;
  cv::absdiff(golden, drawn, diff);
  double worst = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 8.0);
}

}  // namespace
