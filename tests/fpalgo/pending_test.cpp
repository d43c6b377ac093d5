// What the finished matcher must do. These tests run as expected-to-fail
// tests (see CMakeLists.txt) while its stages are missing: each ends in one
// target assertion, and ctest counts the test as an expected failure only
// when that assertion fails after every set-up step held.
#include <gtest/gtest.h>

#include <string>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/template.h"
#include "support.h"

// The assertion a pending test waits for. A failure before it is a set-up
// failure and fails the ctest entry, whatever the target does.
#define EXPECT_TARGET(condition)                                        \
  if (::testing::Test::HasFailure()) {                                  \
    ADD_FAILURE() << "SET-UP-FAILED before the target assertion";       \
  } else                                                                \
    EXPECT_TRUE(condition) << "TARGET-ASSERTION-FAILED "

namespace {

using fpalgo_test::Template;

struct Initialised {
  Initialised() { fpalgo::AlgInit(); }
  ~Initialised() { fpalgo::AlgFree(); }
};

Template TruthTemplate(const fpsynth::Rendered& r) {
  return fpalgo_test::TemplateFromMinutiae(fpalgo_test::FromTruth(r.truth), 99, 60);
}

float Match(const Template& a, const Template& b) {
  float similarity = 0.0f;
  EXPECT_EQ(fpalgo::AlgMatch(a.data(), b.data(), &similarity), 1);
  return similarity;
}

TEST(SyntheticPrints, SameFingerMatchesAtLevel3) {
  Initialised mark;
  int pairs = 0, matched = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const fpsynth::Finger finger = fpsynth::MakeFinger(seed);
    const Template first = TruthTemplate(fpsynth::Render(finger, fpsynth::MakeImpression(seed, 0)));
    for (int k = 1; k < 4; ++k) {
      const Template other = TruthTemplate(fpsynth::Render(finger, fpsynth::MakeImpression(seed, k)));
      ++pairs;
      if (fpalgo::MatchesAtLevel(Match(first, other), 3)) ++matched;
    }
  }
  EXPECT_TARGET(matched * 10 >= pairs * 9) << matched << " of " << pairs << " genuine pairs matched";
}

TEST(SyntheticPrints, TurnedImpressionMatches) {
  Initialised mark;
  int matched = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const fpsynth::Rendered r =
        fpsynth::Render(fpsynth::MakeFinger(seed), fpsynth::MakeImpression(seed, 1));
    matched += Match(TruthTemplate(r), TruthTemplate(fpsynth::Turn180(r))) >= 0.81f;
  }
  EXPECT_TARGET(matched == 4) << matched << " of 4 turned impressions matched";
}

TEST(RealPrints, GenuinePairsMatchAtLevel3) {
  if (fpalgo_test::SharedDataDir().empty()) GTEST_SKIP() << "no shared data";
  const auto prints = fpalgo_test::LoadRealPrints("fvc2002-db1b");
  ASSERT_EQ(prints.size(), 80u) << "SET-UP-FAILED: the prints of fvc2002-db1b do not all load";
  Initialised mark;
  int pairs = 0, matched = 0;
  for (const auto& a : prints) {
    for (const auto& b : prints) {
      if (a.finger != b.finger || a.impression >= b.impression) continue;
      ++pairs;
      const Template ta = fpalgo_test::TemplateFromMinutiae(a.reference, 99, 70);
      const Template tb = fpalgo_test::TemplateFromMinutiae(b.reference, 99, 70);
      if (fpalgo::MatchesAtLevel(Match(ta, tb), 3)) ++matched;
    }
  }
  EXPECT_TARGET(matched * 10 >= pairs * 8) << matched << " of " << pairs << " genuine pairs matched";
}

}  // namespace
