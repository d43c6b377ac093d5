// The finished matcher on whole templates: synthetic prints from their
// planted minutiae, real prints from their reference minutiae, and crafted
// templates as web pages may send them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/template.h"
#include "iso_template.h"
#include "support.h"

namespace {

using fpalgo_test::Template;

// Scope guard around the algorithm's set-up: the destructor calls AlgFree even when a failed
// ASSERT or GTEST_SKIP returns from the test early, so no exit path needs its own clean-up.
struct Initialised {
  Initialised() { fpalgo::AlgInit(); }
  ~Initialised() { fpalgo::AlgFree(); }
};

Template TruthTemplate(const fpsynth::Rendered& r) {
  return fpalgo_test::TemplateFromMinutiae(fpalgo_test::FromTruth(r.truth), 99, 60);
}

// Uses EXPECT, since the ASSERT macros return without a value and do not compile in a function
// returning float. Starting from 0, a call that fails without writing a similarity counts as no
// match.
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
  // Six fingers with three further impressions each give 18 pairs, so 17 must match: 17 * 10 = 170
  // reaches 162, 16 * 10 = 160 does not.
  EXPECT_GE(matched * 10, pairs * 9) << matched << " of " << pairs << " genuine pairs matched";
}

TEST(SyntheticPrints, TurnedImpressionMatches) {
  Initialised mark;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const fpsynth::Rendered r =
        fpsynth::Render(fpsynth::MakeFinger(seed), fpsynth::MakeImpression(seed, 1));
    // Both templates come from one impression, so the half turn is the only difference. The bound
    // 0.81 asks for a doubled score, well above what level 3 needs.
    EXPECT_GE(Match(TruthTemplate(r), TruthTemplate(fpsynth::Turn180(r))), 0.81f) << seed;
  }
}

TEST(RealPrints, GenuinePairsMatchAtLevel3) {
  if (fpalgo_test::SharedDataDir().empty()) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
  const auto prints = fpalgo_test::LoadRealPrints("fvc2002-db1b");
  // A missing data directory skips the test, but a directory with an incomplete set fails it, so a
  // damaged copy cannot pass with fewer pairs.
  ASSERT_EQ(prints.size(), 80u) << "shared data missing";
  Initialised mark;
  int pairs = 0, matched = 0;
  for (const auto& a : prints) {
    for (const auto& b : prints) {
      // The strict order of impressions takes each pair once and leaves out a print against
      // itself: 28 pairs a finger from eight impressions.
      if (a.finger != b.finger || a.impression >= b.impression) continue;
      ++pairs;
      const Template ta = fpalgo_test::TemplateFromMinutiae(a.reference, 99, 70);
      const Template tb = fpalgo_test::TemplateFromMinutiae(b.reference, 99, 70);
      if (fpalgo::MatchesAtLevel(Match(ta, tb), 3)) ++matched;
    }
  }
  EXPECT_GE(matched * 10, pairs * 8) << matched << " of " << pairs << " genuine pairs matched";
}

struct Database {
  std::string name;
  std::vector<Template> templates;  // finger f impression i at 8 (f - 101) + i - 1
};

// Loads all 80 templates or none. One file that gives no template empties the result, because a
// gap would shift every later index; finger 103 impression 2 must stay at 8 * 2 + 2 - 1 = 17.
Database LoadIso(const std::string& name) {
  Database db{name, {}};
  const std::string root = fpalgo_test::SharedDataDir();
  if (root.empty()) return db;
  for (int finger = 101; finger <= 110; ++finger) {
    for (int impression = 1; impression <= 8; ++impression) {
      const auto t = fpalgo_test::IsoTemplateFromFile(
          root + "/" + name + "/" + std::to_string(finger) + "_" + std::to_string(impression) + ".iso");
      if (!t) return Database{name, {}};
      db.templates.push_back(*t);
    }
  }
  return db;
}

// FVC protocol on both shared databases: all genuine pairs and the first
// impressions of different fingers.
TEST(RealPrints, FvcProtocolOnReferenceMinutiae) {
  Initialised mark;
  for (const std::string name : {"fvc2002-db1b", "fvc2002-db2b"}) {
    const Database db = LoadIso(name);
    if (db.templates.empty()) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
    int genuine = 0, genuineMatched = 0, impostor = 0, impostorMatched = 0;
    for (int f = 0; f < 10; ++f) {
      for (int i = 0; i < 8; ++i) {
        for (int j = i + 1; j < 8; ++j) {
          ++genuine;
          genuineMatched += fpalgo::MatchesAtLevel(Match(db.templates[8 * f + i], db.templates[8 * f + j]), 3);
        }
        // The test on i runs this loop once per finger, with first impressions only: 9 + 8 + ... +
        // 1 = 45 pairs. Without it each of them would be counted eight times.
        for (int g = f + 1; g < 10 && i == 0; ++g) {
          ++impostor;
          impostorMatched += fpalgo::MatchesAtLevel(Match(db.templates[8 * f], db.templates[8 * g]), 3);
        }
      }
    }
    EXPECT_EQ(genuine, 280);
    EXPECT_EQ(impostor, 45);
    // 85 percent of 280 is 238 genuine matches, while a single impostor match at the same level
    // fails the test.
    EXPECT_GE(genuineMatched * 100, genuine * 85) << name << ": " << genuineMatched << " of " << genuine;
    EXPECT_EQ(impostorMatched, 0) << name;
  }
}

TEST(RealPrints, TurnedTemplateMatchesThroughTheSecondAttempt) {
  Initialised mark;
  const Database db = LoadIso("fvc2002-db1b");
  if (db.templates.empty()) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
  // A step of 9 moves on one finger and one impression at once: index 0 is finger 101 impression
  // 1, index 9 is finger 102 impression 2. Nine templates are tried.
  for (std::size_t k = 0; k < db.templates.size(); k += 9) {
    Template turned = db.templates[k];
    // Restoring comes before turning, the order in which the matcher prepares its own turned copy.
    fpalgo::RestoreOwnTemplate(turned.data());
    fpalgo::RotateTemplate180(turned.data());
    EXPECT_GE(Match(db.templates[k], turned), 0.81f) << k;
    EXPECT_GE(Match(db.templates[k], db.templates[k]), 0.81f) << k;
  }
}

// Counts, coordinates and directions at and past their limits: every call
// answers 1 with a similarity in [0, 1] and leaves the buffers unchanged.
// Run under the sanitizers this also shows no read outside the arrays and
// no overflow.
TEST(AlgMatch, TemplatesAtTheLimitsAreSafe) {
  Initialised mark;
  const std::vector<Template> crafted = fpalgo_test::CraftedTemplates();
  std::vector<Template> all = crafted;
  // An ordinary template joins the crafted ones, so each of them also meets a plain partner, as
  // first and as second argument.
  const auto base = fpalgo_test::TemplateFromMinutiae(
      {{30, 40, 10, 1}, {200, 300, 100, 2}, {128, 180, 200, 1}, {60, 250, 50, 1}, {220, 60, 0, 2}}, 99, 60);
  all.push_back(base);
  for (const Template& a : all) {
    for (const Template& b : all) {
      const Template a0 = a, b0 = b;
      // Starts outside the accepted range, so a call that answers 1 without writing a similarity
      // fails the lower bound.
      float similarity = -1.0f;
      ASSERT_EQ(fpalgo::AlgMatch(a.data(), b.data(), &similarity), 1);
      EXPECT_GE(similarity, 0.0f);
      EXPECT_LE(similarity, 1.0f);
      EXPECT_EQ(a, a0);
      EXPECT_EQ(b, b0);
    }
  }
}

}  // namespace

namespace {

// A hand-made record: frame 300 x 400, two minutiae.
TEST(IsoTemplates, RecordToTemplate) {
  // The length field says 40 bytes: 24 of header, 4 of view and two minutiae of 6. The frame size
  // is big-endian, 0x012C = 300 and 0x0190 = 400.
  std::vector<std::uint8_t> r = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 40, 0, 0,
                                 0x01, 0x2C, 0x01, 0x90, 0, 197, 0, 197, 1, 0,  // header
                                 0, 0, 0, 2};                                    // view: 2 minutiae
  // The top two bits of the first byte hold the kind and the other six the high part of x: 0x81,
  // 43 is kind 2 at 256 + 43 = 299. Angles count in 256ths of a turn, so 64 is 90 degrees.
  const std::uint8_t m[2][6] = {{0x40, 150, 0, 200, 64, 50},   // ending at (150, 200), 90 degrees
                                {0x81, 43, 0, 0, 0, 50}};      // bifurcation at (299, 0), 0 degrees
  for (const auto& one : m) r.insert(r.end(), one, one + 6);
  const auto record = fpalgo_test::ParseIsoRecord(r);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->frameWidth, 300);
  EXPECT_EQ(record->frameHeight, 400);
  ASSERT_EQ(record->minutiae.size(), 2u);
  EXPECT_EQ(record->minutiae[0].direction, 192);  // counter-clockwise 64 points towards -y
  EXPECT_EQ(record->minutiae[1].kind, 2);

  // One scale, 256 / 300, for both axes, centred: (150, 200) -> (128, 180),
  // (299, 0) -> (255, 9).
  const auto fitted = fpalgo_test::FitIsoMinutiae(*record, fpalgo_test::IsoFit::kScale);
  ASSERT_EQ(fitted.size(), 2u);
  // The frame's centre (150, 200) goes to (128, 180). For the second point x is 128 + 149 * 256 /
  // 300 = 255.1 and y is 180 - 200 * 256 / 300 = 9.3, both rounded.
  EXPECT_EQ(fitted[0].x, 128);
  EXPECT_EQ(fitted[0].y, 180);
  EXPECT_EQ(fitted[1].x, 255);
  EXPECT_EQ(fitted[1].y, 9);
  // The template keeps the record's degrees.
  const Template t = fpalgo_test::IsoTemplate(*record, fpalgo_test::IsoFit::kScale, 60);
  EXPECT_TRUE(fpalgo::TemplateCheckByteValid(t.data()));
  Template restored = t;
  fpalgo::RestoreOwnTemplate(restored.data());
  ASSERT_EQ(restored[19], 2);
  bool found = false;
  for (int i = 0; i < 2; ++i) {
    // Records are four bytes each from offset 31. Both are searched, so the test does not depend
    // on the order in which the template stores them.
    const auto rec = fpalgo::ReadMinutiaRecord(restored.data() + 31 + 4 * i);
    found = found || (rec.x == 128 && rec.y == 180 && rec.direction == 90);
  }
  EXPECT_TRUE(found);

  // Leaves 37 of the 40 bytes the header announces, so the second minutia ends halfway.
  r.resize(r.size() - 3);  // a cut record is refused
  EXPECT_FALSE(fpalgo_test::ParseIsoRecord(r));
}

}  // namespace
