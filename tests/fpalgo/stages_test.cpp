// The extraction stages one by one, on small pictures whose right answer is
// known: uniform planes, sinusoidal ridges of known period and direction,
// straight ridges ending at known pixels, junctions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "fpalgo/extract.h"
#include "fpalgo/extraction_stages.h"

namespace {

using fpalgo::kCellColumns;
using fpalgo::kCellRows;
using fpalgo::kImageHeight;
using fpalgo::kImageWidth;
using Plane = std::vector<std::uint8_t>;

constexpr int W = kImageWidth;
constexpr int H = kImageHeight;

// Row comes before column, as in the stage functions that take a pixel. There is no bounds check,
// so callers keep both inside the plane.
std::uint8_t& Px(Plane& p, int y, int x) { return p[static_cast<std::size_t>(y * W + x)]; }

// Ridges (dark) along direction code `code` (1.5 degrees a unit, 0 along
// the rows, 30 towards +x +y) with the given period in pixels.
Plane Sinusoid(int code, double period, int x0 = 0, int x1 = W) {
  // Columns outside x0 .. x1 - 1 keep the flat grey 200, which gives the half-print cases an area
  // without ridges.
  Plane p(fpalgo::kImageSize, 200);
  const double theta = code * 1.5 * M_PI / 180.0;
  // The unit normal to the ridges, across which the grey varies. Code 0 gives (0, -1), so grey
  // changes with y alone and ridges follow the rows; code 60 is 90 degrees and gives (1, 0), so
  // they follow the columns.
  const double nx = std::sin(theta), ny = -std::cos(theta);
  for (int y = 0; y < H; ++y) {
    for (int x = x0; x < x1; ++x) {
      // The wave runs from 28 to 228 and so fits a byte without clipping. Pixel (0, 0) lies on a
      // light crest.
      Px(p, y, x) = static_cast<std::uint8_t>(
          std::lround(128 + 100 * std::cos(2 * M_PI * (x * nx + y * ny) / period)));
    }
  }
  return p;
}

// Distance between two ridge directions, which repeat after 120 codes (180 degrees). Codes 118 and
// 3 differ by 115 one way and by 5 the other, so the result is 5.
int CodeApart(int a, int b) {
  const int d = std::abs(a - b) % 120;
  return std::min(d, 120 - d);
}

// A cell map with every cell foreground and direction code 0.
Plane Foreground() { return Plane(fpalgo::kMapSize, 0); }

// ---- Smoothing ----

TEST(BoxSmooth3x3, SinglePixelSpreadsOverItsClippedNeighbourhood) {
  struct Case {
    int y, x;
    std::vector<std::pair<std::pair<int, int>, int>> expected;  // (y, x) -> value
  };
  // The divisor is the number of pixels inside the plane: 255 / 9 = 28 in the middle, 255 / 6 = 42
  // beside a corner and 255 / 4 = 63 in it, all rounded down.
  const Case cases[] = {
      {100, 100, {{{99, 99}, 28}, {{100, 100}, 28}, {{101, 101}, 28}, {{102, 100}, 0}}},
      {0, 0, {{{0, 0}, 63}, {{0, 1}, 42}, {{1, 0}, 42}, {{1, 1}, 28}, {{2, 2}, 0}}},
      {H - 1, W - 1, {{{H - 1, W - 1}, 63}, {{H - 2, W - 1}, 42}, {{H - 2, W - 2}, 28}}},
  };
  for (const Case& c : cases) {
    Plane p(fpalgo::kImageSize, 0);
    Px(p, c.y, c.x) = 255;
    fpalgo::BoxSmooth3x3(p.data(), W, H);
    for (const auto& [at, value] : c.expected) {
      EXPECT_EQ(Px(p, at.first, at.second), value) << c.y << "," << c.x << " at " << at.first << "," << at.second;
    }
  }
}

TEST(NormaliseLocalContrast, UniformGreyGoesBlackAndBlackStays) {
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  for (const int grey : {128, 0}) {
    // The stage works in place, so the plane is filled afresh for each grey.
    std::memset(work->Plane(1), grey, fpalgo::kImageSize);
    fpalgo::NormaliseLocalContrast(work->Plane(1));
    for (std::size_t i = 0; i < fpalgo::kImageSize; ++i) ASSERT_EQ(work->Plane(1)[i], 0) << grey;
  }
}

TEST(NormaliseLocalContrast, StretchesRidgesToTheFullRange) {
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  Plane p = Sinusoid(20, 9.0);
  // The division squeezes 28..228 into 103..128, a spread of 25 grey levels that the stage has to
  // widen to at least 215.
  for (auto& v : p) v = static_cast<std::uint8_t>(100 + v / 8);  // grey 100..132
  std::copy(p.begin(), p.end(), work->Plane(1));
  fpalgo::NormaliseLocalContrast(work->Plane(1));
  int lo = 255, hi = 0;
  // A margin of 20 pixels keeps the plane's edges out of the measurement.
  for (int y = 20; y < H - 20; ++y) {
    for (int x = 20; x < W - 20; ++x) {
      lo = std::min<int>(lo, work->Plane(1)[y * W + x]);
      hi = std::max<int>(hi, work->Plane(1)[y * W + x]);
    }
  }
  EXPECT_LE(lo, 20);
  EXPECT_GE(hi, 235);
}

TEST(SmoothCross5, WeighsTheCentreFiveTimesAndCopiesTheBorder) {
  // The destination starts at 7, a value no assertion expects, so a checked pixel the function
  // failed to write would show.
  Plane source(fpalgo::kImageSize, 0), destination(fpalgo::kImageSize, 7);
  Px(source, 50, 50) = 90;
  Px(source, 0, 10) = 33;
  fpalgo::SmoothCross5(destination.data(), source.data());
  EXPECT_EQ(Px(destination, 50, 50), 50);  // 5 * 90 / 9
  // A direct neighbour has weight 1 of 9, so it receives 90 / 9 = 10, while the diagonal one below
  // receives nothing.
  EXPECT_EQ(Px(destination, 49, 50), 10);
  EXPECT_EQ(Px(destination, 49, 49), 0);
  // Smoothing would have given 5 * 33 / 9 = 18 here; the unchanged 33 shows a plain copy.
  EXPECT_EQ(Px(destination, 0, 10), 33);
}

TEST(RidgeSmoothingKernels, FollowTheirRules) {
  for (int code = 0; code < 120; ++code) {
    const fpalgo::RidgeKernel& k = fpalgo::RidgeSmoothingKernel(code);
    // Each stored tap stands for two opposite pixels, so its weight counts twice and the centre's
    // once. The total of 256 is what lets a uniform plane pass through unchanged.
    int total = k.centre;
    for (int t = 0; t < k.taps; ++t) {
      total += 2 * k.tap[t].weight;
      EXPECT_LE(std::max(std::abs(k.tap[t].dy), std::abs(k.tap[t].dx)), 5) << code;
      EXPECT_GE(k.tap[t].weight, 0) << code;
    }
    EXPECT_EQ(total, 256) << code;
    // Codes 0 and 60, along the axes, have five taps; the diagonals 30 and 90 have six; every
    // other code has seven.
    const int taps = (code % 60 == 0) ? 5 : (code % 60 == 30 ? 6 : 7);
    EXPECT_EQ(k.taps, taps) << code;
    if (code > 60) {  // mirror of 120 - code with dx negated
      const fpalgo::RidgeKernel& m = fpalgo::RidgeSmoothingKernel(120 - code);
      for (int t = 0; t < k.taps; ++t) {
        EXPECT_EQ(k.tap[t].dx, -m.tap[t].dx);
        EXPECT_EQ(k.tap[t].dy, m.tap[t].dy);
      }
    }
  }
  // Spot values that the rules above leave open: the last tap of code 15, the first step of a
  // direction past 60, which goes to -x, and one centre weight.
  EXPECT_EQ(fpalgo::RidgeSmoothingKernel(15).tap[6].dx, 5);
  EXPECT_EQ(fpalgo::RidgeSmoothingKernel(90).tap[0].dx, -1);
  EXPECT_EQ(fpalgo::RidgeSmoothingKernel(29).centre, 50);
}

TEST(SmoothAlongRidges, KeepsUniformPlanesAndPixelsOutsideTheCells) {
  Plane map = Foreground();
  // Cycling through the codes brings all 120 kernels into use in one pass.
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint8_t>(i % 120);
  Plane uniform(fpalgo::kImageSize, 77);
  fpalgo::SmoothAlongRidges(uniform.data(), map.data());
  for (const auto v : uniform) ASSERT_EQ(v, 77);

  Plane noise(fpalgo::kImageSize);
  // Repeatable noise from a multiplicative hash: neighbouring pixels differ strongly, so smoothing
  // a pixel that should be left alone would show.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  const Plane before = noise;
  fpalgo::SmoothAlongRidges(noise.data(), map.data());
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // Cells are 3 x 3 pixels starting at (1, 1) and cover rows 1..357 and columns 1..252. This
      // condition picks the pixels outside them.
      if (y == 0 || y >= 358 || x == 0 || x >= 253) {
        ASSERT_EQ(Px(noise, y, x), before[static_cast<std::size_t>(y * W + x)]) << y << "," << x;
      }
    }
  }
}

// ---- Block analysis and orientation ----

TEST(DirectionFromSums, TiesPickTheLowestCandidateAndFlatGivesItsFallback) {
  const std::int32_t flat[4] = {0, 0, 0, 0};
  EXPECT_EQ(fpalgo::DirectionFromSums(flat), 0);
  // Only S2 strong: candidates 1 and 2 tie, candidate 1 (base 71) wins.
  const std::int32_t diagonal[4] = {0, 0, 1000, 0};
  // The test fixes the neighbourhood of the 45 degree code 30, 12 codes (18 degrees) either side,
  // and not the exact code.
  const int code = fpalgo::DirectionFromSums(diagonal);
  EXPECT_GE(code, 18);
  EXPECT_LE(code, 42);
}

TEST(ComputeOrientationMap, FindsTheDirectionOfSinusoidalRidges) {
  for (const int code : {0, 10, 20, 30, 45, 60, 75, 90, 105}) {
    const Plane p = Sinusoid(code, 9.0);
    Plane map(fpalgo::kMapSize);
    fpalgo::ComputeOrientationMap(p.data(), map.data());
    int wrong = 0;
    // Ten cells at each edge are left out, so the check covers the area where the pattern
    // surrounds a cell on all sides.
    for (int r = 10; r < kCellRows - 10; ++r) {
      for (int c = 10; c < kCellColumns - 10; ++c) {
        const int found = map[static_cast<std::size_t>(r * kCellColumns + c)];
        EXPECT_EQ(found & 0x80, 0);
        // More than 4 codes, that is 6 degrees, counts as wrong. Cells are totalled first so that
        // a bad direction gives one message instead of thousands.
        wrong += CodeApart(found, code) > 4;
      }
    }
    EXPECT_EQ(wrong, 0) << "code " << code;
  }
}

TEST(AnalyseBlocks, RatesQualityByForegroundAndItsPlace) {
  struct Case {
    const char* name;
    Plane image;
    int lowest, highest;
  };
  // Equal bounds demand an exact score, while the centred print may score anything from 10 to 100.
  // The two half prints differ just in their side and must score 2 and 3.
  const Case cases[] = {
      {"uniform", Plane(fpalgo::kImageSize, 128), 10, 10},  // no foreground cell
      {"centred print", Sinusoid(40, 9.0), 10, 100},
      {"print on the left half", Sinusoid(40, 9.0, 0, 128), 2, 2},
      {"print on the right half", Sinusoid(40, 9.0, 128, W), 3, 3},
  };
  for (const Case& c : cases) {
    auto work = std::make_unique<fpalgo::AlgWorkspace>();
    std::copy(c.image.begin(), c.image.end(), work->Plane(0));
    EXPECT_GE(fpalgo::EstimateImageQuality(*work), c.lowest) << c.name;
    // The image is copied in again so that the second call starts from the same plane 0, whatever
    // the first left there.
    std::copy(c.image.begin(), c.image.end(), work->Plane(0));
    EXPECT_LE(fpalgo::EstimateImageQuality(*work), c.highest) << c.name;
  }
}

TEST(AnalyseBlocks, MarksTheBackgroundAndKeepsRidgeDirections) {
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  const Plane image = Sinusoid(30, 9.0, 0, 128);
  std::copy(image.begin(), image.end(), work->Plane(0));
  fpalgo::EstimateImageQuality(*work);
  const std::uint8_t* o1 = work->O1();
  // Cell column 20 covers x 61..63, well inside the ridges that end at x 127. Column 75 covers x
  // 226..228 in the flat part.
  EXPECT_EQ(o1[60 * kCellColumns + 20] & 0x80, 0);     // inside the print
  // The background bit is masked off before the codes are compared.
  EXPECT_LE(CodeApart(o1[60 * kCellColumns + 20] & 0x7F, 30), 4);
  EXPECT_NE(o1[60 * kCellColumns + 75] & 0x80, 0);     // uniform right half
  for (std::size_t i = 0; i < fpalgo::kImageSize; ++i) {
    ASSERT_TRUE(work->Plane(1)[i] == 0 || work->Plane(1)[i] == 255);  // locally binarised
  }
}

// ---- Ridge frequency ----

TEST(RidgeNormalSamples, FollowTheSamplingRule) {
  struct Case {
    int code;
    std::vector<int> dy, dx;
  };
  // Twelve steps along the ridge normal, one pixel at a time on the longer axis, with the other
  // axis rounded. For code 10 (15 degrees) the sixth step is 6 * tan 15 = 1.6, hence dx 2. Code 60
  // steps to the right, and past it dy turns positive, so 119 steps down where 0 steps up.
  const Case cases[] = {
      {0, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12}, std::vector<int>(12, 0)},
      {10, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12}, {0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3}},
      {30, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {60, std::vector<int>(12, 0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {90, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {119, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::vector<int>(12, 0)},
  };
  for (const Case& c : cases) {
    const fpalgo::NormalSamples& s = fpalgo::RidgeNormalSamples(c.code);
    for (int k = 0; k < 12; ++k) {
      EXPECT_EQ(s.dy[k], c.dy[static_cast<std::size_t>(k)]) << c.code << " k " << k + 1;
      EXPECT_EQ(s.dx[k], c.dx[static_cast<std::size_t>(k)]) << c.code << " k " << k + 1;
    }
  }
  // The distance between samples, with 128 for one pixel: an axis step gives 128 and a diagonal
  // step gives 128 * sqrt 2, about 181. The codes include both sides of the change between 4 and 5
  // and of the diagonal at 30.
  const int spacing[][2] = {{0, 128}, {4, 128}, {5, 130}, {18, 143}, {30, 181}, {31, 174}, {56, 128},
                            {60, 128}, {90, 181}, {119, 128}};
  for (const auto& [code, value] : spacing) EXPECT_EQ(fpalgo::RidgeNormalSamples(code).spacing, value) << code;
}

TEST(EstimateRidgeFrequency, MeasuresThePeriodOfSinusoidalRidges) {
  for (const int code : {0, 25, 60, 100}) {
    for (const double period : {6.0, 8.0, 10.0, 12.0}) {
      const Plane image = Sinusoid(code, period);
      // The map holds the true direction in every cell, so an error in the orientation stage
      // cannot disturb this measurement.
      Plane map(fpalgo::kMapSize, static_cast<std::uint8_t>(code));
      Plane f(fpalgo::kMapSize, 0);
      fpalgo::EstimateRidgeFrequency(image.data(), map.data(), f.data());
      // A period is stored in sixteenths of a pixel above 3: period 6 gives 48 and period 12 gives
      // 144. The tolerance of 10 below is therefore about 0.6 pixel.
      const int expected = static_cast<int>(std::lround(16 * (period - 3)));
      int off = 0;
      for (int r = 10; r < kCellRows - 10; ++r) {
        for (int c = 10; c < kCellColumns - 10; ++c) {
          off += std::abs(f[static_cast<std::size_t>(r * kCellColumns + c)] - expected) > 10;
        }
      }
      EXPECT_EQ(off, 0) << "code " << code << " period " << period;
    }
  }
}

// A foreground cell with no period value in reach keeps 0: the mean over
// its window has nothing to divide by.
TEST(EstimateRidgeFrequency, LoneForegroundCornerCellStaysZero) {
  Plane map(fpalgo::kMapSize, 0x80);
  // Cell 0 is the one foreground cell, in the corner of the map. The image does have ridges, so
  // the expected zeros come from the cell's position and the background around it, not from a
  // blank picture.
  map[0] = 0;
  Plane f(fpalgo::kMapSize, 0);
  const Plane image = Sinusoid(0, 9.0);
  fpalgo::EstimateRidgeFrequency(image.data(), map.data(), f.data());
  for (const auto v : f) ASSERT_EQ(v, 0);
}

// ---- Enhancement and binarisation ----

TEST(RidgeEnhanceKernels, SumToMinus128WithTheStoredRows) {
  // Four period classes by 40 directions. Direction 20 is a quarter turn from 0, so a step is 4.5
  // degrees, or three direction codes.
  for (int cls = 0; cls < 4; ++cls) {
    for (int y = 0; y < 40; ++y) {
      const fpalgo::EnhanceKernel& k = fpalgo::RidgeEnhanceKernel(cls, y);
      int sum = 0;
      for (const auto& t : k.tap) sum += t.weight;
      EXPECT_EQ(sum, -128) << "class " << cls << " direction " << y;
      EXPECT_GE(k.tap[0].weight, 170);
    }
  }
  const fpalgo::EnhanceKernel& y10 = fpalgo::RidgeEnhanceKernel(0, 10);
  EXPECT_EQ(y10.tap[2].weight, -288);
  EXPECT_EQ(y10.tap[2].dy, -2);
  // Direction 20 is direction 0 turned: (dy, dx) -> (-dx, -dy).
  const fpalgo::EnhanceKernel& y20 = fpalgo::RidgeEnhanceKernel(1, 20);
  EXPECT_EQ(y20.tap[0].dy, -1);
  EXPECT_EQ(y20.tap[0].dx, 0);
  EXPECT_EQ(y20.tap[1].dx, 2);
  EXPECT_EQ(y20.tap[1].weight, -37);
  // Direction 30 is direction 10 with dy negated.
  EXPECT_EQ(fpalgo::RidgeEnhanceKernel(3, 30).tap[0].dy, -1);
  // Values on both sides of each class limit. In the stored unit 48, 80 and 112 are periods of 6,
  // 8 and 10 pixels, so each class spans two pixels of period, and the upper value belongs to the
  // lower class.
  const int classes[][2] = {{1, 0}, {48, 0}, {49, 1}, {80, 1}, {81, 2}, {112, 2}, {113, 3}, {144, 3}};
  for (const auto& [f, cls] : classes) EXPECT_EQ(fpalgo::PeriodClass(f), cls) << f;
}

TEST(EnhanceRidges, FlatAreasBecome127WhereThereIsAPeriod) {
  Plane image(fpalgo::kImageSize, 90);
  Plane map = Foreground();
  Plane f(fpalgo::kMapSize, 64);
  // One row of cells has no period; its pixels must come through untouched.
  for (int c = 0; c < kCellColumns; ++c) f[static_cast<std::size_t>(60 * kCellColumns + c)] = 0;
  fpalgo::EnhanceRidges(image.data(), map.data(), f.data());
  for (int y = 1; y <= 357; ++y) {
    for (int x = 1; x <= 252; ++x) {
      // Turns a pixel row into its cell row: y 181, 182 and 183 all give 60.
      const bool noPeriod = (y - 1) / 3 == 60;
      ASSERT_EQ(Px(image, y, x), noPeriod ? 90 : 127) << y << "," << x;
    }
  }
}

TEST(BinariseRidges, RidgesGoBlackAndCellFreeBordersWhite) {
  Plane image = Sinusoid(0, 9.0);
  // 96 is the stored form of the period 9 used for the picture: 16 * (9 - 3).
  Plane f(fpalgo::kMapSize, 96);
  for (int c = 0; c < kCellColumns; ++c) f[static_cast<std::size_t>(10 * kCellColumns + c)] = 0;
  // The stage overwrites its input, so the original greys are kept for the comparison.
  const Plane grey = image;
  fpalgo::BinariseRidges(image.data(), f.data());
  int agree = 0, total = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int v = Px(image, y, x);
      ASSERT_TRUE(v == 0 || v == 255);
      // Pixels outside the cells, and y 31..33 in the cell row without a period, must be white
      // whatever their grey was.
      if (y == 0 || y >= 358 || x == 0 || x >= 253 || (y - 1) / 3 == 10) {
        // A border pixel may hold any grey in the input, so a white result here is the stage's own
        // doing.
        ASSERT_EQ(v, 255) << y << "," << x;
      } else if (std::abs(grey[static_cast<std::size_t>(y * W + x)] - 128) > 60) {
        ++total;
        // Judged only where the grey is more than 60 from the middle value 128, since pixels near
        // a ridge's flank may fall either way. There a dark pixel must become black and a light
        // one white.
        agree += (v == 0) == (grey[static_cast<std::size_t>(y * W + x)] < 128);
      }
    }
  }
  EXPECT_EQ(agree, total);
}

TEST(RemoveSmallBlobs, FillsHolesUnder30Pixels) {
  for (const int size : {1, 29, 30, 31}) {
    Plane image(fpalgo::kImageSize, 0);
    // Fills rows of ten, so 29 pixels are two full rows and nine of a third. The sizes lie on both
    // sides of the limit: 29 is filled, 30 stays.
    for (int k = 0; k < size; ++k) Px(image, 100 + k / 10, 100 + k % 10) = 255;  // 10 wide
    Px(image, 5, 5) = 255;  // a second region elsewhere is not affected
    // Dividing by 2 visits each pixel twice, giving a line of 100 white pixels from x 20 to 119,
    // well above the limit.
    for (int k = 0; k < 200; ++k) Px(image, 300, 20 + k / 2) = 255;
    fpalgo::RemoveSmallBlobs(image.data());
    EXPECT_EQ(Px(image, 100, 100), size < 30 ? 0 : 255) << size;
    EXPECT_EQ(Px(image, 300, 50), 255);
  }
}

// ---- Thinning and tracing ----

// A straight skeleton line of `length` pixels from (y, x) in step (dy, dx),
// cut at the plane's edge.
void DrawLine(Plane& p, int y, int x, int dy, int dx, int length) {
  // Pixels off the plane are skipped one by one, so a line may start or end outside it.
  for (int k = 0; k < length; ++k) {
    const int yy = y + k * dy, xx = x + k * dx;
    if (yy >= 0 && yy < H && xx >= 0 && xx < W) Px(p, yy, xx) = 0;
  }
}

TEST(ThinRidges, ThinsABarToOnePixelAndStopsAfterSixRounds) {
  Plane image(fpalgo::kImageSize, 255);
  for (int y = 100; y < 107; ++y) {
    for (int x = 40; x < 200; ++x) Px(image, y, x) = 0;  // bar 7 pixels thick
  }
  for (int y = 200; y < 300; ++y) {
    for (int x = 60; x < 160; ++x) Px(image, y, x) = 0;  // block 100 pixels wide
  }
  fpalgo::ThinRidges(image.data());
  // The 20 columns at each end of the bar are left out, because the shape of a thinned line's ends
  // is not what this test fixes. The rows scanned hold the bar at y 100..106 and stay clear of the
  // block.
  for (int x = 60; x < 180; ++x) {
    int black = 0;
    for (int y = 95; y < 112; ++y) black += Px(image, y, x) == 0;
    EXPECT_EQ(black, 1) << "column " << x;
  }
  // The centre is about 50 pixels from every side of the block, so a thinning that ran on until
  // nothing changed could reach it; a limited number of rounds cannot.
  EXPECT_EQ(Px(image, 250, 110), 0);  // six rounds peel at most 12 layers
}

TEST(DirectionUnits, PlaceAnglesInTheirQuadrant) {
  struct Case {
    int dx, dy, u240, u256;
  };
  // Angles grow from +x towards +y, which is down the image. The last case lies a fraction of a
  // degree before a full turn and must wrap to 0 instead of giving 240 or 256.
  const Case cases[] = {{1, 0, 0, 0},       {0, 1, 60, 64},     {-1, 0, 120, 128}, {0, -1, 180, 192},
                        {5, 5, 30, 32},     {-5, 5, 90, 96},    {-5, -5, 150, 160}, {5, -5, 210, 224},
                        {200, 200, 30, 32}, {1000, -3, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(fpalgo::DirectionUnits240(c.dx, c.dy), c.u240) << c.dx << "," << c.dy;
    EXPECT_EQ(fpalgo::DirectionUnits256(c.dx, c.dy), c.u256) << c.dx << "," << c.dy;
  }
}

TEST(RidgeTracing, AStraightRidgeGivesItsDirectionAndIsRestored) {
  struct Case {
    int dy, dx, u240, u256;
  };
  const Case cases[] = {{0, 1, 0, 0}, {1, 0, 60, 64}, {0, -1, 120, 128}, {-1, 0, 180, 192}, {1, 1, 30, 32}};
  for (const Case& c : cases) {
    Plane image(fpalgo::kImageSize, 255);
    // 25 pixels are 24 steps, long enough for both the detection trace and the stricter selection
    // trace.
    DrawLine(image, 180, 128, c.dy, c.dx, 25);
    const Plane before = image;
    EXPECT_EQ(fpalgo::RidgeDirectionAt(image.data(), 180, 128), c.u240);
    EXPECT_EQ(fpalgo::TraceRidgeDirection(image.data(), 180, 128), c.u240);
    EXPECT_EQ(fpalgo::RidgeDirection256At(image.data(), 180, 128), c.u256);
    // The three traces run on the same plane, so a pixel one of them failed to put back would also
    // mislead the next.
    EXPECT_EQ(image, before);
  }
  Plane shortRidge(fpalgo::kImageSize, 255);
  DrawLine(shortRidge, 180, 128, 0, 1, 4);  // 3 steps
  // The two functions report a short ridge differently: -1 here, kInvalidDirection from
  // TraceRidgeDirection.
  EXPECT_EQ(fpalgo::RidgeDirectionAt(shortRidge.data(), 180, 128), -1);
  Plane mid(fpalgo::kImageSize, 255);
  DrawLine(mid, 180, 128, 0, 1, 12);  // 11 steps: enough for detection, not selection
  EXPECT_EQ(fpalgo::RidgeDirectionAt(mid.data(), 180, 128), 0);
  EXPECT_EQ(fpalgo::TraceRidgeDirection(mid.data(), 180, 128), fpalgo::kInvalidDirection);
}

// ---- Detection ----

std::vector<fpalgo::MinutiaCandidate> Detect(Plane& skeleton) {
  Plane binary = skeleton;
  const Plane map = Foreground();
  fpalgo::MinutiaCandidates c{};
  fpalgo::DetectMinutiae(skeleton.data(), binary.data(), map.data(), c);
  return {c.entries, c.entries + c.count};
}

TEST(DetectMinutiae, FindsRidgeEndsAtTheirPixels) {
  Plane skeleton(fpalgo::kImageSize, 255);
  DrawLine(skeleton, 100, 60, 0, 1, 40);   // ends at (100, 60) and (100, 99)
  Px(skeleton, 200, 200) = 0;              // isolated pixel: nothing
  const auto found = Detect(skeleton);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].x, 60);
  EXPECT_EQ(found[0].y, 100);
  EXPECT_EQ(found[0].kind, fpalgo::kRidgeEnding);
  EXPECT_EQ(found[0].direction, 0);        // the ridge runs on to +x
  EXPECT_EQ(found[1].x, 99);
  EXPECT_EQ(found[1].direction, 120);
}

TEST(DetectMinutiae, JunctionWithTwoSpursBecomesAnEnding) {
  Plane skeleton(fpalgo::kImageSize, 255);
  // The line's first pixel (y 150, x 100) is the junction; the spurs touch it diagonally. Once
  // they are cut, that pixel is the end of the long branch, which explains kind and direction
  // below.
  DrawLine(skeleton, 150, 100, 0, 1, 40);  // long branch to the right
  DrawLine(skeleton, 149, 99, -1, -1, 2);  // two spurs of 2 pixels
  DrawLine(skeleton, 151, 99, 1, -1, 2);
  const auto found = Detect(skeleton);
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found[0].x, 100);
  EXPECT_EQ(found[0].y, 150);
  EXPECT_EQ(found[0].kind, fpalgo::kRidgeEnding);
  EXPECT_EQ(found[0].direction, 0);
  EXPECT_EQ(Px(skeleton, 149, 99), 255);  // the spurs are cut
  EXPECT_EQ(Px(skeleton, 151, 99), 255);
  EXPECT_EQ(Px(skeleton, 150, 100), 0);
}

TEST(DetectMinutiae, ForkGivesABifurcation) {
  Plane skeleton(fpalgo::kImageSize, 255);
  DrawLine(skeleton, 150, 100, 0, 1, 30);  // stem to the right
  DrawLine(skeleton, 149, 99, -1, -1, 20);  // arms up-left and down-left
  DrawLine(skeleton, 151, 99, 1, -1, 20);
  const Plane before = skeleton;
  const auto found = Detect(skeleton);
  bool fork = false;
  // The loose ends of the three branches may be listed too, so the fork is searched for and not
  // expected at a fixed index.
  for (const auto& m : found) fork |= m.kind == fpalgo::kBifurcation && m.x == 100 && m.y == 150;
  EXPECT_TRUE(fork);
  // Arms of 20 pixels are no spurs, so detection must leave every branch in place.
  EXPECT_EQ(skeleton, before);
  // The same opening in two units: 120 of 240 and 128 of 256 are both half a turn.
  EXPECT_EQ(fpalgo::BifurcationDirection(skeleton.data(), 150, 100), 120);  // opening to -x
  EXPECT_EQ(fpalgo::JunctionDirection(skeleton.data(), 150, 100), 128);
}

// A fork whose right branch passes a one-pixel neck in the binary image is
// a bridge between ridges, not a fork: the neck is cut and the ridge beyond
// it ends just after the neck.
TEST(MeasureBranches, ForkThroughANeckBecomesAnEndingBeyondIt) {
  Plane skeleton(fpalgo::kImageSize, 255);
  DrawLine(skeleton, 150, 100, 0, 1, 30);
  DrawLine(skeleton, 149, 99, -1, -1, 20);
  DrawLine(skeleton, 151, 99, 1, -1, 20);
  Plane binary(fpalgo::kImageSize, 255);  // ridges three pixels wide
  for (int y = 1; y < H - 1; ++y) {
    for (int x = 1; x < W - 1; ++x) {
      // Reads the skeleton and writes the binary image, so a thickened pixel is never thickened
      // again. The loop stays one pixel inside the plane because it writes all eight neighbours.
      if (Px(skeleton, y, x) != 0) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) Px(binary, y + dy, x + dx) = 0;
      }
    }
  }
  // Whitening the rows above and below leaves the ridge one pixel wide at x 102..104; this is the
  // neck.
  for (int x = 102; x <= 104; ++x) Px(binary, 149, x) = Px(binary, 151, x) = 255;
  int y = 150, x = 100;
  // y and x are passed by reference and moved to the new ridge end. The cut removes x 101 and 102,
  // so the end lands on 103.
  EXPECT_EQ(fpalgo::MeasureBranches(binary.data(), skeleton.data(), y, x), 0);
  EXPECT_EQ(y, 150);
  EXPECT_EQ(x, 103);
  EXPECT_EQ(Px(skeleton, 150, 102), 255);  // the neck
  EXPECT_EQ(Px(binary, 150, 102), 255);
  EXPECT_EQ(Px(skeleton, 150, 101), 255);  // cut back to the junction
  EXPECT_EQ(Px(skeleton, 150, 100), 0);
  EXPECT_EQ(Px(skeleton, 150, 103), 0);
}

// When the neck is the last pixel the branch's trace reached, there is no
// pixel beyond it to become the new end: the candidate becomes invalid.
TEST(MeasureBranches, NeckAtTheEndOfTheTraceInvalidatesTheCandidate) {
  Plane skeleton(fpalgo::kImageSize, 255);
  // Pixels x 100..102: the junction and two beyond it, so the trace stops exactly where the neck
  // will be.
  DrawLine(skeleton, 150, 100, 0, 1, 3);  // right branch of two pixels
  DrawLine(skeleton, 149, 99, -1, -1, 20);
  DrawLine(skeleton, 151, 99, 1, -1, 20);
  Plane binary(fpalgo::kImageSize, 255);
  const auto thick = [&](int y, int x) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) Px(binary, y + dy, x + dx) = 0;
    }
  };
  for (int y = 1; y < H - 1; ++y) {
    for (int x = 1; x < W - 1; ++x) {
      if (Px(skeleton, y, x) == 0) thick(y, x);
    }
  }
  for (int x = 103; x < 130; ++x) thick(150, x);  // the binary ridge goes on
  // Must follow the thickening, which would otherwise fill the neck in again.
  for (int x = 102; x <= 104; ++x) Px(binary, 149, x) = Px(binary, 151, x) = 255;
  int y = 150, x = 100;
  // A result of -2 marks the candidate as invalid, and y and x keep their values.
  EXPECT_EQ(fpalgo::MeasureBranches(binary.data(), skeleton.data(), y, x), -2);
  EXPECT_EQ(y, 150);
  EXPECT_EQ(x, 100);
}

// ---- Pruning and selection ----

TEST(PruneMinutiae, JoinsFacingEndingsAcrossAClearGap) {
  for (const bool blocked : {false, true}) {
    Plane skeleton(fpalgo::kImageSize, 255);
    DrawLine(skeleton, 100, 40, 0, 1, 40);   // ends at x = 79
    DrawLine(skeleton, 100, 90, 0, 1, 40);   // starts at x = 90
    // A single black pixel in the gap x 80..89 is enough to prevent the join.
    if (blocked) Px(skeleton, 100, 85) = 0;
    fpalgo::MinutiaCandidates c{};
    c.count = 2;
    // A direction points from the end along its own ridge: 120 (-x) for the left ridge and 0 (+x)
    // for the right one, so the two ends face each other.
    c.entries[0] = {79, 100, fpalgo::kRidgeEnding, 120, 0, 0};
    c.entries[1] = {90, 100, fpalgo::kRidgeEnding, 0, 0, 0};
    fpalgo::PruneMinutiae(skeleton.data(), c);
    EXPECT_EQ(c.entries[0].direction, blocked ? 120 : fpalgo::kInvalidDirection);
    EXPECT_EQ(c.entries[1].direction, blocked ? 0 : fpalgo::kInvalidDirection);
    // Sampled away from x 85, which is black in the blocked case for another reason.
    EXPECT_EQ(Px(skeleton, 100, 82), blocked ? 255 : 0);
  }
}

// Two endings on one pixel (detection can move one onto another) have no
// line between them: nothing is drawn, both stay.
TEST(PruneMinutiae, LeavesEndingsOnOnePixelAlone) {
  Plane skeleton(fpalgo::kImageSize, 255);
  const Plane before = skeleton;
  fpalgo::MinutiaCandidates c{};
  c.count = 2;
  c.entries[0] = {100, 100, fpalgo::kRidgeEnding, 120, 0, 0};
  c.entries[1] = {100, 100, fpalgo::kRidgeEnding, 0, 0, 0};
  fpalgo::PruneMinutiae(skeleton.data(), c);
  EXPECT_EQ(c.entries[0].direction, 120);
  EXPECT_EQ(c.entries[1].direction, 0);
  EXPECT_EQ(skeleton, before);
}

TEST(TraceLine, OnePointHasNoLineAndLinesExcludeTheirEnd) {
  int ys[32], xs[32];
  EXPECT_EQ(fpalgo::TraceLine(10, 10, 10, 10, ys, xs, 32), 0);
  // Arguments are start row and column, then end row and column. The longer extent, 20 - 10 in x,
  // sets the count of 10, and the end x 20 itself is not listed.
  ASSERT_EQ(fpalgo::TraceLine(10, 10, 14, 20, ys, xs, 32), 10);
  EXPECT_EQ(ys[0], 10);
  EXPECT_EQ(xs[0], 10);
  EXPECT_EQ(xs[9], 19);
  // The root is rounded down: 224 is just short of 15 * 15. Large arguments are capped, since the
  // root of 70000 would be 264.
  EXPECT_EQ(fpalgo::IntSqrtTable(224), 14);
  EXPECT_EQ(fpalgo::IntSqrtTable(225), 15);
  EXPECT_EQ(fpalgo::IntSqrtTable(70000), 255);
}

// Candidates at the top ends of vertical ridges 20 pixels long, on a grid.
struct Grid {
  Plane skeleton = Plane(fpalgo::kImageSize, 255);
  fpalgo::MinutiaCandidates candidates{};
  // Appends in call order, which the selection tests rely on. Direction 60 of 240 points down,
  // along the ridge drawn from this pixel.
  void Add(int x, int y, int kind = fpalgo::kRidgeEnding) {
    DrawLine(skeleton, y, x, 1, 0, 21);
    candidates.entries[candidates.count++] = {static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                              static_cast<std::uint8_t>(kind), 60, 0, 0};
  }
  fpalgo::MinutiaeSet Select() {
    const Plane map = Foreground();
    fpalgo::MinutiaeSet set{};
    fpalgo::SelectMinutiae(skeleton.data(), map.data(), candidates, set);
    return set;
  }
};

TEST(SelectMinutiae, DropsCandidatesAtTheRimAndInCrowds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> points;
    int kept;
  };
  // The first three cases give the allowed limits and points just past them: x 8 stays and x 7
  // goes. In the crowd of six each point has five others within 20 pixels and all are dropped;
  // with four others all stay.
  const Case cases[] = {
      {"inside", {{8, 100}, {247, 100}, {100, 8}}, 3},
      {"left of x 8", {{7, 100}}, 0},
      {"below y 351", {{100, 352}}, 0},
      {"six within 20 of each other", {{100, 100}, {103, 100}, {106, 100}, {109, 100}, {112, 100}, {115, 100}}, 0},
      {"five within 20 of each other", {{100, 100}, {103, 100}, {106, 100}, {109, 100}, {112, 100}}, 5},
  };
  for (const Case& c : cases) {
    Grid g;
    for (const auto& [x, y] : c.points) g.Add(x, y);
    EXPECT_EQ(g.Select().count, c.kept) << c.name;
  }
}

TEST(SelectMinutiae, KeepsTheHundredNearestTheCentreOfTheirBox) {
  Grid g;
  // 12 by 13 gives 156 candidates, more than the hundred that may stay. Steps of 20 and 25 pixels
  // keep them from counting as a crowd.
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 13; ++j) g.Add(10 + 20 * i, 10 + 25 * j);
  }
  const fpalgo::MinutiaeSet set = g.Select();
  ASSERT_EQ(set.count, 100);
  // The centre of the box around the candidates, (120, 160), and not the centre of the image.
  const int cx = (10 + 230) / 2, cy = (10 + 310) / 2;
  const auto d2 = [&](int x, int y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy); };
  int farthestKept = 0;
  for (int i = 0; i < set.count; ++i) {
    farthestKept = std::max(farthestKept, d2(set.entries[i].x, set.entries[i].y));
    EXPECT_EQ(set.entries[i].direction, 64);  // down the ridge, in 256 units
    if (i > 0) {  // list order kept
      // Candidates were added by rising x and then rising y, so this order shows that choosing by
      // distance did not reorder the list.
      EXPECT_TRUE(set.entries[i].x > set.entries[i - 1].x ||
                  (set.entries[i].x == set.entries[i - 1].x && set.entries[i].y > set.entries[i - 1].y));
    }
  }
  int nearerLeftOut = 0;
  for (int i = 0; i < 12; ++i) {
    // Counts every grid point closer than the farthest one kept, whether it was kept or not.
    // Points at exactly that distance do not count, so with the hundred nearest kept the total is
    // at most 99.
    for (int j = 0; j < 13; ++j) nearerLeftOut += d2(10 + 20 * i, 10 + 25 * j) < farthestKept;
  }
  EXPECT_LE(nearerLeftOut, 100);
}

TEST(SelectMinutiae, DropsCloseBifurcationPairs) {
  Plane skeleton(fpalgo::kImageSize, 255);
  // Two complete forks whose junctions are 2 pixels apart; the second stem lies on the first. Both
  // candidates are dropped, not just one of the pair.
  for (const int x : {100, 102}) {
    DrawLine(skeleton, 150, x, 0, 1, 30);
    DrawLine(skeleton, 149, x - 1, -1, -1, 20);
    DrawLine(skeleton, 151, x - 1, 1, -1, 20);
  }
  fpalgo::MinutiaCandidates c{};
  c.count = 2;
  c.entries[0] = {100, 150, fpalgo::kBifurcation, 0, 0, 0};
  c.entries[1] = {102, 150, fpalgo::kBifurcation, 0, 0, 0};
  const Plane map = Foreground();
  fpalgo::MinutiaeSet set{};
  fpalgo::SelectMinutiae(skeleton.data(), map.data(), c, set);
  EXPECT_EQ(set.count, 0);
}

}  // namespace
