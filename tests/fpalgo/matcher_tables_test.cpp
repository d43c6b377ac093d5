// The matcher's numeric tables and shared routines, against values worked
// out independently (Python's math module, and the sums of the literal
// tables as they stand in the written tables).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/template.h"
#include "support.h"

namespace {

using fpalgo::Tables;

template <typename T>
std::int64_t Sum(const T& table) {
  std::int64_t s = 0;
  for (const auto& v : table) s += v;
  return s;
}

TEST(MatcherTables, RuleTablesMatchIndependentValues) {
  const fpalgo::MatcherTables& t = Tables();
  EXPECT_EQ(Sum(t.degreeToAngle), 45952);
  EXPECT_EQ(t.degreeToAngle[0], 128);
  EXPECT_EQ(t.degreeToAngle[90], 192);
  EXPECT_EQ(t.degreeToAngle[180], 0);
  EXPECT_EQ(t.degreeToAngle[359], 127);
  for (int d = 360; d < 512; ++d) EXPECT_EQ(t.degreeToAngle[d], 0) << d;

  EXPECT_EQ(Sum(t.sine), 0);
  std::int64_t absolute = 0;
  for (auto v : t.sine) absolute += v < 0 ? -v : v;
  EXPECT_EQ(absolute, 2670044);
  EXPECT_EQ(t.sine[64], 16384);
  EXPECT_EQ(t.sine[32], 11585);
  EXPECT_EQ(t.sine[1], 402);
  EXPECT_EQ(t.sine[200], -16069);

  std::int64_t atanSum = 0;
  for (const auto& row : t.atan) atanSum += Sum(row);
  EXPECT_EQ(atanSum, 131104);
  EXPECT_EQ(t.atan[0][0], 64);
  EXPECT_EQ(t.atan[1][63], 1);
  EXPECT_EQ(t.atan[63][1], 63);
  EXPECT_EQ(t.atan[10][20], 19);
  EXPECT_EQ(t.atan[63][63], 32);

  EXPECT_EQ(Sum(t.ceilSqrt), 29190);
  EXPECT_EQ(t.ceilSqrt[1225], 35);
  EXPECT_EQ(t.ceilSqrt[1224], 35);
  EXPECT_EQ(t.ceilSqrt[101], 11);

  std::int64_t vx = 0, vy = 0, vabs = 0;
  for (const auto& v : t.directionVector) {
    vx += v[0];
    vy += v[1];
    vabs += std::abs(v[0]) + std::abs(v[1]);
  }
  EXPECT_EQ(vx, 0);
  EXPECT_EQ(vy, 0);
  EXPECT_EQ(vabs, 18448);
  struct Vector {
    int k, x, y;
  };
  for (const Vector& v : {Vector{0, -50, 0}, Vector{16, -50, 21}, Vector{32, -50, 50},
                          Vector{64, 0, 50}, Vector{100, 50, 41}}) {
    EXPECT_EQ(t.directionVector[v.k][0], v.x) << v.k;
    EXPECT_EQ(t.directionVector[v.k][1], v.y) << v.k;
  }

  EXPECT_EQ(Sum(t.reciprocal), 137611312);
  EXPECT_EQ(t.reciprocal[1], 16777232u);
  EXPECT_EQ(t.reciprocal[3], 5592416u);
  EXPECT_EQ(t.reciprocal[255], 65808u);
  EXPECT_EQ(t.reciprocal[256], 65537u);
  EXPECT_EQ(t.reciprocal[2048], 8193u);
}

TEST(MatcherTables, PairLengthTolerance) {
  const fpalgo::MatcherTables& t = Tables();
  EXPECT_EQ(Sum(t.toleranceLower), 1821170);
  EXPECT_EQ(Sum(t.toleranceUpper), 1981078);
  struct Case {
    int n, lower, upper;
  };
  // Both sides of each change of rule (n = 6/7 for upper, 12/13 for lower).
  const Case cases[] = {{0, 2, 4},     {1, 2, 4},       {2, 2, 4},        {6, 26, 36},
                        {7, 36, 123},  {10, 75, 163},   {12, 108, 190},   {13, 122, 204},
                        {100, 1652, 1855}, {379, 12308, 13244}};
  for (const Case& c : cases) {
    EXPECT_EQ(t.toleranceLower[c.n], c.lower) << c.n;
    EXPECT_EQ(t.toleranceUpper[c.n], c.upper) << c.n;
  }
}

TEST(MatcherTables, LiteralWeightTables) {
  EXPECT_EQ(Sum(fpalgo::kLengthDifferenceWeight), 19112);
  EXPECT_EQ(Sum(fpalgo::kNeighbourDistanceWeight), 13966);
  EXPECT_EQ(Sum(fpalgo::kPairLengthPrior), 429306);
  EXPECT_EQ(Sum(fpalgo::kSupportAngleWeight), 48957);
  EXPECT_EQ(fpalgo::kPairLengthPrior[0], 160);
  EXPECT_EQ(fpalgo::kPairLengthPrior[379], 4096);
  // The rule beyond the table continues it: 469 - 400 = 69 = entry 399.
  EXPECT_EQ(fpalgo::kSupportAngleWeight[399], 69);
  EXPECT_EQ(fpalgo::kSupportAngleWeight[43], 177);
  EXPECT_EQ(fpalgo::kSupportAngleWeight[92], 145);
  EXPECT_EQ(fpalgo::kSupportAngleWeight[112], 145);
  for (int i = 1; i < 400; ++i) EXPECT_LE(fpalgo::kSupportAngleWeight[i], fpalgo::kSupportAngleWeight[i - 1]);
  for (int i = 1; i < 129; ++i) EXPECT_LE(fpalgo::kLengthDifferenceWeight[i], fpalgo::kLengthDifferenceWeight[i - 1]);
  EXPECT_EQ(Sum(fpalgo::kAngleAgreementWeight), 20 + 2 * (8 + 19) * 12 / 2);
  EXPECT_EQ(fpalgo::kAngleAgreementWeight[0], 8);
  EXPECT_EQ(fpalgo::kAngleAgreementWeight[12], 20);
  EXPECT_EQ(Sum(fpalgo::kTranslationVoteWeight), 400);
  EXPECT_EQ(Sum(fpalgo::kNearestAngleWeight), 2069);
}

TEST(MatcherRoutines, Atan2Byte) {
  struct Case {
    int dx, dy, angle;
  };
  const Case cases[] = {
      {-5, 0, 0},   {0, 7, 64},     {5, 0, 128},    {0, -7, 192},  {-3, 3, 32},
      {3, 3, 96},   {3, -3, 160},   {-3, -3, 224},  {0, 0, 64},    {-30, 40, 38},
      // Long vectors are halved together until both are below 64.
      {-300, 400, 38}, {1000, 0, 128}, {-1, -200, 193}};
  for (const Case& c : cases) EXPECT_EQ(fpalgo::Atan2Byte(c.dx, c.dy), c.angle) << c.dx << "," << c.dy;
}

TEST(MatcherRoutines, IntSqrt) {
  const std::uint32_t values[] = {0, 1, 2, 3, 4, 143641, 143640, 0xFFFFFFFFu, 1u << 30};
  const std::uint32_t roots[] = {0, 1, 1, 1, 2, 379, 378, 65535, 32768};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fpalgo::IntSqrt(values[i]), roots[i]) << values[i];
}

TEST(MatcherRoutines, PartitionAndSort) {
  std::vector<std::uint32_t> keys = {9, 0xFFFFFFFEu, 3, 7, 12, 1, 7};
  const auto k = fpalgo::PartitionKeys(keys.data(), keys.size(), 7);
  ASSERT_EQ(k, 4u);
  fpalgo::SortItems(keys.data(), k);
  EXPECT_EQ(std::vector<std::uint32_t>(keys.begin(), keys.begin() + 4), (std::vector<std::uint32_t>{1, 3, 7, 7}));
}

// Both forms of the partition against a literal stable one: lists shorter
// than a step, not whole steps, the longest the matcher makes and one more;
// keys either side of the top bit; bounds at both ends and between.
TEST(MatcherRoutines, PartitionKeepsBothPartsInOrder) {
  std::mt19937 rng(9);
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 23u, 1000u, 6216u, 6217u}) {
    for (const std::uint32_t bound : {0u, 7u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      std::vector<std::uint32_t> keys(n);
      for (auto& k : keys) k = rng() % 2 == 0 ? rng() % 16 : rng();
      std::vector<std::uint32_t> expect;
      for (std::uint32_t k : keys) {
        if (k <= bound) expect.push_back(k);
      }
      const std::size_t below = expect.size();
      for (std::uint32_t k : keys) {
        if (k > bound) expect.push_back(k);
      }
      for (auto part : {fpalgo::PartitionKeys, fpalgo::PartitionKeysNarrow}) {
        std::vector<std::uint32_t> parted = keys;
        ASSERT_EQ(part(parted.data(), parted.size(), bound), below) << n << " " << bound;
        EXPECT_EQ(parted, expect) << n << " " << bound;
      }
    }
  }
}

TEST(MatcherRoutines, SortOfLongKeyLists) {
  std::mt19937 rng(3);
  for (const std::size_t n : {63u, 64u, 1000u, 6216u}) {
    std::vector<std::uint32_t> keys(n);
    for (auto& k : keys) k = rng() % 3 == 0 ? 0xFFFFFFFFu - rng() % 4 : rng();
    std::vector<std::uint32_t> expect = keys;
    std::sort(expect.begin(), expect.end());
    fpalgo::SortItems(keys.data(), keys.size());
    EXPECT_EQ(keys, expect) << n;
  }
}

// Lists shorter than 64 are sorted whole, by rank where the processor
// allows, whatever their keys: equal keys, keys either side of the top
// bit, lengths off the eight-key steps.
TEST(MatcherRoutines, ShortKeyListsSortWhole) {
  std::mt19937 rng(13);
  for (const std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 31u, 63u}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::uint32_t> keys(n);
      for (auto& k : keys) k = round == 0 ? rng() % 4 : (rng() % 3 == 0 ? 0xFFFFFFFFu - rng() % 3 : rng());
      std::vector<std::uint32_t> expect = keys;
      std::sort(expect.begin(), expect.end());
      fpalgo::SortPairKeys(keys.data(), keys.size());
      EXPECT_EQ(keys, expect) << n << " " << round;
    }
  }
}

// Pair keys as ListMinutiaPairs makes them, split by a stable partition
// and sorted in parts the way the query list is: the pair-key sort equals a
// full sort, and the partition keeps both parts in the order made.
TEST(MatcherRoutines, PairKeySortEqualsFullSort) {
  struct Case {
    int count;          // minutiae
    int spread;         // coordinates 0 .. spread - 1: small spreads give many equal lengths
    std::uint32_t cut;  // partition at this length
  };
  // The last: all minutiae at one point, every length 0.
  const Case cases[] = {{12, 40, 100},     {40, 30, 200},     {112, 250, 5000},
                        {112, 20, 50},     {112, 379, 72900}, {12, 1, 0}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    std::vector<fpalgo::MatcherMinutia> m(static_cast<std::size_t>(c.count));
    for (auto& one : m) {
      one.x = static_cast<std::int32_t>(rng() % static_cast<unsigned>(c.spread));
      one.y = static_cast<std::int32_t>(rng() % static_cast<unsigned>(c.spread));
    }
    std::vector<std::uint32_t> keys(112 * 111 / 2);
    const int n = fpalgo::ListMinutiaPairs(keys.data(), m.data(), c.count, 143641);
    keys.resize(static_cast<std::size_t>(n));
    const std::vector<std::uint32_t> made = keys;

    std::vector<std::uint32_t> whole = keys, expect = keys;
    std::sort(expect.begin(), expect.end());
    fpalgo::SortPairKeys(whole.data(), whole.size());
    EXPECT_EQ(whole, expect) << c.count << " " << c.spread;

    const std::size_t below = fpalgo::PartitionKeys(keys.data(), keys.size(), c.cut * 16384 + 16383);
    std::vector<std::uint32_t> low, high;
    for (std::uint32_t k : made) (k >> 14 <= c.cut ? low : high).push_back(k);
    ASSERT_EQ(below, low.size());
    EXPECT_TRUE(std::equal(low.begin(), low.end(), keys.begin()));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), keys.begin() + static_cast<std::ptrdiff_t>(below)));
    // The first part sorted, then a tail of it sorted again with the rest.
    fpalgo::SortPairKeys(keys.data(), below);
    const std::size_t tail = below / 2;
    fpalgo::SortPairKeys(keys.data() + tail, keys.size() - tail);
    EXPECT_EQ(keys, expect) << c.count << " " << c.spread;
  }
}

// Minutiae turned two at a time where the processor allows equal those
// turned one at a time: odd and even counts, coordinates either side of 0,
// at the largest size taken two at a time and just beyond it, every turn.
TEST(MatcherRoutines, TurnedInPairsAsOneByOne) {
  struct Case {
    int count;
    int range;  // coordinates within -range .. range - 1
  };
  const Case cases[] = {{1, 300}, {2, 300}, {7, 300}, {40, 300}, {112, 16384}, {9, 16385}, {30, 1 << 30}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<fpalgo::MatcherMinutia> in(static_cast<std::size_t>(c.count));
    std::uniform_int_distribution<int> at(-c.range, c.range - 1);
    for (auto& m : in) {
      m.x = at(rng);
      m.y = at(rng);
      m.direction = static_cast<std::uint32_t>(rng());
      m.mark = static_cast<std::uint8_t>(rng());
      m.neighbourCurvature = static_cast<std::uint8_t>(rng());
    }
    for (int theta = 0; theta < 256; ++theta) {
      std::vector<fpalgo::MatcherMinutia> got(in.size()), want(in.size());
      int cy = 180, cx = 128, wantY = 180, wantX = 128;
      fpalgo::RotateMinutiae(got.data(), in.data(), c.count, cy, cx, theta);
      fpalgo::RotateMinutiaeNarrow(want.data(), in.data(), c.count, wantY, wantX, theta);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(fpalgo::MatcherMinutia) * in.size()), 0)
          << c.count << " " << c.range << " " << theta;
      ASSERT_EQ(cy, wantY);
      ASSERT_EQ(cx, wantX);
    }
  }
}

TEST(MatcherRoutines, RotateAboutTheCentre) {
  // A quarter turn (64): (x, y) -> (y, -x) about the origin; the returned
  // centre makes it a turn about (180, 180).
  fpalgo::MatcherMinutia in[2] = {};
  in[0].x = 200;
  in[0].y = 180;
  in[0].direction = 250;
  in[0].neighbourCurvature = 77;
  in[1].x = 180;
  in[1].y = 180;
  fpalgo::MatcherMinutia out[2];
  int cy = 180, cx = 180;
  fpalgo::RotateMinutiae(out, in, 2, cy, cx, 64);
  EXPECT_EQ(out[0].x, 180);
  EXPECT_EQ(out[0].y, -200);
  EXPECT_EQ(out[0].direction, (250u + 64) & 0xFF);
  EXPECT_EQ(out[0].neighbourCurvature, 77);
  EXPECT_EQ(out[1].x + cx, 180);
  EXPECT_EQ(out[1].y + cy, 180);
  EXPECT_EQ(out[0].x + cx, 180);
  EXPECT_EQ(out[0].y + cy, 160);
  fpalgo::TranslateMinutiae(out, 2, 3, -4);
  EXPECT_EQ(out[1].x, 183);
  EXPECT_EQ(out[1].y, -184);

  fpalgo::MatcherSingularPoint sp[1] = {}, turned[1];
  sp[0].x = 10;
  sp[0].y = 0;
  sp[0].directions[0] = 200;
  fpalgo::RotateSingularPoints(turned, sp, 1, 64);
  EXPECT_EQ(turned[0].x, 0);
  EXPECT_EQ(turned[0].y, -9);  // floor, plus 1 when negative
  EXPECT_EQ(turned[0].directions[0], (200 + 64) & 0xFF);
}

}  // namespace
