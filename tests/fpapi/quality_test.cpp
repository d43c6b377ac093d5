// The block measure and the fallback image steps on images worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "imageproc.h"
#include "quality.h"

namespace {

using Pixel = std::function<uint8_t(int x, int y)>;

std::vector<uint8_t> Make(int w, int h, const Pixel& p) {
  std::vector<uint8_t> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[static_cast<size_t>(y) * w + x] = p(x, y);
  return img;
}

uint8_t Checker(int x, int y, uint8_t a, uint8_t b) { return (x + y) % 2 ? a : b; }

// Block deviations: a 0/255 checkerboard 127, a 75/155 one 40, white 0.
// Left half checkerboard: a = 63, classes 0 and 127, T = 63; the 15 x 43
// interior foreground blocks lose their four corners in the last pass:
// 641 of 1290. Three bands: a = 55, T = 63 (the device's a / 2 start gives
// T = 20 and takes the middle band too: 866 of 1290). A 152 x 200
// checkerboard framed by white blocks keeps 387 of its 391 interior blocks.
TEST(ImageQuality, HandWorkedImages) {
  struct Case {
    const char* name;
    int w, h;
    Pixel p;
    int quality, deviceCoverage;
  } cases[] = {
      {"white", 256, 360, [](int, int) { return uint8_t{255}; }, 0, 0},
      {"black", 256, 360, [](int, int) { return uint8_t{0}; }, 0, 0},
      {"left half checkerboard", 256, 360, [](int x, int y) { return x < 128 ? Checker(x, y, 0, 255) : uint8_t{255}; },
       49, 49},
      {"three bands", 256, 360,
       [](int x, int y) {
         return y < 120 ? Checker(x, y, 0, 255) : y < 240 ? Checker(x, y, 75, 155) : uint8_t{255};
       },
       32, 67},
      {"framed small image", 152, 200,
       [](int x, int y) {
         return x < 8 || y < 8 || x >= 144 || y >= 192 ? uint8_t{255} : Checker(x, y, 0, 255);
       },
       98, 98},
  };
  for (const auto& c : cases) {
    const auto img = Make(c.w, c.h, c.p);
    EXPECT_EQ(prindle::ImageQualityPercent(img.data(), c.w, c.h), c.quality) << c.name;
    EXPECT_EQ(dactyr::ForegroundCoverage(img.data(), c.w, c.h), c.deviceCoverage) << c.name;
    std::vector<uint8_t> map(3600, 9);
    EXPECT_EQ(prindle::FingerPresence(img.data(), c.w, c.h, map.data()), c.quality) << c.name;
    EXPECT_EQ(map[static_cast<size_t>(c.w / 8 * (c.h / 8))], 9) << c.name << ": map written past its blocks";
  }
}

TEST(FingerPresence, MapHoldsTheSmoothedBlocks) {
  const auto img = Make(256, 360, [](int x, int y) { return x < 128 ? Checker(x, y, 0, 255) : uint8_t{255}; });
  std::vector<uint8_t> map(3600);
  ASSERT_EQ(prindle::FingerPresence(img.data(), 256, 360, map.data()), 49);
  auto at = [&](int row, int col) { return map[static_cast<size_t>(row * 32 + col)]; };
  EXPECT_EQ(at(0, 5), 0);    // outer ring cleared
  EXPECT_EQ(at(1, 1), 0);    // corner taken by the last pass
  EXPECT_EQ(at(1, 2), 1);
  EXPECT_EQ(at(20, 15), 1);
  EXPECT_EQ(at(20, 16), 0);
  EXPECT_EQ(std::count(map.begin(), map.begin() + 1440, 1), 641);
}

prindle::LineList List(std::initializer_list<int16_t> v) {
  prindle::LineList l{};
  for (int16_t x : v) l.lines[l.count++] = x;
  return l;
}

TEST(CalibrationLines, MergeKeepsStrictLinesAndFillsUpToTen) {
  prindle::LineList target = List({30, 40, 50, 60, 70, 80, 90, 100});
  prindle::MergeLineList(target, List({5, 40, 7, 200, 201}));
  EXPECT_EQ(target.count, 10);
  EXPECT_EQ(target.lines[8], 5);
  EXPECT_EQ(target.lines[9], 7);
  prindle::LineList empty{};
  prindle::MergeLineList(empty, List({3, 1}));
  EXPECT_EQ(empty.count, 2);
  EXPECT_EQ(empty.lines[0], 3);
  prindle::LineList full = List({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  prindle::MergeLineList(full, List({11}));
  EXPECT_EQ(full.count, 10);
}

// A finger-like texture with one bright column.
std::vector<uint8_t> TextureWithColumn(int column) {
  auto img = Make(256, 360, [](int x, int y) { return static_cast<uint8_t>(((x / 3 + y / 4) % 2) ? 70 : 170); });
  for (int y = 0; y < 360; ++y) img[static_cast<size_t>(y) * 256 + column] = 255;
  return img;
}

TEST(CalibrationLines, FindsABrightColumn) {
  const auto img = TextureWithColumn(100);
  prindle::LineList columns{}, rows{};
  EXPECT_TRUE(prindle::FindCalibrationLines(&columns, &rows, img.data(), 256, 360));
  ASSERT_GE(columns.count, 1);
  EXPECT_EQ(columns.lines[0], 100);
  EXPECT_TRUE(std::is_sorted(columns.lines, columns.lines + columns.count));
}

TEST(CorrectFallbackImage, StoredColumnIsReplacedByItsNeighbours) {
  auto img = TextureWithColumn(100);
  prindle::CalibrationRecord record{};
  record.columns = List({100});
  // A count beyond the record's room is read as ten lines, no more.
  record.rows.count = 11;
  auto expected = img;
  for (int y = 0; y < 360; ++y) {
    uint8_t* p = expected.data() + y * 256;
    p[100] = static_cast<uint8_t>((p[99] + p[101]) >> 1);
  }
  dactyr::BadLines only{};
  only.columns[0] = 100;
  only.columnCount = 1;
  dactyr::RepairBadLines(only, img.data(), 256, 360);
  EXPECT_EQ(img, expected);
  auto corrected = TextureWithColumn(100);
  prindle::CorrectFallbackImage(corrected.data(), record);
  EXPECT_NE(corrected[50 * 256 + 100], 255);
}

TEST(CorrectFallbackImage, EmptyFieldIsBlanked) {
  // Noise without ridges: every block alike, so no block stands out.
  auto img = Make(256, 360, [](int x, int y) {
    return static_cast<uint8_t>(120 + (static_cast<unsigned>(x * 7919 + y * 104729) * 2654435761u >> 26));
  });
  ASSERT_LT(prindle::ImageQualityPercent(img.data(), 256, 360), 20);
  prindle::CorrectFallbackImage(img.data(), prindle::CalibrationRecord{});
  const auto [lo, hi] = std::minmax_element(img.begin(), img.end());
  EXPECT_GE(*lo, 228);
  EXPECT_LE(*hi, 232);
}

}  // namespace

namespace {

TEST(GradientScan, FindsTheBrightLinesOfASmoothImage) {
  auto img = Make(256, 360, [](int x, int y) { return static_cast<uint8_t>(80 + x / 4 + y / 8); });
  prindle::GradientLines clean;
  prindle::ScanLinesByGradient(img.data(), clean);
  EXPECT_TRUE(clean.columns.empty());
  EXPECT_TRUE(clean.rows.empty());
  for (int y = 0; y < 360; ++y) img[static_cast<size_t>(y) * 256 + 100] = 250;
  for (int x = 0; x < 256; ++x) img[200 * 256 + static_cast<size_t>(x)] = 250;
  prindle::GradientLines found;
  prindle::ScanLinesByGradient(img.data(), found);
  EXPECT_EQ(found.columns, std::vector<int>{100});
  EXPECT_EQ(found.rows, std::vector<int>{200});
}

}  // namespace
