/*
 * Tests the synthetic print generator: its stored fixtures against a fresh drawing, the
 * repeatability of a seed, the half turn, and the planted minutiae against the drawn ridges. For
 * the fixtures, the stored image is compared with the drawing, and the stored and the drawn truth
 * are each held against values written in the test. The other tests stay in memory, passing
 * MakeFinger and MakeImpression results through Render.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support.h"
#include "synth.h"

namespace {

// Gives an empty list when the file cannot be opened, so callers must check the size before they
// use an entry.
std::vector<fpsynth::TruthMinutia> ReadTruth(const std::string& path) {
  std::ifstream in(path);
  std::vector<fpsynth::TruthMinutia> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    fpsynth::TruthMinutia t{};
    // A line that does not yield all four numbers is dropped without an error; a damaged fixture
    // shows only as a wrong size.
    if (std::sscanf(line.c_str(), "%lf %lf %d %d", &t.x, &t.y, &t.direction, &t.kind) == 4) {
      out.push_back(t);
    }
  }
  return out;
}

// The committed geometry fixtures hold the minutia they claim, and are what
// the generator draws (within a grey level, whatever the maths library).
TEST(GeometryFixtures, CommittedFilesMatchTheGenerator) {
  struct Case {
    const char* name;
    fpsynth::Rendered (*make)();
    fpsynth::TruthMinutia expected;
  };
  const Case cases[] = {
      {"ridge_ending", &fpsynth::RidgeEndingFixture, {128, 170, 64, fpsynth::kRidgeEnding}},
      {"bifurcation", &fpsynth::BifurcationFixture, {128, 180, 128, fpsynth::kBifurcation}},
  };
  for (const Case& c : cases) {
    const std::string base = std::string(FPALGO_FIXTURES) + "/" + c.name;
    fpsynth::Image committed;
    ASSERT_TRUE(fpsynth::ReadPgm(base + ".pgm", committed)) << base;
    const fpsynth::Rendered drawn = c.make();
    int worst = 0;
    for (std::size_t i = 0; i < committed.size(); ++i) {
      // Keeps the largest difference of a single pixel, so that a mismatch is reported once per
      // fixture and not once per pixel.
      worst = std::max(worst, std::abs(committed[i] - drawn.image[i]));
    }
    EXPECT_LE(worst, 1) << c.name;
    for (const auto& truth : {ReadTruth(base + ".truth"), drawn.truth}) {
      // Must stop the test on failure, because the next checks read truth[0].
      ASSERT_EQ(truth.size(), 1u) << c.name;
      EXPECT_EQ(truth[0].x, c.expected.x);
      EXPECT_EQ(truth[0].y, c.expected.y);
      EXPECT_EQ(truth[0].direction, c.expected.direction);
      EXPECT_EQ(truth[0].kind, c.expected.kind);
    }
  }
}

TEST(Generator, SameSeedSameImpression) {
  const fpsynth::Rendered a = fpsynth::Render(fpsynth::MakeFinger(4), fpsynth::MakeImpression(4, 2));
  const fpsynth::Rendered b = fpsynth::Render(fpsynth::MakeFinger(4), fpsynth::MakeImpression(4, 2));
  EXPECT_EQ(a.image, b.image);
  ASSERT_EQ(a.truth.size(), b.truth.size());
  // Without this floor, two empty lists would pass as equal.
  EXPECT_GE(a.truth.size(), 10u);
}

// The turned impression is the reversed image; its truth turns with it.
TEST(Generator, TurnedImpressionIsTheReversedImage) {
  const fpsynth::Rendered r = fpsynth::Render(fpsynth::MakeFinger(5), fpsynth::MakeImpression(5, 1));
  const fpsynth::Rendered turned = fpsynth::Turn180(r);
  ASSERT_EQ(turned.truth.size(), r.truth.size());
  for (std::size_t i = 0; i < r.image.size(); ++i) {
    // In row order, reversing the buffer moves pixel (x, y) to (255 - x, 359 - y), the rule the
    // truth is held to below.
    ASSERT_EQ(turned.image[i], r.image[r.image.size() - 1 - i]);
  }
  for (std::size_t i = 0; i < r.truth.size(); ++i) {
    EXPECT_DOUBLE_EQ(turned.truth[i].x, 255 - r.truth[i].x);
    EXPECT_DOUBLE_EQ(turned.truth[i].y, 359 - r.truth[i].y);
    // Half a turn is 128 units, wrapped at 256: direction 200 becomes 72.
    EXPECT_EQ(turned.truth[i].direction, (r.truth[i].direction + 128) % 256);
  }
}

// A planted minutia sits where the ridges end or fork: at its point the
// picture is mid-grey (between ridge and valley), and along its direction
// the ridge (ending) or the valley (bifurcation) continues.
TEST(Generator, TruthLiesOnTheRidgePattern) {
  const fpsynth::Finger finger = fpsynth::MakeFinger(6);
  fpsynth::Impression clean = fpsynth::MakeImpression(6, 0);
  // The check below reads single pixels, and noise could push one across the threshold.
  clean.noise = 0;
  const fpsynth::Rendered r = fpsynth::Render(finger, clean);
  int agree = 0;
  for (const auto& t : r.truth) {
    const double angle = t.direction * M_PI / 128;
    const int x = static_cast<int>(std::lround(t.x + 4 * std::cos(angle)));
    const int y = static_cast<int>(std::lround(t.y + 4 * std::sin(angle)));
    const int ahead = r.image[static_cast<std::size_t>(y * fpsynth::kWidth + x)];
    // Dark means below the midpoint between the background and the background less the full
    // contrast.
    const bool dark = ahead < clean.background - clean.contrast / 2;
    if (dark == (t.kind == fpsynth::kRidgeEnding)) ++agree;
  }
  // Nine in ten must agree, in whole numbers: of 25 minutiae 23 pass (230 >= 225) and 22 do not
  // (220).
  EXPECT_GE(agree * 10, static_cast<int>(r.truth.size()) * 9);
}

}  // namespace
