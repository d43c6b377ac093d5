// Image post-processing stages on small images whose result is worked out by
// hand, and golden hashes of both chains on a generated finger.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imageproc.h"
#include "synth.h"

namespace fpdtest {
namespace {

using namespace dactyr;
using Img = std::vector<uint8_t>;

Img Uniform(uint8_t v, int w = kImageW, int h = kImageH) { return Img(static_cast<size_t>(w) * h, v); }

std::string Sha256(const Img& img) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(img.data(), img.size(), d);
  std::string s;
  char t[3];
  for (uint8_t b : d) std::snprintf(t, sizeof t, "%02x", b), s += t;
  return s;
}

TEST(ImageStages, SmoothingByHand) {
  // Impulse of 64 in a 5 x 5 field of 0.
  Img impulse = Uniform(0, 5, 5);
  // Index 12 is the centre (2, 2) and index 6 its diagonal neighbour (1, 1). The centre weighs 24
  // and each of the eight neighbours 1, 32 in all, hence the shift by 5.
  impulse[12] = 64;
  WeightedSmooth3x3(impulse.data(), 5, 5);
  EXPECT_EQ(impulse[12], 48);  // 24 x 64 >> 5
  EXPECT_EQ(impulse[6], 2);    // 64 >> 5
  EXPECT_EQ(impulse[0], 0);    // borders stay
  // Checkerboard of 0 and 255: four equal diagonals, four opposite sides.
  Img board(36);
  for (int i = 0; i < 36; ++i) board[i] = ((i / 6 + i % 6) & 1) ? 255 : 0;
  WeightedSmooth3x3(board.data(), 6, 6);
  EXPECT_EQ(board[7], 31);   // (4 x 255) >> 5
  // Neighbours must be read unsmoothed: if pixel 7 already counted as 31 instead of 0, the sum
  // would be 7171 and the result 224.
  EXPECT_EQ(board[8], 223);  // (28 x 255) >> 5
  EXPECT_EQ(board[1], 255);  // border
}

TEST(ImageStages, ContrastByHand) {
  Img flat = Uniform(77);
  Img before = flat;
  StretchContrast(flat.data(), kImageW, kImageH, 180);
  EXPECT_EQ(flat, before);  // range below 32
  // Horizontal stripes of 100 and 160: lo 100, hi 160, mean 130.
  struct {
    // The target is the spread to reach, not a brightness: distances from the mean are scaled by
    // target / 60. For 180, 30 becomes 90, giving 40 and 220; for 30 it becomes 15, giving 115 and
    // 145.
    int target;
    uint8_t dark, light;
  } cases[] = {{180, 40, 220}, {30, 115, 145}};
  for (auto& c : cases) {
    Img stripes(kFingerImageSize);
    for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / kImageW) % 2 ? 160 : 100;
    StretchContrast(stripes.data(), kImageW, kImageH, c.target);
    EXPECT_EQ(stripes[0], c.dark) << c.target;
    EXPECT_EQ(stripes[kImageW], c.light) << c.target;
  }
  EXPECT_EQ(CountGreyLevels(Uniform(9).data(), kImageW, kImageH), 1);
  Img dark = Uniform(30);
  EXPECT_EQ(MeanBrightness(dark.data()), 30);
  ShiftBrightness(dark.data());
  EXPECT_EQ(dark[0], 100);
}

TEST(ImageStages, CoverageAndBlanking) {
  EXPECT_EQ(ForegroundCoverage(Uniform(200).data(), kImageW, kImageH), 0);
  fpsynth::Rendered finger = fpsynth::Render(fpsynth::MakeFinger(3), fpsynth::MakeImpression(3, 0));
  EXPECT_GT(ForegroundCoverage(finger.image.data(), kImageW, kImageH), 40);
  // A bare sensor: faint noise on a light field becomes 229 ... 231.
  Img bare(kFingerImageSize);
  for (size_t i = 0; i < bare.size(); ++i) bare[i] = static_cast<uint8_t>(200 + (i * 2654435761u >> 29));
  BlankImage(bare.data(), kImageW, kImageH);
  for (uint8_t p : bare) ASSERT_TRUE(p >= 229 && p <= 231) << int(p);
  Img blank = bare;
  // The whole optical chain must keep an already blanked image in the same narrow band instead of
  // stretching its faint variation.
  EnhanceOpticalImage(blank.data());
  for (uint8_t p : blank) ASSERT_TRUE(p >= 229 && p <= 231) << int(p);
}

TEST(ImageStages, BrightColumnsAreFoundAndRepaired) {
  struct {
    std::vector<int> bright;
    std::vector<int> listed;
  } cases[] = {{{100}, {100}}, {{100, 101}, {100, 101}}};
  for (auto& c : cases) {
    Img img(kFingerImageSize);
    // Each row is constant across its width, so a repair from neighbouring columns can restore the
    // exact value. Rows differ by at most 2, which must not be listed as bad rows.
    for (int y = 0; y < kImageH; ++y)
      for (int x = 0; x < kImageW; ++x) img[y * kImageW + x] = static_cast<uint8_t>(120 + (y % 3));
    for (int x : c.bright)
      for (int y = 0; y < kImageH; ++y) img[y * kImageW + x] += 40;
    BadLines lines = FindBadLines(kImageW, kImageH, img.data());
    ASSERT_EQ(std::vector<int>(lines.columns, lines.columns + lines.columnCount), c.listed);
    EXPECT_EQ(lines.rowCount, 0);
    // For the pair 100 and 101 each column has a bright neighbour, so the repair has to draw on
    // columns outside the pair.
    RepairBadLines(lines, img.data(), kImageW, kImageH);
    for (int y = 0; y < kImageH; ++y)
      for (int x : c.bright) ASSERT_EQ(img[y * kImageW + x], 120 + y % 3) << x << "," << y;
  }
}

TEST(ImageStages, MarkGaps) {
  // A gap is filled when at least n marks stand on both sides; with n = 3, two marks on either
  // side leave it open. In "1010101" with n = 1, positions 1 and 5 are filled but 3 is not,
  // although it too lies between marks. Leading zeros have no marks on their left and stay.
  struct {
    std::string in, out;
    int n;
  } cases[] = {
      {"1110111", "1111111", 3}, {"1101110", "1101110", 3}, {"1110110", "1110110", 3},
      {"1010101", "1110111", 1}, {"0000111", "0000111", 1}, {"1110111011", "1111111011", 3},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> a;
    for (char ch : c.in) a.push_back(ch == '1');
    FillMarkGaps(a.data(), static_cast<int>(a.size()), c.n);
    std::string got;
    for (uint8_t v : a) got += v ? '1' : '0';
    EXPECT_EQ(got, c.out) << c.in;
  }
  const uint8_t run[] = {0, 1, 1, 1, 0, 0};
  EXPECT_TRUE(HasMarkRun(run, 6, 3));   // starts at 1 < 6 - 3
  const uint8_t late[] = {0, 0, 1, 1, 1};
  EXPECT_FALSE(HasMarkRun(late, 5, 3));  // starts at 2, not before 5 - 3
}

TEST(ImageStages, SizeConversions) {
  // The small image sits packed at the front of the full-size buffer and is expanded in place to
  // columns 23 to 231 and rows 42 to 316. The 0x55 filler would show wherever neither image nor
  // 0xFF margin was written.
  Img buf(kFingerImageSize, 0x55);
  std::fill(buf.begin(), buf.begin() + kSmallImageSize, 0);
  ExpandSmallImage(buf.data());
  for (int y = 0; y < kImageH; ++y)
    for (int x = 0; x < kImageW; ++x) {
      bool inside = y >= 42 && y <= 316 && x >= 23 && x <= 231;
      ASSERT_EQ(buf[y * kImageW + x], inside ? 0 : 0xFF) << y << "," << x;
    }
  // 14976 source pixels, 104 a row, become 59904, 208 a row, in the same buffer. In-between pixels
  // are averages: 200 and 0 give 100 to the right and below, and the diagonal one averages 200
  // with three zeros to 50.
  Img serial(59904, 7);
  std::fill(serial.begin(), serial.begin() + 14976, 0);
  serial[0] = 200;
  Upscale2x(serial.data());
  EXPECT_EQ(serial[0], 200);
  EXPECT_EQ(serial[1], 100);
  EXPECT_EQ(serial[208], 100);
  EXPECT_EQ(serial[209], 50);
  EXPECT_EQ(serial[2], 0);
  Img frame = Uniform(10);
  // The picture keeps columns 3 to 252 and rows 4 to 355; the margin here is 254, not the 0xFF of
  // ExpandSmallImage.
  ShrinkToFrame(frame.data());
  for (int y = 0; y < kImageH; ++y)
    for (int x = 0; x < kImageW; ++x) {
      bool border = y < 4 || y > 355 || x < 3 || x > 252;
      ASSERT_EQ(frame[y * kImageW + x], border ? 254 : 10) << y << "," << x;
    }
  Img wide(300 * 10);
  EXPECT_EQ(RepairSensorImage(300, wide.data(), 10), -3);
  // The buffer holds just 3000 bytes, far fewer than 256 x 361, so the size must be refused before
  // any pixel is touched.
  EXPECT_EQ(RepairSensorImage(256, wide.data(), 361), -3);
}

TEST(ImageChains, GoldenHashesOnAGeneratedFinger) {
  fpsynth::Impression imp = fpsynth::MakeImpression(7, 1);
  imp.noise = 6;
  Img finger = fpsynth::Render(fpsynth::MakeFinger(7), imp).image;
  ASSERT_EQ(finger.size(), kFingerImageSize);
  Img optical = finger;
  EnhanceOpticalImage(optical.data());
  Img repaired = finger;
  ASSERT_EQ(RepairSensorImage(kImageW, repaired.data(), kImageH), 0);
  EXPECT_NE(optical, finger);
  EXPECT_NE(repaired, finger);
  // The images are written before the hashes are compared, so they are available for inspection
  // when a hash differs.
  if (const char* dir = std::getenv("QV_DUMP_DIR")) {
    fpsynth::WritePgm(std::string(dir) + "/finger.pgm", finger);
    fpsynth::WritePgm(std::string(dir) + "/optical.pgm", optical);
    fpsynth::WritePgm(std::string(dir) + "/repaired.pgm", repaired);
  }
  // The input is rendered, not stored, so a change in the finger generator alters these hashes
  // just as a change in either chain does.
  EXPECT_EQ(Sha256(optical), "873d17d2177fe3c0eaee41a37ca17f6b59ead3ce7503a37ec89bbe7faee4afd0");
  EXPECT_EQ(Sha256(repaired), "319acb00f1ac49dded7524f3f64397f7bf7af94d2118efb87778f293f7389868");
}

}  // namespace
}  // namespace fpdtest
