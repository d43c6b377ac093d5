// What the finished extraction and matcher must do. These tests run as
// expected-to-fail tests (see CMakeLists.txt) while the stages are missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/template.h"
#include "support.h"

namespace {

using fpalgo_test::Template;

struct Initialised {
  Initialised() { fpalgo::AlgInit(); }
  ~Initialised() { fpalgo::AlgFree(); }
};

int DegreesApart(int a, int b) {
  const int d = std::abs(a - b) % 360;
  return std::min(d, 360 - d);
}

// The template's minutiae as the extraction found them (transform undone).
std::vector<fpalgo::TemplateMinutia> Extract(const fpsynth::Image& image) {
  Template t;
  EXPECT_EQ(fpalgo::AlgExtract(0, 99, image.data(), t.data()), 1);
  fpalgo::RestoreOwnTemplate(t.data());
  std::vector<fpalgo::TemplateMinutia> out;
  for (int i = 0; i < t[19]; ++i) out.push_back(fpalgo::ReadMinutiaRecord(t.data() + 31 + 4 * i));
  return out;
}

bool Found(const std::vector<fpalgo::TemplateMinutia>& found, double x, double y, int degrees,
           double reach, int tolerance) {
  for (const auto& m : found) {
    if (std::hypot(m.x - x, m.y - y) <= reach && DegreesApart(m.direction, degrees) <= tolerance) {
      return true;
    }
  }
  return false;
}

void ExpectFixtureRecord(const char* name, int x, int y, int degrees) {
  Initialised mark;
  fpsynth::Image image;
  ASSERT_TRUE(fpsynth::ReadPgm(std::string(FPALGO_FIXTURES) + "/" + name + ".pgm", image));
  const auto found = Extract(image);
  EXPECT_TRUE(Found(found, x, y, degrees, 3.0, 10))
      << name << ": no record near (" << x << ", " << y << ") at " << degrees << " degrees among "
      << found.size();
}

// A ridge running down from (128, 170): direction 64 units, 270 degrees.
TEST(GeometryFixtures, RidgeEndingGivesItsRecord) { ExpectFixtureRecord("ridge_ending", 128, 170, 270); }

// A fork at (128, 180) opening to the left: 128 units, 180 degrees.
TEST(GeometryFixtures, BifurcationGivesItsRecord) { ExpectFixtureRecord("bifurcation", 128, 180, 180); }

TEST(SyntheticPrints, ExtractionFindsPlantedMinutiae) {
  Initialised mark;
  int planted = 0, recalled = 0, extracted = 0, genuine = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const fpsynth::Rendered r =
        fpsynth::Render(fpsynth::MakeFinger(seed), fpsynth::MakeImpression(seed, 0));
    const auto found = Extract(r.image);
    for (const auto& t : r.truth) {
      ++planted;
      const int degrees = fpalgo::DirectionToDegrees(static_cast<std::uint8_t>(t.direction));
      if (Found(found, t.x, t.y, degrees, 8.0, 23)) ++recalled;
    }
    for (const auto& m : found) {
      ++extracted;
      for (const auto& t : r.truth) {
        if (std::hypot(m.x - t.x, m.y - t.y) <= 8.0) {
          ++genuine;
          break;
        }
      }
    }
  }
  EXPECT_GE(recalled * 10, planted * 7) << recalled << " of " << planted << " planted found";
  EXPECT_GE(genuine * 2, extracted) << genuine << " of " << extracted << " near a planted one";
  EXPECT_GT(extracted, 0);
}

}  // namespace
