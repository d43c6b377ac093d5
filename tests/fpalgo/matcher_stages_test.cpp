// The matcher's stages on small hand-made templates whose pairs, alignment
// and score are worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/matcher_area.h"
#include "fpalgo/matcher_stages.h"
#include "fpalgo/template.h"
#include "iso_template.h"
#include "support.h"

namespace {

using fpalgo::MatcherMinutia;
using fpalgo::MatcherTemplate;
using fpalgo::MinutiaPair;
using fpalgo::PairMatch;
using fpalgo_test::Minutia;
using fpalgo_test::Template;

// A template slot with its own storage.
struct Slot {
  MatcherMinutia minutiae[fpalgo::kMatcherMaxMinutiae];
  fpalgo::MatcherSingularPoint singular[fpalgo::kMatcherMaxSingular];
  MatcherTemplate t{};
  Slot() {
    t.minutiae = minutiae;
    t.singular = singular;
  }
  void Load(const std::uint8_t* tmpl) { fpalgo::LoadMatcherTemplate(t, tmpl); }
};

// A raw template: records written as given (degrees, 9-bit y), no packer.
Template Raw(const std::vector<std::array<int, 3>>& xyDegrees, int quality = 50) {
  Template t{};
  fpalgo::WriteEmptyTemplate(t.data(), fpalgo::kAlgorithmCode, 99, fpalgo::kTemplateKind);
  t[6] = static_cast<std::uint8_t>(quality);
  t[19] = static_cast<std::uint8_t>(xyDegrees.size());
  for (std::size_t i = 0; i < xyDegrees.size() && i < 120; ++i) {
    std::uint8_t* r = t.data() + 31 + 4 * i;
    const auto [x, y, d] = xyDegrees[i];
    r[0] = static_cast<std::uint8_t>(x);
    r[1] = static_cast<std::uint8_t>(y & 0xFF);
    r[2] = static_cast<std::uint8_t>(d & 0xFF);
    r[3] = static_cast<std::uint8_t>(0xFC | ((d >> 8) & 1) << 1 | ((y >> 8) & 1));
  }
  return t;
}

TEST(MatcherLoad, SortsDropsCloseNeighboursAndConvertsDirections) {
  struct Case {
    const char* what;
    std::vector<std::array<int, 3>> records;
    std::vector<std::array<int, 3>> loaded;  // x, y, angle in 256ths
  };
  const Case cases[] = {
      {"squared distance 2 drops the second", {{10, 20, 0}, {11, 21, 90}}, {{10, 20, 128}}},
      {"squared distance 5 keeps both", {{10, 20, 0}, {11, 22, 90}}, {{10, 20, 128}, {11, 22, 192}}},
      {"a run of close points keeps its first",
       {{12, 20, 0}, {10, 20, 0}, {11, 20, 0}},
       {{10, 20, 128}}},
      {"rows first, then columns", {{50, 30, 359}, {20, 40, 180}}, {{50, 30, 127}, {20, 40, 0}}},
      {"the ninth bits of y and of the direction",
       {{5, 300, 270}, {6, 511, 300}},
       {{5, 300, 64}, {6, 511, 85}}},
  };
  for (const Case& c : cases) {
    Slot s;
    s.Load(Raw(c.records).data());
    ASSERT_EQ(s.t.count, static_cast<int>(c.loaded.size())) << c.what;
    for (std::size_t i = 0; i < c.loaded.size(); ++i) {
      EXPECT_EQ(s.minutiae[i].x, c.loaded[i][0]) << c.what;
      EXPECT_EQ(s.minutiae[i].y, c.loaded[i][1]) << c.what;
      EXPECT_EQ(static_cast<int>(s.minutiae[i].direction), c.loaded[i][2]) << c.what;
      EXPECT_EQ(s.minutiae[i].mark, 63);
    }
  }
}

TEST(MatcherLoad, DirectionsPastTheTableAndCountsPastTheCap) {
  // Directions 360..511 read as angle 0; more than 112 records stop at 112.
  std::vector<std::array<int, 3>> many;
  for (int i = 0; i < 120; ++i) many.push_back({(i % 12) * 20 + 5, (i / 12) * 30 + 5, 400});
  Template t = Raw(many);
  Slot s;
  s.Load(t.data());
  EXPECT_EQ(s.t.count, 112);
  for (int i = 0; i < s.t.count; ++i) EXPECT_EQ(s.minutiae[i].direction, 0u);
}

TEST(MatcherLoad, QualityAndSingularPoints) {
  Template t = Raw({{10, 20, 0}}, 0);
  const std::uint8_t slots[9] = {40, 50, 0xFE, 255, 255, 0xFF, 7, 8, 0xFE};
  std::memcpy(t.data() + 22, slots, 9);
  Slot s;
  s.Load(t.data());
  EXPECT_EQ(s.t.quality, 32);  // 0 reads as 32
  ASSERT_EQ(s.t.singularCount, 1);  // (255, 511) ends the list
  EXPECT_EQ(s.singular[0].x, 40);
  EXPECT_EQ(s.singular[0].y, 50);
  std::memset(t.data() + 22, 0, 3);  // an empty first slot hides the rest
  s.Load(t.data());
  EXPECT_EQ(s.t.singularCount, 0);
}

TEST(MatcherLoad, NeighbourFeature) {
  // p at (100, 100) pointing along -x (template 180 degrees, angle 0). The
  // neighbour straight ahead at (90, 100) lies along p's direction: v = 0,
  // t = -48 -> 208, admitted; its direction differs by 32 (45 degrees):
  // e = 32, d = 10, curvature = 32 x R[18] >> 17 = 32 x 932068 >> 17 = 227.
  // A neighbour across p's direction (v - a within 48..80) is skipped.
  Slot s;
  s.Load(Raw({{100, 100, 180}, {90, 100, 135}, {100, 105, 0}}).data());
  ASSERT_EQ(s.t.count, 3);
  const MatcherMinutia& p = s.minutiae[1];  // (90, 100) sorts first, then (100, 100)
  ASSERT_EQ(p.x, 100);
  EXPECT_EQ(p.neighbourAngle, 208);
  EXPECT_EQ(p.neighbourCurvature, (32u * fpalgo::Tables().reciprocal[18]) >> 17);
  // Alone in the window: angle 0, curvature 16.
  Slot lone;
  lone.Load(Raw({{100, 100, 0}, {100, 200, 0}}).data());
  EXPECT_EQ(lone.minutiae[0].neighbourAngle, 0);
  EXPECT_EQ(lone.minutiae[0].neighbourCurvature, 16);
}

// The byte bearing picks its quadrant without branches: every offset out to
// 300 pixels, halvings included, against the quadrant rules written out.
TEST(MatcherRoutines, Atan2ByteQuadrantsAgainstTheRules) {
  const auto& a = fpalgo::Tables().atan;
  for (int y = -300; y <= 300; ++y) {
    for (int x = -300; x <= 300; ++x) {
      int dx = x, dy = y;
      while (dx >= 64 || dx <= -64 || dy >= 64 || dy <= -64) {
        dx >>= 1;
        dy >>= 1;
      }
      int v;
      if (dx <= 0 && dy >= 0) {
        v = a[dy][-dx];
      } else if (dx > 0 && dy >= 0) {
        v = 128 - a[dy][dx];
      } else if (dx <= 0) {
        v = -a[-dy][-dx];
      } else {
        v = 128 + a[-dy][dx];
      }
      ASSERT_EQ(fpalgo::Atan2Byte(x, y), v & 0xFF) << x << "," << y;
    }
  }
}

// The bearing of the neighbour in every quadrant and on the axes, out to
// 63 pixels: the angle kept is the one Atan2Byte gives, or none when the
// bearing lies along the direction.
TEST(MatcherLoad, NeighbourBearingInEveryQuadrant) {
  for (int dy = 0; dy <= 63; dy += 3) {
    for (int dx = -63; dx <= 63; dx += 3) {
      if (dx * dx + dy * dy >= 4096 || (dx == 0 && dy == 0)) continue;
      for (const std::uint32_t direction : {0u, 77u, 160u}) {
        // p below its neighbour (rows sorted), so the neighbour lies at -dy.
        MatcherMinutia m[2] = {};
        m[0].x = 100 + dx;
        m[0].y = 100;
        m[1].x = 100;
        m[1].y = 100 + dy;
        m[1].direction = direction;
        fpalgo::ComputeNeighbourFeature(m, m + 2);
        const int tt = (fpalgo::Atan2Byte(dx, -dy) - static_cast<int>(direction) - 48) & 0xFF;
        const bool along = tt <= 32 || ((tt - 128) & 0xFF) <= 32;
        EXPECT_EQ(m[1].neighbourAngle, along ? 0 : tt) << dx << " " << -dy << " " << direction;
        // And from the neighbour, pointing along 0: p lies at (-dx, dy).
        const int back = (fpalgo::Atan2Byte(-dx, dy) - 48) & 0xFF;
        const bool backAlong = back <= 32 || ((back - 128) & 0xFF) <= 32;
        EXPECT_EQ(m[0].neighbourAngle, backAlong ? 0 : back) << -dx << " " << dy;
      }
    }
  }
}

// Every length a key can hold: n is ceil(sqrt(D)), at least 2, also right
// at and beside the perfect squares; the pair's minutiae come from the key
// and every other field is 0.
TEST(MatcherPairs, ExpandedRecordsOfEveryLength) {
  constexpr std::uint32_t kLengths = 1u << 18;
  std::vector<std::uint32_t> keys(kLengths);
  for (std::uint32_t d = 0; d < kLengths; ++d) keys[d] = d << 14 | (d & 127) << 7 | ((d >> 7) & 127);
  std::vector<MinutiaPair> pairs(kLengths + 1);
  fpalgo::ExpandPairKeys(pairs.data(), keys.data(), 0, static_cast<int>(kLengths));
  // The four-keys-a-step form alike, from starts and ends off the steps.
  for (const auto& [first, end] : {std::pair{0, 1}, {3, 20}, {5, 12}, {1, static_cast<int>(kLengths) - 3}}) {
    std::vector<MinutiaPair> narrow(kLengths + 1);
    fpalgo::ExpandPairKeysNarrow(narrow.data(), keys.data(), first, end);
    std::vector<MinutiaPair> wide(kLengths + 1);
    fpalgo::ExpandPairKeys(wide.data(), keys.data(), first, end);
    ASSERT_EQ(std::memcmp(narrow.data(), wide.data(), sizeof(MinutiaPair) * (kLengths + 1)), 0) << first << " " << end;
    ASSERT_EQ(std::memcmp(&wide[static_cast<std::size_t>(first)], &pairs[static_cast<std::size_t>(first)],
                          sizeof(MinutiaPair) * static_cast<std::size_t>(end - first)),
              0)
        << first << " " << end;
  }
  std::uint32_t root = 0;
  for (std::uint32_t d = 0; d < kLengths; ++d) {
    while (root * root < d) ++root;
    MinutiaPair expect{};
    expect.d = d;
    expect.n = static_cast<std::uint16_t>(std::max<std::uint32_t>(root, 2));
    expect.i = static_cast<std::uint8_t>(d & 127);
    expect.j = static_cast<std::uint8_t>((d >> 7) & 127);
    ASSERT_EQ(std::memcmp(&pairs[d], &expect, sizeof expect), 0) << d << " n " << pairs[d].n;
  }
  EXPECT_EQ(pairs[kLengths].d, fpalgo::kEndRecord);
}

// Three minutiae: (50, 100), (80, 100), (50, 140). Pairs by squared length:
// (0,1) D 900 n 30 phi 128; (0,2) D 1600 n 40 phi 64; (1,2) D 2500 n 50,
// phi = round(atan2(40, 30) x 128 / pi) = 38.
TEST(MatcherPairs, ListExpandAndAngles) {
  Slot s;
  s.Load(Raw({{50, 140, 0}, {80, 100, 90}, {50, 100, 180}}).data());
  std::uint32_t keys[3];
  ASSERT_EQ(fpalgo::ListMinutiaPairs(keys, s.minutiae, s.t.count, 143641), 3);
  fpalgo::SortItems(keys, 3);
  MinutiaPair pairs[4];
  fpalgo::ExpandPairKeys(pairs, keys, 0, 3);
  EXPECT_EQ(pairs[3].d, fpalgo::kEndRecord);
  EXPECT_EQ(fpalgo::ComputePairAngles(pairs, s.minutiae, fpalgo::kEndRecord - 1), 3);
  struct Expect {
    std::uint32_t d;
    int n, i, j, phi;
  };
  const Expect expect[] = {{900, 30, 0, 1, 128}, {1600, 40, 0, 2, 64}, {2500, 50, 1, 2, 38}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pairs[k].d, expect[k].d);
    EXPECT_EQ(pairs[k].n, expect[k].n);
    EXPECT_EQ(pairs[k].i, expect[k].i);
    EXPECT_EQ(pairs[k].j, expect[k].j);
    EXPECT_EQ(pairs[k].phi, expect[k].phi);
  }
  // Minutia 0 (50, 100) has angle 0 (180 degrees): alpha of pair (0,1) is
  // 0 - 128; minutia 1 (80, 100) has 192 (90 degrees): beta 192 - 128.
  EXPECT_EQ(pairs[0].alphaPlus12, static_cast<std::uint8_t>(0 - 128 + 12));
  EXPECT_EQ(pairs[0].betaMinus116, static_cast<std::uint8_t>(192 - 128 - 116));
  // A bound stops the listing.
  EXPECT_EQ(fpalgo::ListMinutiaPairs(keys, s.minutiae, s.t.count, 1600), 2);
}

// Minutiae at random coordinates low .. high, every other field 0.
std::vector<MatcherMinutia> PlacedAtRandom(int count, std::int32_t low, std::int32_t high, std::mt19937& rng) {
  std::vector<MatcherMinutia> m(static_cast<std::size_t>(count));
  std::uniform_int_distribution<std::int32_t> coordinate(low, high);
  for (auto& one : m) {
    one.x = coordinate(rng);
    one.y = coordinate(rng);
  }
  return m;
}

// Pair keys against their literal definition, in the order made: lengths
// at either side of the bound, coordinates up to where a difference no
// longer fits 16 bits and beyond, the count cut at 128, rows whose last
// step is partly past the list's end (an exact-size buffer shows a write
// past it).
TEST(MatcherPairs, ListedKeysEqualTheLiteralListing) {
  struct Case {
    int count;
    std::int32_t low, high;  // coordinates low .. high
    std::uint32_t bound;
  };
  const Case cases[] = {{2, 0, 10, 200},           {3, 0, 3, 0},
                        {5, 0, 300, 72900},        {47, 0, 511, 72900},
                        {112, 0, 511, 143641},     {112, 0, 40, 0xFFFFFFFFu},
                        {130, 0, 511, 143641},     {20, -16384, 16383, 0xFFFFFFFFu},
                        {20, -16385, 16383, 1u << 30}, {20, -(1 << 20), 1 << 20, 143641}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::vector<MatcherMinutia> m = PlacedAtRandom(c.count, c.low, c.high, rng);
    m[0].x = c.low;  // the extremes themselves
    m[1].y = c.high;
    std::vector<std::uint32_t> expect;
    const int used = std::min(c.count, 128);
    for (int i = 0; i < used; ++i) {
      for (int j = i + 1; j < used; ++j) {
        const std::int64_t dx = m[j].x - m[i].x, dy = m[j].y - m[i].y;
        const auto d = static_cast<std::uint64_t>(dx * dx + dy * dy);
        if (d <= c.bound) expect.push_back(static_cast<std::uint32_t>(d * 16384 + i * 128 + j));
      }
    }
    // Both forms, eight and four pairs a step.
    for (auto list : {fpalgo::ListMinutiaPairs, fpalgo::ListMinutiaPairsNarrow}) {
      std::vector<std::uint32_t> keys(std::max<std::size_t>(expect.size(), 1));
      const int n = list(keys.data(), m.data(), c.count, c.bound);
      ASSERT_EQ(n, static_cast<int>(expect.size())) << c.count << " " << c.low;
      keys.resize(expect.size());
      EXPECT_EQ(keys, expect) << c.count << " " << c.low;
    }
  }
}

// Bearings and end angles of every record against their rule, over
// coordinates in every quadrant and at the limits (differences that need
// several halvings, a difference of -64, -63, 64 exactly), and beyond 16-bit
// differences; list lengths that are not whole steps; a record's spare byte
// is left alone.
TEST(MatcherPairs, PairAnglesFollowTheRule) {
  struct Case {
    int count;                 // minutiae
    std::int32_t low, high;    // coordinates low .. high
    std::uint32_t records;     // records listed, the rest beyond the bound
  };
  const Case cases[] = {{2, 0, 63, 1},        {9, -64, 64, 36},       {40, 0, 511, 780},
                        {112, 0, 511, 1399},  {30, -16384, 16383, 435}, {30, -(1 << 20), 1 << 20, 435}};
  const auto& t = fpalgo::Tables();
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    std::vector<MatcherMinutia> m = PlacedAtRandom(c.count, c.low, c.high, rng);
    for (auto& one : m) {
      one.direction = rng() % 512;
      one.mark = static_cast<std::uint8_t>(rng());
    }
    m[0].x = m[0].y = c.low;
    m[1].x = m[1].y = c.high;
    std::vector<MinutiaPair> pairs;
    for (int i = 0; i < c.count; ++i) {
      for (int j = i + 1; j < c.count; ++j) {
        MinutiaPair p{};
        p.d = static_cast<std::uint32_t>(pairs.size());
        p.i = static_cast<std::uint8_t>(i);
        p.j = static_cast<std::uint8_t>(j);
        p.spare2 = static_cast<std::uint8_t>(rng());
        pairs.push_back(p);
      }
    }
    pairs.resize(c.records + 1);
    pairs.back() = MinutiaPair{};
    pairs.back().d = fpalgo::kEndRecord;
    const std::vector<MinutiaPair> before = pairs;
    // Records up to a bound, then all of them.
    const std::uint32_t part = c.records / 2;
    ASSERT_EQ(fpalgo::ComputePairAngles(pairs.data(), m.data(), part), static_cast<int>(part) + 1);
    EXPECT_EQ(std::memcmp(&pairs[part + 1], &before[part + 1], sizeof(MinutiaPair)), 0);
    ASSERT_EQ(fpalgo::ComputePairAngles(pairs.data(), m.data(), fpalgo::kEndRecord - 1),
              static_cast<int>(c.records));
    for (std::uint32_t k = 0; k < c.records; ++k) {
      const MinutiaPair& p = pairs[k];
      const MatcherMinutia& a = m[p.i];
      const MatcherMinutia& b = m[p.j];
      const int phi = fpalgo::Atan2Byte(t, b.x - a.x, b.y - a.y);
      ASSERT_EQ(p.phi, phi) << c.low << " " << k;
      EXPECT_EQ(p.alphaPlus12, static_cast<std::uint8_t>(a.direction - static_cast<std::uint32_t>(phi) + 12));
      EXPECT_EQ(p.betaMinus116, static_cast<std::uint8_t>(b.direction - static_cast<std::uint32_t>(phi) - 116));
      EXPECT_EQ(p.markI, a.mark);
      EXPECT_EQ(p.markJ, b.mark);
      EXPECT_EQ(p.spare2, before[k].spare2);
      EXPECT_EQ(p.d, before[k].d);
      EXPECT_EQ(p.i, before[k].i);
      EXPECT_EQ(p.j, before[k].j);
    }
  }
}

// One query pair against hand-made reference records.
struct PairFixture {
  MatcherMinutia query[2] = {};
  MinutiaPair queryPair[2] = {};
  std::vector<MinutiaPair> refs;
  std::vector<PairMatch> out = std::vector<PairMatch>(fpalgo::kPairCapacity + 1);
  std::int32_t hist[256];

  // Query minutiae at (20, 20) and (20 + length, 20): phi = 128.
  PairFixture(int length, int directionI, int directionJ) {
    query[0].x = 20;
    query[0].y = 20;
    query[0].direction = static_cast<std::uint32_t>(directionI);
    query[1].x = 20 + length;
    query[1].y = 20;
    query[1].direction = static_cast<std::uint32_t>(directionJ);
    query[0].mark = query[1].mark = 63;
    queryPair[0].d = static_cast<std::uint32_t>(length * length);
    queryPair[0].n = static_cast<std::uint16_t>(length);
    queryPair[0].j = 1;
    queryPair[1].d = fpalgo::kEndRecord;
  }
  void AddRef(std::uint32_t d, int n, int alpha, int beta, int phi) {
    MinutiaPair p{};
    p.d = d;
    p.n = static_cast<std::uint16_t>(n);
    p.alphaPlus12 = static_cast<std::uint8_t>(alpha + 12);
    p.betaMinus116 = static_cast<std::uint8_t>(beta - 116);
    p.phi = static_cast<std::uint8_t>(phi);
    p.markI = p.markJ = 63;
    p.i = 3;
    p.j = 4;
    refs.push_back(p);
  }
  int Run() {
    std::vector<MinutiaPair> r = refs;
    MinutiaPair end{};
    end.d = fpalgo::kEndRecord;
    r.push_back(end);
    fpalgo::PassLists lists{};
    lists.reference = r.data();
    lists.referenceCount = static_cast<int>(refs.size());
    lists.query = queryPair;
    lists.queryCount = 1;
    lists.queryBound = 200000;
    // The 16-record form of the search must find the same.
    std::vector<PairMatch> narrowOut(out.size());
    std::int32_t narrowHist[256];
    const int n = fpalgo::FindPairMatches(lists, query, out.data(), hist);
    EXPECT_EQ(fpalgo::FindPairMatchesNarrow(lists, query, narrowOut.data(), narrowHist), n);
    EXPECT_EQ(std::memcmp(out.data(), narrowOut.data(), sizeof(PairMatch) * (static_cast<std::size_t>(n) + 1)), 0);
    EXPECT_EQ(std::memcmp(hist, narrowHist, sizeof hist), 0);
    return n;
  }
};

TEST(MatcherPairs, DirectAndReversedMatches) {
  // Query: alpha = 128 - 128 = 0, beta = 192 - 128 = 64, phi = 128.
  struct Case {
    const char* what;
    int length, alpha, beta, phi;
    int matches;
    int wAlpha, wBeta, bin, reversed;
  };
  const Case cases[] = {
      {"alpha apart by 12", 40, 12, 64, 128 + 5, 1, 8, 20, 5, 0},
      {"alpha apart by 13", 40, 13, 64, 133, 0, 0, 0, -1, 0},
      {"beta apart by -12", 40, 0, 52, 128, 1, 20, 8, 0, 0},
      // Read from j to i: alpha'' = 64 - 128, beta'' = 0 - 128, phi + 128.
      {"reversed", 40, -64, -128, 0 + 7, 1, 20, 20, 7, 1},
      {"short pairs match but do not vote", 30, 0, 64, 128, 1, 20, 20, -1, 0},
  };
  for (const Case& c : cases) {
    PairFixture f(c.length, 128, 192);
    f.AddRef(static_cast<std::uint32_t>(c.length * c.length), c.length, c.alpha, c.beta, c.phi);
    ASSERT_EQ(f.Run(), c.matches) << c.what;
    std::int64_t votes = 0;
    for (int b = 0; b < 256; ++b) votes += f.hist[b];
    if (c.matches == 0) continue;
    const PairMatch& m = f.out[0];
    EXPECT_EQ(m.wAlpha, c.wAlpha) << c.what;
    EXPECT_EQ(m.wBeta, c.wBeta) << c.what;
    EXPECT_EQ(m.reversed, c.reversed) << c.what;
    EXPECT_EQ(m.query1, c.reversed ? 1 : 0) << c.what;
    EXPECT_EQ(m.query2, c.reversed ? 0 : 1) << c.what;
    EXPECT_EQ(m.queryAngle, c.reversed ? 0 : 128) << c.what;
    if (c.bin < 0) {
      EXPECT_EQ(votes, 0) << c.what;
    } else {
      EXPECT_EQ(f.hist[c.bin], c.wAlpha + c.wBeta - 14) << c.what;
      EXPECT_EQ(votes, c.wAlpha + c.wBeta - 14) << c.what;
    }
  }
}

// Marks agree within 16 either way, with no wrap at 0 and 255; a reversed
// match compares each reference mark with the other query minutia's. The
// last cases have all marks within 16 of each other, or just one beyond.
TEST(MatcherPairs, MarksAgreeWithin16) {
  struct Case {
    int queryI, queryJ, refI, refJ;
    bool reversed;
    int matches;
  };
  const Case cases[] = {
      {0, 63, 16, 63, false, 1},    {0, 63, 17, 63, false, 0},    {255, 63, 239, 63, false, 1},
      {255, 63, 238, 63, false, 0}, {250, 63, 0, 63, false, 0},   {5, 63, 250, 63, false, 0},
      {63, 0, 63, 16, false, 1},    {63, 0, 63, 17, false, 0},    {63, 250, 63, 4, false, 0},
      {63, 120, 79, 104, false, 1}, {10, 200, 200, 10, true, 1},  {10, 200, 10, 200, true, 0},
      {10, 200, 210, 26, true, 1},  {10, 200, 210, 27, true, 0},
      {100, 110, 116, 100, false, 1}, {100, 110, 117, 100, false, 0}, {100, 110, 94, 116, true, 1},
      {100, 110, 93, 116, true, 0},
  };
  for (const Case& c : cases) {
    PairFixture f(40, 128, 192);
    f.query[0].mark = static_cast<std::uint8_t>(c.queryI);
    f.query[1].mark = static_cast<std::uint8_t>(c.queryJ);
    // Read from j to i the query pair has alpha -64, beta -128.
    f.AddRef(1600, 40, c.reversed ? -64 : 0, c.reversed ? -128 : 64, 128);
    f.refs.back().markI = static_cast<std::uint8_t>(c.refI);
    f.refs.back().markJ = static_cast<std::uint8_t>(c.refJ);
    ASSERT_EQ(f.Run(), c.matches) << c.queryI << " " << c.queryJ << " " << c.refI << " " << c.refJ;
    if (c.matches > 0) {
      EXPECT_EQ(f.out[0].reversed, c.reversed ? 1 : 0);
    }
  }
}

TEST(MatcherPairs, LengthWindowOfAQueryPair) {
  // D = 100 (n = 10): lower 75, upper 163, so reference D from 25 to 263.
  PairFixture f(10, 128, 192);
  for (std::uint32_t d : {24u, 25u, 263u, 264u}) {
    f.AddRef(d, static_cast<int>(std::ceil(std::sqrt(d))), 0, 64, 128);
  }
  ASSERT_EQ(f.Run(), 2);
  EXPECT_EQ(f.out[0].refPos, 1);
  EXPECT_EQ(f.out[1].refPos, 2);
}

// The correspondence search against a literal scan of the whole length
// window, on the pair lists of random templates.
TEST(MatcherPairs, SearchEqualsALiteralScan) {
  const auto& t = fpalgo::Tables();
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> x(0, 255), y(0, 359), a(0, 359);
    std::vector<std::array<int, 3>> ra, rb;
    for (int i = 0; i < 20 + static_cast<int>(seed) * 6; ++i) ra.push_back({x(rng), y(rng), a(rng)});
    for (int i = 0; i < 30; ++i) rb.push_back({x(rng), y(rng), a(rng)});
    Slot sa, sb;
    sa.Load(Raw(ra).data());
    sb.Load(Raw(rb).data());
    std::vector<std::uint32_t> keys(6216);
    std::vector<MinutiaPair> refs(1400), queries(1400);
    int r = fpalgo::ListMinutiaPairs(keys.data(), sa.minutiae, sa.t.count, 143641);
    fpalgo::SortItems(keys.data(), static_cast<std::size_t>(r));
    r = std::min(r, 1399);
    fpalgo::ExpandPairKeys(refs.data(), keys.data(), 0, r);
    fpalgo::ComputePairAngles(refs.data(), sa.minutiae, fpalgo::kEndRecord - 1);
    int q = fpalgo::ListMinutiaPairs(keys.data(), sb.minutiae, sb.t.count, 72900);
    fpalgo::SortItems(keys.data(), static_cast<std::size_t>(q));
    q = std::min(q, 350);
    fpalgo::ExpandPairKeys(queries.data(), keys.data(), 0, q);
    fpalgo::PassLists lists{};
    lists.reference = refs.data();
    lists.referenceCount = r;
    lists.query = queries.data();
    lists.queryCount = q;
    lists.queryBound = refs[static_cast<std::size_t>(r - 1)].d + t.toleranceUpper[std::min<int>(refs[static_cast<std::size_t>(r - 1)].n, 379)];
    // The search as dispatched and its 16-record form must find the same.
    std::vector<PairMatch> out(1400), narrowOut(1400);
    std::int32_t hist[256], narrowHist[256];
    // Both also write the same bearings into the query records they walk.
    const std::vector<MinutiaPair> fresh = queries;
    const int n = fpalgo::FindPairMatches(lists, sb.minutiae, out.data(), hist);
    const std::vector<MinutiaPair> written = queries;
    queries = fresh;
    ASSERT_EQ(fpalgo::FindPairMatchesNarrow(lists, sb.minutiae, narrowOut.data(), narrowHist), n) << seed;
    EXPECT_EQ(std::memcmp(queries.data(), written.data(), sizeof(MinutiaPair) * queries.size()), 0) << seed;
    EXPECT_EQ(std::memcmp(out.data(), narrowOut.data(), sizeof(PairMatch) * static_cast<std::size_t>(n + 1)), 0) << seed;
    EXPECT_EQ(std::memcmp(hist, narrowHist, sizeof hist), 0) << seed;

    std::vector<std::array<int, 4>> expect;  // ref position, query position, reversed, weight sum
    std::int32_t expectHist[256] = {};
    int pos = 0;
    for (int qi = 0; qi < q; ++qi) {
      const MinutiaPair& qp = queries[static_cast<std::size_t>(qi)];
      if (qp.d > std::min(lists.queryBound, queries[static_cast<std::size_t>(q - 1)].d)) break;
      const MatcherMinutia& mi = sb.minutiae[qp.i];
      const MatcherMinutia& mj = sb.minutiae[qp.j];
      const int phi = fpalgo::Atan2Byte(mj.x - mi.x, mj.y - mi.y);
      const int alpha = static_cast<int>(mi.direction) - phi, beta = static_cast<int>(mj.direction) - phi;
      EXPECT_EQ(qp.phi, phi) << seed << " " << qi;
      EXPECT_EQ(qp.alphaPlus12, static_cast<std::uint8_t>(alpha + 12)) << seed << " " << qi;
      EXPECT_EQ(qp.betaMinus116, static_cast<std::uint8_t>(beta - 116)) << seed << " " << qi;
      const int nn = std::min<int>(qp.n, 379);
      while (pos < r && static_cast<std::int64_t>(refs[static_cast<std::size_t>(pos)].d) <
                            static_cast<std::int64_t>(qp.d) - t.toleranceLower[nn]) {
        ++pos;
      }
      if (pos >= r && qp.d > 1224) break;
      for (int k = pos; k < r && refs[static_cast<std::size_t>(k)].d <= qp.d + t.toleranceUpper[nn]; ++k) {
        const MinutiaPair& rp = refs[static_cast<std::size_t>(k)];
        for (int rev = 0; rev < 2; ++rev) {
          const int da = fpalgo::AngleDiff(rp.alphaPlus12 - 12, rev ? beta - 128 : alpha);
          const int db = fpalgo::AngleDiff(rp.betaMinus116 + 116, rev ? alpha - 128 : beta);
          if (std::abs(da) > 12 || std::abs(db) > 12) continue;
          const int w = fpalgo::kAngleAgreementWeight[da + 12] + fpalgo::kAngleAgreementWeight[db + 12];
          if (qp.d > 1224) expectHist[(rp.phi - phi - 128 * rev) & 0xFF] += w - 14;
          expect.push_back({k, qi, rev, w});
        }
      }
    }
    const int kept = std::min<int>(static_cast<int>(expect.size()), 1399);
    ASSERT_EQ(n, kept) << seed;
    EXPECT_GT(n, 0) << seed;
    for (int k = 0; k < kept; ++k) {
      const PairMatch& m = out[static_cast<std::size_t>(k)];
      EXPECT_EQ(m.refPos, expect[static_cast<std::size_t>(k)][0]) << seed;
      EXPECT_EQ(m.queryPos, expect[static_cast<std::size_t>(k)][1]) << seed;
      EXPECT_EQ(m.reversed, expect[static_cast<std::size_t>(k)][2]) << seed;
      EXPECT_EQ(m.wAlpha + m.wBeta, expect[static_cast<std::size_t>(k)][3]) << seed;
    }
    for (int b = 0; b < 256; ++b) EXPECT_EQ(hist[b], expectHist[b]) << seed << " bin " << b;
  }
}

// The reference list's columns, kept from one search to the next, find what
// a fresh gather finds: for queries reaching less and further than those
// before them and for a list built anew, in a workspace aligned to 16 bytes
// only.
TEST(MatcherPairs, KeptReferenceColumnsFindWhatAFreshGatherFinds) {
  auto memory = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize + 48);
  const auto address = reinterpret_cast<std::uintptr_t>(memory.get());
  std::uint8_t* workspace = memory.get() + (32 - address % 32) % 32 + 16;
  auto state = std::make_unique<fpalgo::MatcherState>();
  fpalgo::MatcherInit(*state);
  fpalgo::MatcherAttachWorkspace(*state, workspace);
  fpalgo::PassArea& area = fpalgo::PassAreaOf(workspace);
  std::mt19937 rng(7);
  // Minutiae within a square of the given side, or on a grid of five
  // columns, each `spacing` apart.
  auto scatter = [&rng](int count, int side, int spacing) {
    std::uniform_int_distribution<int> at(20, 20 + side), a(0, 359);
    std::vector<std::array<int, 3>> m;
    for (int i = 0; i < count; ++i) {
      if (spacing > 0) {
        m.push_back({20 + i % 5 * spacing, 20 + i / 5 * spacing, a(rng)});
      } else {
        m.push_back({at(rng), at(rng), a(rng)});
      }
    }
    return Raw(m);
  };
  // A cluster of four, whose pairs reach none of the grid's.
  const Template templates[] = {Raw({{30, 30, 10}, {44, 30, 100}, {30, 44, 200}, {44, 44, 300}}), scatter(15, 0, 55),
                                scatter(40, 220, 0), scatter(30, 220, 0),
                                scatter(25, 50, 0), scatter(30, 200, 0), scatter(35, 150, 0)};
  enum { kCluster, kGrid };
  struct Step {
    bool reference;  // a new reference list, else a query against the last one
    int which;
  };
  const Step steps[] = {{true, 2},  {false, 3},        {false, 4},     {false, kCluster}, {false, 5},
                        {true, 6},  {false, kCluster}, {false, 3},     {true, kCluster},  {false, kCluster},
                        {true, kGrid}, {false, kCluster}, {false, 5}};
  int searched = 0;
  for (const Step& step : steps) {
    const Template& t = templates[step.which];
    if (step.reference) {
      fpalgo::MatcherLoadTemplate(*state, state->slotA, t.data());
      fpalgo::PreparePass(*state);
      continue;
    }
    fpalgo::MatcherLoadTemplate(*state, state->slotB, t.data());
    ASSERT_TRUE(fpalgo::BuildQueryPairs(*state)) << step.which;
    fpalgo::PassLists fresh = area.lists[0];
    fresh.columns = nullptr;
    std::vector<PairMatch> want(fpalgo::kPairCapacity + 1), got(fpalgo::kPairCapacity + 1);
    std::int32_t wantHist[256], gotHist[256];
    const int n = fpalgo::FindPairMatches(fresh, state->slotB.minutiae, want.data(), wantHist);
    ASSERT_EQ(fpalgo::FindPairMatches(area.lists[0], state->slotB.minutiae, got.data(), gotHist), n) << step.which;
    EXPECT_EQ(std::memcmp(want.data(), got.data(), sizeof(PairMatch) * (static_cast<std::size_t>(n) + 1)), 0)
        << step.which;
    EXPECT_EQ(std::memcmp(wantHist, gotHist, sizeof wantHist), 0) << step.which;
    searched += n > 0;
  }
  EXPECT_GE(searched, 5);
}

// A template, the same turned by `rho` (256ths, towards +y as seen) about
// (128, 180) and moved by (dx, dy), and an unrelated one.
std::vector<Minutia> Scatter(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> x(50, 205), y(70, 290), a(0, 255);
  std::vector<Minutia> out;
  while (static_cast<int>(out.size()) < count) {
    const Minutia m{x(rng), y(rng), a(rng), 1};
    bool apart = true;
    for (const Minutia& o : out) apart = apart && (o.x - m.x) * (o.x - m.x) + (o.y - m.y) * (o.y - m.y) > 100;
    if (apart) out.push_back(m);
  }
  return out;
}

std::vector<Minutia> Turned(const std::vector<Minutia>& in, int rho, int dx, int dy) {
  const double r = 2 * M_PI * rho / 256;
  std::vector<Minutia> out;
  for (const Minutia& m : in) {
    const double x = m.x - 128, y = m.y - 180;
    Minutia t = m;
    t.x = static_cast<int>(std::lround(x * std::cos(r) - y * std::sin(r) + 128 + dx));
    t.y = static_cast<int>(std::lround(x * std::sin(r) + y * std::cos(r) + 180 + dy));
    t.direction = (m.direction + rho) & 0xFF;
    out.push_back(t);
  }
  return out;
}

// The stages of one pass, run by hand on slot A (reference) and B (query).
struct PassFixture {
  std::unique_ptr<std::uint8_t[]> workspace = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
  std::unique_ptr<fpalgo::MatcherState> state = std::make_unique<fpalgo::MatcherState>();
  fpalgo::PassArea* area = nullptr;
  int matches = 0;

  PassFixture(const Template& a, const Template& b) {
    fpalgo::MatcherInit(*state);
    fpalgo::MatcherAttachWorkspace(*state, workspace.get());
    fpalgo::MatcherLoadTemplate(*state, state->slotA, a.data());
    fpalgo::MatcherLoadTemplate(*state, state->slotB, b.data());
    fpalgo::PreparePass(*state);
    area = &fpalgo::PassAreaOf(workspace.get());
    EXPECT_TRUE(fpalgo::BuildQueryPairs(*state));
    matches = fpalgo::FindPairMatches(area->lists[0], state->slotB.minutiae, area->matches,
                                      area->rotationHistogram);
  }
  fpalgo::RotationCandidates Rotations() {
    fpalgo::RotationCandidates rc{};
    fpalgo::FindRotationCandidates(area->rotationHistogram, area->smoothed, state->slotA, state->slotB, rc);
    return rc;
  }
};

TEST(MatcherSearch, IdenticalTemplatesAlignWithoutTurnOrMove) {
  const Template a = fpalgo_test::TemplateFromMinutiae(Scatter(1, 25), 99, 60);
  PassFixture f(a, a);
  const fpalgo::RotationCandidates rc = f.Rotations();
  ASSERT_GE(rc.count, 1);
  EXPECT_EQ(rc.angle[0], 0);
  int candidates[4][2];
  fpalgo::SingularPair none[1];
  const int n = fpalgo::VoteTranslations(f.state->slotB.minutiae, f.state->slotA.minutiae, nullptr, nullptr,
                                         none, 0, f.area->matches, f.matches, 0, 0, 0, f.area->offsetX,
                                         f.area->offsetY, candidates);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(candidates[0][0], 0);
  EXPECT_EQ(candidates[0][1], 0);
  EXPECT_GE(fpalgo::RunMatcherPass(*f.state, 1), 8000u);
}

TEST(MatcherSearch, TurnedAndMovedTemplateIsFound) {
  const std::vector<Minutia> base = Scatter(2, 25);
  struct Case {
    int rho, dx, dy;
  };
  for (const Case c : {Case{12, 9, -7}, Case{-20, -15, 10}, Case{0, 20, 20}}) {
    const Template a = fpalgo_test::TemplateFromMinutiae(base, 99, 60);
    const Template b = fpalgo_test::TemplateFromMinutiae(Turned(base, c.rho, c.dx, c.dy), 99, 60);
    PassFixture f(a, b);
    const fpalgo::RotationCandidates rc = f.Rotations();
    ASSERT_GE(rc.count, 1) << c.rho;
    // The query turned by theta lies on the reference: theta = rho.
    EXPECT_LE(std::abs(fpalgo::AngleDiff(rc.angle[0], c.rho)), 1) << c.rho;

    fpalgo::MatcherMinutia turned[fpalgo::kMatcherMaxMinutiae];
    int cy = 180, cx = 180;
    fpalgo::RotateMinutiae(turned, f.state->slotB.minutiae, f.state->slotB.count, cy, cx, c.rho);
    int candidates[4][2];
    fpalgo::SingularPair none[1];
    const int n = fpalgo::VoteTranslations(turned, f.state->slotA.minutiae, nullptr, nullptr, none, 0,
                                           f.area->matches, f.matches, cy, cx, c.rho & 0xFF,
                                           f.area->offsetX, f.area->offsetY, candidates);
    ASSERT_GE(n, 1);
    fpalgo::TranslateMinutiae(turned, f.state->slotB.count, candidates[0][1], candidates[0][0]);
    // Every turned and moved query minutia lands within 3 pixels of one of the reference.
    for (int q = 0; q < f.state->slotB.count; ++q) {
      int best = 1 << 30;
      for (int r = 0; r < f.state->referenceCount; ++r) {
        const int ddx = turned[q].x - f.state->slotA.minutiae[r].x;
        const int ddy = turned[q].y - f.state->slotA.minutiae[r].y;
        best = std::min(best, ddx * ddx + ddy * ddy);
      }
      EXPECT_LE(best, 9) << c.rho << " query " << q;
    }
    EXPECT_GE(fpalgo::RunMatcherPass(*f.state, 1), 8000u) << c.rho;
  }
}

// The passes leave the neighbour features to the first scoring of a slot:
// the same results as with features worked out at loading, for scored
// pairs (turned and moved copies, real impressions, both passes) and
// unscored ones, and a scored slot's features as loading works them out.
TEST(MatcherSearch, DeferredNeighbourFeaturesScoreAlike) {
  fpalgo::MatcherStages eager = fpalgo::BuiltMatcherStages();
  eager.loadTemplate = &fpalgo::LoadMatcherTemplate;
  auto workspace = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
  auto compare = [&](const Template& a, const Template& b) {
    std::uint32_t results[2];
    std::vector<MatcherMinutia> slots[2];
    const fpalgo::MatcherStages* tables[2] = {&eager, &fpalgo::BuiltMatcherStages()};
    for (int k = 0; k < 2; ++k) {
      auto state = std::make_unique<fpalgo::MatcherState>();
      fpalgo::MatcherInit(*state, *tables[k]);
      fpalgo::MatcherAttachWorkspace(*state, workspace.get());
      fpalgo::MatcherLoadTemplate(*state, state->slotA, a.data());
      fpalgo::MatcherCompare(*state, b.data());
      results[k] = state->result;
      if (!state->slotB.neighboursPending) {
        slots[k].assign(state->slotB.minutiae, state->slotB.minutiae + state->slotB.count);
      }
    }
    EXPECT_EQ(results[1], results[0]);
    ASSERT_TRUE(slots[1].empty() || slots[1].size() == slots[0].size());
    for (std::size_t i = 0; i < slots[1].size(); ++i) {
      EXPECT_EQ(slots[1][i].neighbourAngle, slots[0][i].neighbourAngle) << i;
      EXPECT_EQ(slots[1][i].neighbourCurvature, slots[0][i].neighbourCurvature) << i;
    }
  };
  const std::vector<Minutia> base = Scatter(7, 30);
  struct Case {
    std::vector<Minutia> first, second;
  };
  const Case cases[] = {
      {base, base},
      {base, Turned(base, 12, 9, -14)},
      {base, Turned(std::vector<Minutia>(base.begin(), base.begin() + 18), 250, -20, 6)},
      {base, Scatter(8, 30)},
      {Scatter(9, 12), Turned(Scatter(9, 12), 3, 1, 1)},
  };
  for (const Case& c : cases) {
    compare(fpalgo_test::TemplateFromMinutiae(c.first, 99, 60), fpalgo_test::TemplateFromMinutiae(c.second, 99, 60));
  }
  const std::string root = fpalgo_test::SharedDataDir();
  if (root.empty()) return;
  for (const char* name : {"/fvc2002-db1b/", "/fvc2002-db2b/"}) {
    for (const int finger : {101, 104}) {
      const auto first = fpalgo_test::IsoTemplateFromFile(root + name + std::to_string(finger) + "_1.iso");
      ASSERT_TRUE(first) << "shared data missing";
      for (int impression = 2; impression <= 8; ++impression) {
        const auto second = fpalgo_test::IsoTemplateFromFile(root + name + std::to_string(finger) + "_" +
                                                             std::to_string(impression) + ".iso");
        ASSERT_TRUE(second) << "shared data missing";
        SCOPED_TRACE(testing::Message() << name << finger << " " << impression);
        compare(*first, *second);
      }
    }
  }
}

TEST(MatcherSearch, UnrelatedTemplatesScoreLow) {
  const Template a = fpalgo_test::TemplateFromMinutiae(Scatter(3, 25), 99, 60);
  const Template b = fpalgo_test::TemplateFromMinutiae(Scatter(4, 25), 99, 60);
  PassFixture f(a, b);
  EXPECT_LT(fpalgo::RunMatcherPass(*f.state, 1), 768u);  // no second pass
}

TEST(MatcherSearch, SmoothingIsTheCircularElevenBinSum) {
  // The smoothing is the plain 11-bin circular sum.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> v(0, 5000);
  std::int32_t hist[256], s[256];
  for (auto& h : hist) h = v(rng);
  fpalgo::SmoothRotationHistogram(hist, s);
  for (int i = 0; i < 256; ++i) {
    std::int32_t sum = 0;
    for (int k = -5; k <= 5; ++k) sum += hist[(i + k) & 0xFF];
    EXPECT_EQ(s[i], sum) << i;
  }
}

TEST(MatcherSearch, RotationCandidatesFromAHistogram) {
  struct Case {
    const char* what;
    int peak, value;  // one peak spread over 11 bins smooths to `value`
    int inside;       // a small peak at 5, within the limit
    int first;        // -1: no candidate
  };
  const Case cases[] = {
      {"within the limit", 20, 1100, 30, 20},
      {"60 away below 2100 gives way to the largest within the limit", 60, 1980, 30, 5},
      {"60 away at 2100 or more stays", 60, 2200, 30, 60},
      {"at most 15 gives nothing", 10, 11, 0, -1},
  };
  for (const Case& c : cases) {
    std::int32_t hist[256] = {}, smoothed[256];
    for (int k = -5; k <= 5; ++k) hist[(c.peak + k) & 0xFF] = c.value / 11;
    hist[5] += c.inside;
    Slot a, b;
    fpalgo::RotationCandidates rc{};
    const int n = fpalgo::FindRotationCandidates(hist, smoothed, a.t, b.t, rc);
    if (c.first < 0) {
      EXPECT_EQ(n, 0) << c.what;
      continue;
    }
    ASSERT_GE(n, 1) << c.what;
    EXPECT_EQ(rc.angle[0], c.first) << c.what;
  }
}

// Every candidate the histogram holds is listed, each moved by its plateau
// and centre of gravity, then the midpoint of close, comparable ones.
TEST(MatcherSearch, RotationCandidatesListEveryPeakAndMidpoint) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> spikes;  // bin, votes
    std::vector<int> angles;
  };
  const Case cases[] = {
      // A flat run of 11 smoothed values: its middle, then what is left of
      // it on either side after the middle is cleared.
      {"one spike", {{0, 1000}}, {0, 5, 251}},
      // 5 (2000) first; the run left of it moves to 254 and the one right
      // of it to 13; 254 lies 7 from 5, so their midpoint 2 follows.
      {"two spikes", {{0, 1000}, {10, 1000}}, {5, 254, 13, 2}},
  };
  for (const Case& c : cases) {
    std::int32_t hist[256] = {}, smoothed[256];
    for (const auto& [bin, votes] : c.spikes) hist[bin] = votes;
    Slot a, b;
    fpalgo::RotationCandidates rc{};
    const int n = fpalgo::FindRotationCandidates(hist, smoothed, a.t, b.t, rc);
    EXPECT_EQ(std::vector<int>(rc.angle, rc.angle + n), c.angles) << c.what;
  }
}

// The rotation candidates found eight bins a step equal those found
// narrow: spiky and flat histograms, equal values either side of 0 within
// the limit (where the positive side wins), peaks past the limit, and
// crafted bins of either sign.
TEST(MatcherSearch, RotationCandidatesWideEqualNarrow) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 600; ++trial) {
    SCOPED_TRACE(trial);
    std::int32_t hist[256] = {};
    const int kind = trial % 5;
    if (kind == 0) {
      for (auto& h : hist) h = static_cast<std::int32_t>(rng() % 40);
    } else if (kind == 1) {
      for (int spikes = 1 + static_cast<int>(rng() % 6); spikes > 0; --spikes) {
        hist[rng() % 256] += static_cast<std::int32_t>(rng() % 3000);
      }
    } else if (kind == 2) {
      // A mirror pair within the limit, one of them at times outweighed.
      const int k = 1 + static_cast<int>(rng() % 43);
      const auto votes = static_cast<std::int32_t>(50 + rng() % 500);
      hist[k] = votes;
      hist[256 - k] = votes + (rng() % 3 == 0 ? 1 : 0);
      hist[40 + rng() % 170] += static_cast<std::int32_t>(rng() % 4000);
    } else if (kind == 3) {
      for (int k = 0; k < 256; k += 1 + static_cast<int>(rng() % 7)) hist[k] = 300;
    } else {
      for (auto& h : hist) h = static_cast<std::int32_t>(rng() % (1 << 23)) - (1 << 22);
    }
    Slot a, b;
    std::int32_t wideSmoothed[256], narrowSmoothed[256];
    fpalgo::RotationCandidates wide{}, narrow{};
    const int n = fpalgo::FindRotationCandidates(hist, wideSmoothed, a.t, b.t, wide);
    ASSERT_EQ(fpalgo::FindRotationCandidatesNarrow(hist, narrowSmoothed, a.t, b.t, narrow), n);
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(wide.angle[k], narrow.angle[k]) << k;
      EXPECT_EQ(wide.value[k], narrow.value[k]) << k;
    }
    EXPECT_TRUE(std::equal(wideSmoothed, wideSmoothed + 256, narrowSmoothed));
  }
}

TEST(MatcherSearch, TranslationPeaksAndCentroid) {
  std::vector<std::int32_t> h(1024, 0);
  EXPECT_EQ(fpalgo::FindTranslationPeaks(h.data(), nullptr), 0);
  // One peak, symmetric about 530.
  for (int k = -3; k <= 3; ++k) h[static_cast<std::size_t>(530 + k)] = 100 - 10 * std::abs(k);
  int peaks[2];
  ASSERT_EQ(fpalgo::FindTranslationPeaks(h.data(), peaks), 1);
  EXPECT_EQ(peaks[0], 530);
  // Bins outside 10..1013 do not count.
  std::vector<std::int32_t> edge(1024, 0);
  edge[5] = 5000;
  EXPECT_EQ(fpalgo::FindTranslationPeaks(edge.data(), peaks), 0);
  // CentroidOffset rounds c / b half up.
  std::int32_t s[21] = {};
  s[10] = 10;
  s[11] = 10;
  EXPECT_EQ(fpalgo::CentroidOffset(s, 21, 10, 0), 1);  // 0.5 -> 1
  // At the ends of s: bins past them are 0, which counts only when the
  // threshold is below 0.
  EXPECT_EQ(fpalgo::CentroidOffset(s + 10, 11, 0, 0), 1);
  s[12] = 100;  // past the end of the 12 given
  EXPECT_EQ(fpalgo::CentroidOffset(s, 12, 11, 0), 0);  // 10 at 10 and 11, seen from 11: -0.5 -> 0
  const std::int32_t flat[21] = {};
  EXPECT_EQ(fpalgo::CentroidOffset(flat, 21, 0, -1), 0);  // 1 over all 21, 10 of them past the start
  EXPECT_EQ(fpalgo::CentroidOffset(flat, 21, 20, -1), 0);
  EXPECT_EQ(fpalgo::CentroidOffset(flat, 21, 0, 0), 0);
}

TEST(MatcherSearch, TranslationPeakWhateverTheBinSize) {
  // The same lopsided votes, scaled from small bins to bins past 2^21 and
  // 2^26 (the largest sum still a quarter of 2^31), peak at the same place.
  const std::int32_t shape[] = {1, 3, 7, 12, 9, 4, 2, 0, 0, 1};
  const std::int32_t scales[] = {1000, 174762, 174763, 5592405, 5592406, 13000000};
  int expected = -1;
  for (const std::int32_t scale : scales) {
    SCOPED_TRACE(scale);
    std::vector<std::int32_t> h(1024, 0);
    for (std::size_t k = 0; k < std::size(shape); ++k) h[400 + k] = shape[k] * scale;
    int peaks[2] = {};
    ASSERT_EQ(fpalgo::FindTranslationPeaks(h.data(), peaks, 400, 409), 1);
    if (expected < 0) expected = peaks[0];
    EXPECT_EQ(peaks[0], expected);
  }
  EXPECT_GT(expected, 400);
  EXPECT_LT(expected, 409);
}

// Peaks found on bins with room around them equal those found on the same
// bins alone: one cluster or two of various weights, clusters up against
// the ends of 10 .. 1013, and scattered votes around them.
TEST(MatcherSearch, TranslationPeaksInRoomEqualThoseOfTheBins) {
  std::mt19937 rng(5);
  const int room = fpalgo::kTranslationRoom;
  int twos = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<std::int32_t> h(1024, 0);
    const int centres[] = {static_cast<int>(10 + rng() % 1004), static_cast<int>(10 + rng() % 1004),
                           trial % 4 == 0 ? 12 : 1011};
    const int clusters = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < clusters; ++c) {
      const int votes = static_cast<int>(rng() % 40);
      for (int v = 0; v < votes; ++v) {
        const int at = centres[c] + static_cast<int>(rng() % 9) - 4;
        if (at >= 10 && at <= 1013) h[static_cast<std::size_t>(at)] += 19 + static_cast<int>(rng() % 110);
      }
    }
    for (int v = static_cast<int>(rng() % 30); v > 0; --v) h[10 + rng() % 1004] += 19 + static_cast<int>(rng() % 40);
    std::vector<std::int32_t> roomy(static_cast<std::size_t>(1024 + 2 * room), 0);
    std::copy(h.begin(), h.end(), roomy.begin() + room);
    int from = 10, to = 1013;
    while (from <= to && h[static_cast<std::size_t>(from)] == 0) ++from;
    while (to >= from && h[static_cast<std::size_t>(to)] == 0) --to;
    if (trial % 2 == 0) {
      from = std::max(10, from - static_cast<int>(rng() % 5));  // a wider range than the votes'
      to = std::min(1013, to + static_cast<int>(rng() % 5));
    }
    int want[2] = {-1, -1};
    const int n = fpalgo::FindTranslationPeaks(h.data(), want);
    for (auto find : {fpalgo::FindTranslationPeaksInRoom, fpalgo::FindTranslationPeaksInRoomNarrow}) {
      int got[2] = {-1, -1};
      ASSERT_EQ(find(roomy.data() + room, got, from, to), n);
      for (int k = 0; k < n; ++k) EXPECT_EQ(got[k], want[k]);
    }
    twos += n == 2;
  }
  EXPECT_GT(twos, 10);  // the second peak is searched too
  // Equal second peaks either side of the first: the left one is taken.
  std::vector<std::int32_t> roomy(static_cast<std::size_t>(1024 + 2 * room), 0);
  std::int32_t* bins = roomy.data() + room;
  bins[200] = 900;
  bins[300] = 1000;
  bins[400] = 900;
  int want[2] = {-1, -1}, got[2] = {-1, -1};
  ASSERT_EQ(fpalgo::FindTranslationPeaks(bins, want), 2);
  EXPECT_EQ(want[0], 200);
  EXPECT_EQ(want[1], 300);
  for (auto find : {fpalgo::FindTranslationPeaksInRoom, fpalgo::FindTranslationPeaksInRoomNarrow}) {
    ASSERT_EQ(find(bins, got, 200, 400), 2);
    EXPECT_EQ(got[0], 200);
    EXPECT_EQ(got[1], 300);
  }
}

TEST(MatcherSearch, SingularPointScore) {
  fpalgo::MatcherSingularPoint q[2] = {}, r[2] = {};
  q[0].x = 100;
  q[0].y = 100;
  r[0].x = 103;
  r[0].y = 104;  // f = 5: 21 x (24 - 5 - 2) = 357
  r[1].x = 200;
  r[1].y = 100;  // too far: adds nothing
  fpalgo::SingularPair pairs[2];
  ASSERT_EQ(fpalgo::PairSingularPoints(pairs, 1, 2), 2);
  EXPECT_EQ(pairs[1].ref, 1);
  EXPECT_EQ(fpalgo::SingularScore(pairs, 2, q, r), 357);
  EXPECT_EQ(fpalgo::SingularScore(pairs, 0, q, r), 0);
  pairs[0].ref = 1;
  EXPECT_EQ(fpalgo::SingularScore(pairs, 2, q, r), 64);  // only the 32 per pair
}

TEST(MatcherFit, FitCorrectsASmallTurn) {
  // Query = reference turned by -6 units (towards -y) about (128, 180):
  // the fit maps it back and reports the turn the query still needs, -6.
  const std::vector<Minutia> base = Scatter(5, 20);
  Slot ref, query;
  ref.Load(fpalgo_test::TemplateFromMinutiae(base, 99, 60).data());
  query.Load(fpalgo_test::TemplateFromMinutiae(Turned(base, -6, 0, 0), 99, 60).data());
  ASSERT_EQ(ref.t.count, query.t.count);
  std::vector<fpalgo::AssignedPair> pairs;
  // Pairs by where each query minutia came from.
  for (int q = 0; q < query.t.count; ++q) {
    const Minutia back = Turned({Minutia{query.minutiae[q].x, query.minutiae[q].y, 0, 1}}, 6, 0, 0)[0];
    int best = 0, bestD = 1 << 30;
    for (int r = 0; r < ref.t.count; ++r) {
      const int dx = back.x - ref.minutiae[r].x, dy = back.y - ref.minutiae[r].y;
      if (dx * dx + dy * dy < bestD) {
        bestD = dx * dx + dy * dy;
        best = r;
      }
    }
    ASSERT_LE(bestD, 2);
    pairs.push_back(fpalgo::AssignedPair{static_cast<std::uint8_t>(q), static_cast<std::uint8_t>(best), 100});
  }
  // Two pairs: no fit.
  MatcherMinutia copy[fpalgo::kMatcherMaxMinutiae];
  std::memcpy(copy, query.minutiae, sizeof copy);
  EXPECT_EQ(fpalgo::FitAffineAlignment(copy, query.t.count, ref.minutiae, nullptr, 0, pairs.data(), 2), 0);
  EXPECT_EQ(std::memcmp(copy, query.minutiae, sizeof copy), 0);

  const int e = fpalgo::FitAffineAlignment(copy, query.t.count, ref.minutiae, nullptr, 0, pairs.data(),
                                           static_cast<int>(pairs.size()));
  EXPECT_NEAR(e, -6, 1);
  for (const auto& p : pairs) {
    EXPECT_LE(std::abs(copy[p.query].x - ref.minutiae[p.ref].x), 1);
    EXPECT_LE(std::abs(copy[p.query].y - ref.minutiae[p.ref].y), 1);
    EXPECT_LE(std::abs(fpalgo::AngleDiff(static_cast<int>(copy[p.query].direction),
                                         static_cast<int>(ref.minutiae[p.ref].direction))), 2);
  }
}

TEST(MatcherFit, ScaleOutsideTheAcceptedRangeIsRejected) {
  // Query = reference scaled about the origin: 1 / 0.8125 is the edge.
  struct Case {
    double scale;
    bool accepted;
  };
  for (const Case c : {Case{1.0 / 0.80, false}, Case{1.0 / 0.83, true}, Case{1.0, true}, Case{0.80, false}}) {
    Slot ref;
    ref.t.count = 12;
    MatcherMinutia query[12];
    std::vector<fpalgo::AssignedPair> pairs;
    for (int k = 0; k < 12; ++k) {
      ref.minutiae[k] = MatcherMinutia{};
      ref.minutiae[k].x = 40 + 13 * k;
      ref.minutiae[k].y = 60 + (k * 37) % 200;
      query[k] = ref.minutiae[k];
      query[k].x = static_cast<int>(std::lround(ref.minutiae[k].x * c.scale));
      query[k].y = static_cast<int>(std::lround(ref.minutiae[k].y * c.scale));
      pairs.push_back(fpalgo::AssignedPair{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k), 10});
    }
    MatcherMinutia before[12];
    std::memcpy(before, query, sizeof query);
    fpalgo::FitAffineAlignment(query, 12, ref.minutiae, nullptr, 0, pairs.data(), 12);
    const bool moved = std::memcmp(before, query, sizeof query) != 0;
    EXPECT_EQ(moved, c.accepted && c.scale != 1.0) << c.scale;
  }
}

// Pairs whose direction deviates from the others' are left out of the fit:
// all of them when at most a quarter deviate, else the quarter that
// deviates most. The fit equals the one over the pairs kept alone.
TEST(MatcherFit, DeviatingPairsAreLeftOut) {
  struct Case {
    const char* what;
    std::vector<int> outlierTurns;  // direction offsets of the deviating pairs
    int kept;                       // the pairs the fit keeps: the first ones
  };
  const Case cases[] = {
      {"three of sixteen deviate", {40, 30, 20}, 13},
      {"five of sixteen deviate", {20, 40, 25, 35, 30}, 12},
  };
  for (const Case& c : cases) {
    constexpr int kPairs = 16;
    const int good = kPairs - static_cast<int>(c.outlierTurns.size());
    MatcherMinutia ref[kPairs] = {}, query[kPairs] = {};
    for (int k = 0; k < kPairs; ++k) {
      ref[k].x = 30 + 13 * k;
      ref[k].y = 40 + (k * 53) % 280;
      const bool outlier = k >= good;
      query[k].x = ref[k].x + (outlier ? 30 : 3) + k % 2;
      query[k].y = ref[k].y + (outlier ? 40 : -2) - k % 3;
      query[k].direction = outlier ? static_cast<std::uint32_t>(c.outlierTurns[k - good]) : 0;
    }
    // The pairs kept: the good ones and the outliers that deviate least.
    std::vector<int> keptIndex;
    for (int k = 0; k < good; ++k) keptIndex.push_back(k);
    std::vector<int> byTurn;
    for (int k = good; k < kPairs; ++k) byTurn.push_back(k);
    std::sort(byTurn.begin(), byTurn.end(), [&](int a, int b) { return query[a].direction < query[b].direction; });
    for (int k = 0; static_cast<int>(keptIndex.size()) < c.kept; ++k) keptIndex.push_back(byTurn[k]);

    std::vector<fpalgo::AssignedPair> all, kept;
    for (int k = 0; k < kPairs; ++k) all.push_back({static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k), 10});
    for (int k : keptIndex) kept.push_back({static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k), 10});
    MatcherMinutia fromAll[kPairs], fromKept[kPairs];
    std::memcpy(fromAll, query, sizeof query);
    std::memcpy(fromKept, query, sizeof query);
    const int eAll = fpalgo::FitAffineAlignment(fromAll, kPairs, ref, nullptr, 0, all.data(), kPairs);
    const int eKept = fpalgo::FitAffineAlignment(fromKept, kPairs, ref, nullptr, 0, kept.data(),
                                                 static_cast<int>(kept.size()));
    EXPECT_EQ(eAll, eKept) << c.what;
    EXPECT_EQ(std::memcmp(fromAll, fromKept, sizeof fromAll), 0) << c.what;
    EXPECT_NE(std::memcmp(fromAll, query, sizeof query), 0) << c.what;  // the fit did move them
  }
}

// Three pairs whose query points lie almost on one line: the exact fit
// has a coefficient e of about -129794, far beyond the 32-bit fixed-point
// mapping. The fit is refused instead of converting it (undefined) and
// mapping with overflowing products.
TEST(MatcherFit, DegenerateFitIsRefused) {
  MatcherMinutia query[3] = {}, ref[3] = {};
  const int q[3][2] = {{0, 0}, {255, 1}, {254, 1}};
  const int r[3][2] = {{0, 0}, {255, 511}, {254, 0}};
  std::vector<fpalgo::AssignedPair> pairs;
  for (int k = 0; k < 3; ++k) {
    query[k].x = q[k][0];
    query[k].y = q[k][1];
    ref[k].x = r[k][0];
    ref[k].y = r[k][1];
    pairs.push_back(fpalgo::AssignedPair{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k), 10});
  }
  MatcherMinutia before[3];
  std::memcpy(before, query, sizeof query);
  EXPECT_EQ(fpalgo::FitAffineAlignment(query, 3, ref, nullptr, 0, pairs.data(), 3), 0);
  EXPECT_EQ(std::memcmp(before, query, sizeof query), 0);
}

// The pass's list of matches agreeing with a rotation, four matches a
// step: every list length around the step, angles at the edges of the
// window and across the wrap, against a literal scan. Marks stay untouched
// and nothing is written past the list's last match.
// Weights kept from earlier runs of a pass, at other rotations and moves,
// are the weights worked out anew.
TEST(MatcherSearch, KeptSupportWeightsEqualFreshOnes) {
  const std::vector<Minutia> base = Scatter(2, 40);
  const Template a = fpalgo_test::TemplateFromMinutiae(base, 99, 60);
  const Template b = fpalgo_test::TemplateFromMinutiae(Turned(base, 14, 9, -7), 99, 60);
  PassFixture f(a, b);
  std::vector<std::int16_t> known(static_cast<std::size_t>(f.matches), -1);
  const fpalgo::MatcherTemplate& query = f.state->slotB;
  int weighed = 0;
  for (const int theta : {14, 13, 16, 0, 250, 14, 128}) {
    fpalgo::MatcherMinutia turned[fpalgo::kMatcherMaxMinutiae];
    int cy = 180, cx = 180;
    fpalgo::RotateMinutiae(turned, query.minutiae, query.count, cy, cx, theta);
    int candidates[4][2] = {};
    fpalgo::SingularPair none[1];
    fpalgo::VoteTranslations(turned, f.state->slotA.minutiae, nullptr, nullptr, none, 0, f.area->matches,
                             f.matches, cy, cx, theta, f.area->offsetX, f.area->offsetY, candidates);
    // The best move, then a few pixels beside it.
    for (const auto& [dx, dy] : {std::pair{candidates[0][1], candidates[0][0]}, std::pair{2, -1}, std::pair{-5, 4}}) {
      fpalgo::TranslateMinutiae(turned, query.count, dx, dy);
      std::uint16_t agreeing[fpalgo::kPairCapacity + 1];
      const int n = fpalgo::ListAgreeingMatches(f.area->matches, f.matches, theta, agreeing);
      const int fresh = fpalgo::TranslationSupport(f.state->slotA.minutiae, turned, f.area->lists[0],
                                                   f.area->matches, agreeing, n);
      std::vector<int> freshWeights;
      for (int e = 0; e < n; ++e) freshWeights.push_back(f.area->matches[agreeing[e]].support);
      const int kept = fpalgo::TranslationSupport(f.state->slotA.minutiae, turned, f.area->lists[0],
                                                  f.area->matches, agreeing, n, known.data());
      EXPECT_EQ(kept, fresh) << theta << " " << dx;
      for (int e = 0; e < n; ++e) {
        EXPECT_EQ(f.area->matches[agreeing[e]].support, freshWeights[static_cast<std::size_t>(e)]) << theta;
      }
      weighed += fresh > 0;
    }
  }
  EXPECT_GT(weighed, 3);  // the scene has support to keep
}

// The support at a move from the ends as the vote leaves them equals the
// support of the turned query moved there: the same sum, the same weights
// for the close matches and none for the others, and the weights it keeps
// are those worked out anew.
TEST(MatcherFit, MovedSupportEqualsSupportOfTheMovedQuery) {
  const std::vector<Minutia> base = Scatter(2, 40);
  const Template a = fpalgo_test::TemplateFromMinutiae(base, 99, 60);
  const Template b = fpalgo_test::TemplateFromMinutiae(Turned(base, 14, 9, -7), 99, 60);
  PassFixture f(a, b);
  const MatcherMinutia* ref = f.state->slotA.minutiae;
  const fpalgo::MatcherTemplate& query = f.state->slotB;
  std::vector<std::int16_t> known(static_cast<std::size_t>(f.matches), -1);
  int supported = 0;
  for (const int theta : {14, 13, 0, 250, 128}) {
    SCOPED_TRACE(theta);
    fpalgo::MatcherMinutia turned[fpalgo::kMatcherMaxMinutiae];
    int cy = 180, cx = 180;
    fpalgo::RotateMinutiae(turned, query.minutiae, query.count, cy, cx, theta);
    std::uint16_t agreeing[fpalgo::kPairCapacity + 1];
    const int n = fpalgo::ListAgreeingMatches(f.area->matches, f.matches, theta, agreeing);
    std::vector<fpalgo::TurnedEnds> ends(static_cast<std::size_t>(n) + 7);
    std::vector<std::uint16_t> endMatch;
    for (int e = 0; e < n; ++e) {
      const PairMatch& m = f.area->matches[agreeing[e]];
      const auto turn = [&](int r, int q) {
        return std::abs(static_cast<std::int8_t>(ref[r].direction - turned[q].direction));
      };
      if (turn(m.refI, m.query1) > 16 || turn(m.refJ, m.query2) > 16) continue;
      ends[endMatch.size()] = {ref[m.refI].y - turned[m.query1].y, ref[m.refI].x - turned[m.query1].x,
                               ref[m.refJ].y - turned[m.query2].y, ref[m.refJ].x - turned[m.query2].x};
      endMatch.push_back(agreeing[e]);
    }
    const int endCount = static_cast<int>(endMatch.size());
    int candidates[4][2] = {};
    fpalgo::SingularPair none[1];
    fpalgo::VoteTranslations(turned, ref, nullptr, nullptr, none, 0, f.area->matches, f.matches, cy, cx, theta,
                             f.area->offsetX, f.area->offsetY, candidates);
    // The best move, a few pixels beside it, and none.
    const int y0 = candidates[0][0], x0 = candidates[0][1];
    for (const auto& [dy, dx] : {std::pair{y0, x0}, std::pair{y0 + 3, x0 - 2}, std::pair{y0 - 9, x0 + 6},
                                 std::pair{y0 + 14, x0}, std::pair{0, 0}}) {
      SCOPED_TRACE(testing::Message() << dy << " " << dx);
      fpalgo::MatcherMinutia moved[fpalgo::kMatcherMaxMinutiae];
      std::copy(turned, turned + query.count, moved);
      fpalgo::TranslateMinutiae(moved, query.count, dx, dy);
      const int fresh = fpalgo::TranslationSupport(ref, moved, f.area->lists[0], f.area->matches, agreeing, n);
      std::vector<std::uint16_t> close(static_cast<std::size_t>(endCount) + 8);
      int closeCount = -1;
      const int sum = fpalgo::MovedSupport(ref, turned, f.area->lists[0], f.area->matches, ends.data(),
                                           endMatch.data(), endCount, dy, dx, known.data(), close.data(),
                                           &closeCount);
      EXPECT_EQ(sum, fresh);
      std::vector<std::uint16_t> narrowClose(static_cast<std::size_t>(endCount) + 8);
      int narrowCount = -1;
      EXPECT_EQ(fpalgo::MovedSupportNarrow(ref, turned, f.area->lists[0], f.area->matches, ends.data(),
                                           endMatch.data(), endCount, dy, dx, known.data(), narrowClose.data(),
                                           &narrowCount),
                sum);
      ASSERT_EQ(narrowCount, closeCount);
      EXPECT_TRUE(std::equal(close.begin(), close.begin() + closeCount, narrowClose.begin()));
      std::vector<int> weight(static_cast<std::size_t>(f.matches), 0);
      for (int w = 0; w < closeCount; ++w) {
        ASSERT_LT(close[static_cast<std::size_t>(w)], endCount);
        if (w > 0) {
          EXPECT_LT(close[static_cast<std::size_t>(w - 1)], close[static_cast<std::size_t>(w)]);
        }
        const int k = endMatch[close[static_cast<std::size_t>(w)]];
        weight[static_cast<std::size_t>(k)] = known[static_cast<std::size_t>(k)];
      }
      for (int e = 0; e < n; ++e) {
        EXPECT_EQ(f.area->matches[agreeing[e]].support, weight[agreeing[e]]) << agreeing[e];
      }
      supported += fresh > 0;
    }
  }
  EXPECT_GT(supported, 8);  // the scene has support at several moves
}

TEST(MatcherSearch, AgreeingListEqualsALiteralScan) {
  std::mt19937 rng(11);
  for (const int count : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 64, 1397, 1398, 1399}) {
    for (const int theta : {0, 9, 200, 247, 255}) {
      SCOPED_TRACE(testing::Message() << count << " " << theta);
      std::vector<PairMatch> m(static_cast<std::size_t>(count));
      std::vector<std::uint16_t> expected;
      for (int k = 0; k < count; ++k) {
        PairMatch& p = m[static_cast<std::size_t>(k)];
        p.queryAngle = static_cast<std::uint8_t>(rng());
        // Half within a few of the edges of the window, half anywhere.
        const int off = rng() % 2 ? static_cast<int>(rng() % 24) - 12 : static_cast<int>(rng() % 256);
        p.refPhi = static_cast<std::uint8_t>(p.queryAngle + theta + off);
        p.agrees = 0xEE;
        if (std::abs(static_cast<std::int8_t>(p.refPhi - p.queryAngle - theta)) <= 9) {
          expected.push_back(static_cast<std::uint16_t>(k));
        }
      }
      std::vector<std::uint16_t> listed(static_cast<std::size_t>(count) + 1, 0xABCD);
      const int n = fpalgo::ListAgreeingMatches(m.data(), count, theta, listed.data());
      ASSERT_EQ(n, static_cast<int>(expected.size()));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), listed.begin()));
      EXPECT_EQ(listed[static_cast<std::size_t>(count)], 0xABCD);
      for (const PairMatch& p : m) EXPECT_EQ(p.agrees, 0xEE);
      // The same list with the turns, and the same again from the turns
      // alone, whatever lies past the last turn.
      std::vector<std::uint8_t> turns(static_cast<std::size_t>(count) + 16, 0x5A);
      for (auto list : {fpalgo::ListAgreeingMatchesNarrow, fpalgo::ListAgreeingMatches}) {
        std::fill(listed.begin(), listed.end(), 0xABCD);
        std::fill(turns.begin(), turns.end(), 0x5A);
        ASSERT_EQ(list(m.data(), count, theta, listed.data(), turns.data()), n);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), listed.begin()));
        EXPECT_EQ(listed[static_cast<std::size_t>(count)], 0xABCD);
        for (int k = 0; k < count; ++k) {
          const PairMatch& p = m[static_cast<std::size_t>(k)];
          EXPECT_EQ(turns[static_cast<std::size_t>(k)], static_cast<std::uint8_t>(p.refPhi - p.queryAngle)) << k;
        }
        EXPECT_EQ(turns[static_cast<std::size_t>(count)], 0x5A);
      }
      for (std::size_t k = static_cast<std::size_t>(count); k < turns.size(); ++k) {
        turns[k] = static_cast<std::uint8_t>(theta + (k % 2 ? 0 : 9));
      }
      std::vector<std::uint16_t> fromTurns(static_cast<std::size_t>(count) + 16, 0xABCD);
      ASSERT_EQ(fpalgo::ListAgreeingTurns(turns.data(), count, theta, fromTurns.data()), n);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fromTurns.begin()));
    }
  }
}

// Singular pairs whose offsets fall near or past the ends of the offset
// histograms: the bins outside it are skipped, never written.
TEST(MatcherSearch, SingularVotesStayInsideTheHistograms) {
  fpalgo::MatcherSingularPoint q[2] = {}, r[2] = {};
  q[0].x = 255;
  q[0].y = 511;
  r[0].x = 0;
  r[0].y = 0;
  q[1].x = 0;
  q[1].y = 0;
  r[1].x = 255;
  r[1].y = 511;
  struct Guarded {
    std::int32_t before[16];
    std::int32_t bins[1024];
    std::int32_t after[16];
  };
  auto x = std::make_unique<Guarded>();
  auto y = std::make_unique<Guarded>();
  *x = Guarded{};
  *y = Guarded{};
  fpalgo::SingularPair pairs[2] = {{0, 0}, {1, 1}};
  int candidates[4][2];
  // Centre corrections of a half turn push the offsets further out.
  for (const int c : {-360, 0, 360}) {
    fpalgo::VoteTranslations(nullptr, nullptr, q, r, pairs, 2, nullptr, 0, c, c, 0, x->bins, y->bins,
                             candidates);
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(x->before[k], 0);
      EXPECT_EQ(x->after[k], 0);
      EXPECT_EQ(y->before[k], 0);
      EXPECT_EQ(y->after[k], 0);
    }
  }
}

TEST(MatcherFit, SupportOnlyForEndsNearInPositionAndDirection) {
  // Both ends of one match moved alike, so that only nearness decides:
  // within 15 in distance (squared 225) and 16 in direction, also across
  // the wrap of directions, and never for differences so large that their
  // squares would not fit 32 bits.
  struct Case {
    int dx, dy, turn;
    bool near;
  };
  const Case cases[] = {
      {0, 0, 0, true},        {15, 0, 0, true},      {-15, 0, 0, true},      {0, 15, 0, true},
      {16, 0, 0, false},      {0, -16, 0, false},    {9, 12, 0, true},       {-12, 9, 0, true},
      {11, 11, 0, false},     {10, -12, 0, false},   {0, 0, 16, true},       {0, 0, -16, true},
      {0, 0, 17, false},      {0, 0, -17, false},    {0, 0, 128, false},     {0, 0, 256, true},
      {0, 0, 256 + 17, false}, {40000, 0, 0, false}, {0, -40000, 0, false},  {65536, 0, 0, false},
      {65536, 65536, 0, false}, {-65536, 5, 0, false}, {46341, 46341, 0, false}, {-40000, -40000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << " " << c.dy << " " << c.turn);
    // Directions 250 and 4 on the reference, so that turns cross the wrap.
    MatcherMinutia ref[2] = {{100, 100, 250, 63, 0, 0, 0}, {100, 120, 4, 63, 0, 0, 0}};
    MatcherMinutia query[2] = {ref[0], ref[1]};
    for (MatcherMinutia& q : query) {
      q.x += c.dx;
      q.y += c.dy;
      q.direction = (q.direction + static_cast<std::uint32_t>(c.turn)) & 0xFF;
    }
    MinutiaPair pair{};
    pair.d = 400;
    pair.n = 20;
    pair.alphaPlus12 = 12;
    pair.betaMinus116 = 12;
    MinutiaPair refPairs[1] = {pair}, queryPairs[1] = {pair};
    fpalgo::PassLists lists{};
    lists.reference = refPairs;
    lists.referenceCount = 1;
    lists.query = queryPairs;
    lists.queryCount = 1;
    PairMatch m[2] = {};
    m[0].refJ = 1;
    m[0].query2 = 1;
    m[0].agrees = 1;
    m[0].support = 77;  // from an earlier alignment: cleared or replaced
    m[1] = m[0];
    m[1].agrees = 0;  // not under test: keeps its weight
    const std::uint16_t listed[1] = {0};
    const int sum = fpalgo::TranslationSupport(ref, query, lists, m, listed, 1);
    EXPECT_EQ(sum, m[0].support);
    EXPECT_EQ(m[0].support > 0, c.near);
    EXPECT_EQ(fpalgo::TranslationSupport(ref, query, lists, m, 2), sum);
    EXPECT_EQ(m[1].support, 77);
    // The same from the ends of a query placed elsewhere and moved there,
    // when the directions agree, as the ends given to it do.
    if (std::abs(static_cast<std::int8_t>(c.turn)) <= 16) {
      for (const int shift : {0, 300, -2000}) {
        const int qy = query[0].y - shift, qx = query[0].x + shift;
        const int ry = query[1].y - shift, rx = query[1].x + shift;
        fpalgo::TurnedEnds ends[8] = {};
        ends[0] = {ref[0].y - qy, ref[0].x - qx, ref[1].y - ry, ref[1].x - rx};
        const std::uint16_t endMatch[1] = {0};
        for (auto moved : {fpalgo::MovedSupport, fpalgo::MovedSupportNarrow}) {
          std::int16_t known[2] = {-1, -1};
          std::uint16_t close[9] = {};
          int closeCount = -1;
          EXPECT_EQ(moved(ref, query, lists, m, ends, endMatch, 1, shift, -shift, known, close, &closeCount), sum);
          EXPECT_EQ(closeCount, c.near ? 1 : 0);
          EXPECT_EQ(known[0], c.near ? sum : -1);
        }
      }
    }
  }
}

TEST(MatcherFit, AssignmentTieGoesToTheFirstCell) {
  // Reference 0 gathers query 0 and query 3 with equal weight: query 0's
  // cell was added first and wins.
  auto area = std::make_unique<fpalgo::AssignmentArea>();
  PairMatch m[3] = {};
  m[0].refI = 0;
  m[0].refJ = 1;
  m[0].query1 = 0;
  m[0].query2 = 1;
  m[1].refI = 0;
  m[1].refJ = 2;
  m[1].query1 = 3;
  m[1].query2 = 2;
  for (PairMatch& p : m) {
    p.agrees = 1;
    p.support = 50;
  }
  m[1].queryPos = 5;
  // A record that does not agree with the rotation under test keeps the
  // weight an earlier rotation gave it; it takes no part.
  m[2] = m[1];
  m[2].query1 = 2;
  m[2].query2 = 3;
  m[2].support = 200;
  m[2].agrees = 0;
  int partial = 0, count = 0;
  fpalgo::AssignedPair assigned[fpalgo::kMatcherMaxMinutiae];
  const int total = fpalgo::AssignPairMatches(&partial, &count, assigned, *area, 3, 4, 5, m, 3);
  EXPECT_EQ(total, 50);
  EXPECT_EQ(partial, 50);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(assigned[0].query, 0);
  EXPECT_EQ(assigned[0].ref, 0);
  EXPECT_EQ(assigned[1].query, 1);
  EXPECT_EQ(assigned[1].ref, 1);
  // The same from the list of the matches with support alone.
  const std::uint16_t supported[2] = {0, 1};
  partial = count = 0;
  EXPECT_EQ(fpalgo::AssignSupportedMatches(&partial, &count, assigned, *area, 3, 4, 5, m, supported, 2), 50);
  EXPECT_EQ(partial, 50);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(assigned[0].ref, 0);
  EXPECT_EQ(assigned[1].ref, 1);
}

TEST(MatcherScore, InsideHull) {
  const int square[4][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const int line[3][2] = {{0, 0}, {5, 5}, {10, 10}};
  EXPECT_EQ(fpalgo::InsideHull(square, 4, 5, 5), 1);
  EXPECT_EQ(fpalgo::InsideHull(square, 4, 10, 5), 1);  // on an edge
  EXPECT_EQ(fpalgo::InsideHull(square, 4, 0, 0), 1);   // a corner
  EXPECT_EQ(fpalgo::InsideHull(square, 4, 11, 5), 0);
  EXPECT_EQ(fpalgo::InsideHull(line, 3, 5, 5), 0);     // three points on one line
  EXPECT_EQ(fpalgo::InsideHull(square, 2, 1, 0), 0);
}

TEST(MatcherScore, InsideHullWhateverThePointOrder) {
  // A pentagon with points inside it, on an edge and sharing rows and
  // columns; the hull must not depend on the order of the points.
  std::vector<std::array<int, 2>> points = {{0, 0},  {20, 0}, {30, 15}, {10, 30}, {-5, 15}, {10, 0},
                                            {10, 15}, {0, 15}, {20, 15}, {10, 5},  {25, 15}};
  struct Query {
    int x, y, inside;
  };
  const Query queries[] = {{10, 10, 1}, {15, 0, 1},  {30, 15, 1}, {31, 15, 0}, {10, 31, 0},
                           {-5, 15, 1}, {-6, 15, 0}, {23, 5, 1},  {24, 5, 0},  {0, -1, 0}};
  std::mt19937 rng(3);
  for (int order = 0; order < 6; ++order) {
    int xy[16][2];
    for (std::size_t k = 0; k < points.size(); ++k) {
      xy[k][0] = points[k][0];
      xy[k][1] = points[k][1];
    }
    for (const Query& q : queries) {
      EXPECT_EQ(fpalgo::InsideHull(xy, static_cast<int>(points.size()), q.x, q.y), q.inside)
          << "order " << order << " at " << q.x << "," << q.y;
    }
    if (order == 0) {
      std::reverse(points.begin(), points.end());
    } else {
      std::shuffle(points.begin(), points.end(), rng);
    }
  }
}

TEST(MatcherScore, InsideHullOfPointsOnTheLineFromFirstToLast) {
  // The first point by row and the last one split the points into two
  // sides; points on the line between them, repeated ends, and a side with
  // no point at all must not change the hull.
  struct Case {
    const char* name;
    std::vector<std::array<int, 2>> points;
    int x, y, inside;
  };
  const std::vector<std::array<int, 2>> wedge = {{0, 0}, {0, 20}, {10, 10}, {0, 10}, {0, 5}};
  const std::vector<std::array<int, 2>> kite = {{5, 0}, {5, 0}, {5, 20}, {5, 20}, {0, 10}, {10, 10}, {5, 10}};
  const Case cases[] = {
      {"wedge inside", wedge, 5, 10, 1},
      {"wedge on the line", wedge, 0, 15, 1},
      {"wedge beside the line", wedge, -1, 10, 0},
      {"wedge past its corner", wedge, 6, 15, 0},
      {"kite inside", kite, 2, 10, 1},
      {"kite on an edge", kite, 10, 10, 1},
      {"kite outside", kite, 9, 4, 0},
      {"one point repeated", {{4, 4}, {4, 4}, {4, 4}}, 4, 4, 0},
      {"a line with repeats", {{0, 0}, {0, 0}, {3, 3}, {6, 6}, {6, 6}}, 3, 3, 0},
  };
  for (const Case& c : cases) {
    int xy[16][2];
    for (std::size_t k = 0; k < c.points.size(); ++k) {
      xy[k][0] = c.points[k][0];
      xy[k][1] = c.points[k][1];
    }
    EXPECT_EQ(fpalgo::InsideHull(xy, static_cast<int>(c.points.size()), c.x, c.y), c.inside) << c.name;
  }
}

// A query scored against a reference, both of quality 60, with the
// search's support D.
fpalgo::ScoreInput ScoreInputOf(const MatcherMinutia* query, int queryCount, const MatcherMinutia* reference,
                                int referenceCount, int support) {
  fpalgo::ScoreInput in{};
  in.query = query;
  in.queryCount = queryCount;
  in.reference = reference;
  in.referenceCount = referenceCount;
  in.qualityA = in.qualityB = 60;
  in.support = support;
  return in;
}

TEST(MatcherScore, RotationPenaltyOfAnAlignmentWithoutOverlap) {
  // One reference minutia: the score is the search's D, only reduced for a
  // large rotation when it is at most 5760.
  auto area = std::make_unique<fpalgo::ScoreArea>();
  MatcherMinutia one[1] = {};
  one[0].x = 100;
  one[0].y = 100;
  struct Case {
    int d, theta, correction, score;
  };
  const Case cases[] = {{3200, 20, 0, 3200},  {3200, 21, 0, 3200 * 63 / 64}, {3200, 15, 6, 3200 * 63 / 64},
                        {3200, 84, 0, 0},     {3200, -84, 0, 0},             {3200, -20, 0, 3200},
                        {6000, 50, 0, 6000},  {5760, 50, 0, (34 * 5760) >> 6}};
  for (const Case& c : cases) {
    fpalgo::ScoreInput in = ScoreInputOf(one, 1, one, 1, c.d);
    in.theta = c.theta & 0xFF;
    in.correction = c.correction;
    EXPECT_EQ(fpalgo::ScoreCorrespondences(in, *area, nullptr), c.score) << c.d << " " << c.theta;
  }
}

TEST(MatcherScore, IdenticalMinutiaeAllPair) {
  Slot s;
  s.Load(fpalgo_test::TemplateFromMinutiae(Scatter(6, 25), 99, 60).data());
  auto area = std::make_unique<fpalgo::ScoreArea>();
  fpalgo::ScoreInput in = ScoreInputOf(s.minutiae, s.t.count, s.minutiae, s.t.count, 3000);
  fpalgo::ScoreParts parts;
  const int score = fpalgo::ScoreCorrespondences(in, *area, &parts);
  EXPECT_EQ(parts.listed, s.t.count);
  EXPECT_EQ(parts.g, 0);
  EXPECT_EQ(parts.h, 0);
  EXPECT_GT(parts.a, 0);
  EXPECT_GT(parts.r, 0);
  EXPECT_GT(score, 3000 * 64 * 12 / 1024);  // the support alone, and more

  // Moving the query 40 pixels leaves reference minutiae unpaired inside it.
  MatcherMinutia moved[fpalgo::kMatcherMaxMinutiae];
  std::memcpy(moved, s.minutiae, sizeof moved);
  fpalgo::TranslateMinutiae(moved, s.t.count, 40, 0);
  in.query = moved;
  fpalgo::ScoreParts apart;
  const int worse = fpalgo::ScoreCorrespondences(in, *area, &apart);
  EXPECT_GT(apart.g + apart.h, 0);
  EXPECT_LT(worse, score);
}

TEST(MatcherScore, EightCellStampsScoreAsTheDispatchedOnes) {
  // Scenes moved about the grids, up to their edges and past them, with
  // every third query minutia pushed off its partner and every fifth
  // turned away, so that both paired and missing stamps land everywhere.
  struct Case {
    std::uint32_t seed;
    int count, dx, dy;
  };
  const Case cases[] = {{1, 25, 0, 0},    {2, 40, 9, -7},    {3, 30, -60, 0},  {4, 30, 300, 220},
                        {5, 60, 150, -70}, {6, 112, 20, 15}, {7, 35, 310, -75}, {8, 20, -45, 230}};
  for (const Case& c : cases) {
    Slot ref;
    ref.Load(fpalgo_test::TemplateFromMinutiae(Scatter(c.seed, c.count), 99, 60).data());
    MatcherMinutia query[fpalgo::kMatcherMaxMinutiae];
    std::memcpy(query, ref.minutiae, sizeof query);
    for (int i = 0; i < ref.t.count; ++i) {
      query[i].x += c.dx + (i % 3 == 0 ? 17 : 0);
      query[i].y += c.dy;
      if (i % 5 == 0) query[i].direction = (query[i].direction + 100) & 0xFF;
    }
    const fpalgo::ScoreInput in = ScoreInputOf(query, ref.t.count, ref.minutiae, ref.t.count, 3000);
    for (const int moved : {0, 1}) {  // the reference moved along too: the common area moves on the grids
      if (moved == 1) fpalgo::TranslateMinutiae(ref.minutiae, ref.t.count, c.dx, c.dy);
      auto dispatched = std::make_unique<fpalgo::ScoreArea>();
      auto narrow = std::make_unique<fpalgo::ScoreArea>();
      fpalgo::ScoreParts got, want;
      EXPECT_EQ(fpalgo::ScoreCorrespondences(in, *dispatched, &got),
                fpalgo::ScoreCorrespondencesNarrow(in, *narrow, &want));
      EXPECT_EQ(std::make_tuple(got.g, got.h, got.dpen, got.r, got.a, got.jc),
                std::make_tuple(want.g, want.h, want.dpen, want.r, want.a, want.jc))
          << c.seed << " moved " << moved;
    }
  }
}

// The bound of a score holds, and a floor only ever stops a scoring whose
// score would not have been above it: what the caller takes, the larger of
// the result and the floor, stays the same, and so does whether the score
// is above 0 when the caller asks for that too.
TEST(MatcherScore, AFloorChangesNothingAboveIt) {
  struct Case {
    std::uint32_t seed;
    int count, dx, dy, pushed, turned;  // every pushed-th minutia moved off, every turned-th turned away
    int theta, support;
    bool singular;
  };
  const Case cases[] = {{1, 25, 0, 0, 0, 0, 0, 3000, false},     {2, 40, 9, -7, 3, 5, 0, 3000, true},
                        {3, 30, -60, 0, 2, 0, 30, 600, false},    {4, 30, 300, 220, 3, 5, 0, 3000, false},
                        {5, 60, 150, -70, 0, 4, 250, 5000, true}, {6, 112, 20, 15, 7, 3, 0, 200, true},
                        {7, 35, 5, -5, 1, 1, 0, 192, false},      {8, 20, -45, 230, 3, 5, 100, 3000, true}};
  for (const Case& c : cases) {
    Slot ref;
    ref.Load(fpalgo_test::TemplateFromMinutiae(Scatter(c.seed, c.count), 99, 60).data());
    if (c.singular) {
      ref.t.singularCount = 2;
      ref.singular[0] = {100, 120, {}, 0, {}};
      ref.singular[1] = {200, 90, {}, 0, {}};
    }
    MatcherMinutia query[fpalgo::kMatcherMaxMinutiae];
    std::memcpy(query, ref.minutiae, sizeof query);
    for (int i = 0; i < ref.t.count; ++i) {
      query[i].x += c.dx + (c.pushed > 0 && i % c.pushed == 0 ? 17 : 0);
      query[i].y += c.dy;
      if (c.turned > 0 && i % c.turned == 0) query[i].direction = (query[i].direction + 100) & 0xFF;
    }
    fpalgo::MatcherSingularPoint querySingular[2] = {{104, 118, {}, 0, {}}, {300, 300, {}, 0, {}}};
    fpalgo::ScoreInput in = ScoreInputOf(query, ref.t.count, ref.minutiae, ref.t.count, c.support);
    in.theta = c.theta;
    if (c.singular) {
      in.refSingular = ref.singular;
      in.refSingularCount = 2;
      in.querySingular = querySingular;
      in.querySingularCount = 2;
    }
    auto area = std::make_unique<fpalgo::ScoreArea>();
    fpalgo::ScoreParts full;
    const int score = fpalgo::ScoreCorrespondences(in, *area, &full);
    EXPECT_LE(score, full.bound) << c.seed;
    for (const std::int64_t floor : {std::int64_t{0}, std::int64_t{score} - 1, std::int64_t{score},
                                     std::int64_t{score} + 1, full.bound, std::int64_t{1} << 40}) {
      if (floor < 0) continue;
      in.floor = floor;
      for (const bool positiveMatters : {false, true}) {
        in.positiveMatters = positiveMatters;
        const int got = fpalgo::ScoreCorrespondences(in, *area, nullptr);
        EXPECT_EQ(std::max<std::int64_t>(got, floor), std::max<std::int64_t>(score, floor)) << c.seed << " " << floor;
        if (positiveMatters) {
          EXPECT_EQ(got > 0, score > 0) << c.seed << " " << floor;
        }
      }
    }
  }
}

TEST(MatcherScore, AKeptReferenceHullFollowsTheReference) {
  // One area scores the alignments of passes and matches in turn: the hull
  // it keeps must be that of the reference at hand, as a fresh area's is.
  Slot a, b;
  a.Load(fpalgo_test::TemplateFromMinutiae(Scatter(6, 25), 99, 60).data());
  b.Load(fpalgo_test::TemplateFromMinutiae(Scatter(8, 25), 99, 60).data());
  MatcherMinutia query[fpalgo::kMatcherMaxMinutiae];
  std::memcpy(query, a.minutiae, sizeof query);
  fpalgo::TranslateMinutiae(query, a.t.count, 30, 10);
  const Slot* steps[] = {&a, &a, &b, &a, &a, &b};
  auto kept = std::make_unique<fpalgo::ScoreArea>();
  for (const Slot* reference : steps) {
    fpalgo::ScoreInput in = ScoreInputOf(query, a.t.count, reference->minutiae, reference->t.count, 3000);
    auto fresh = std::make_unique<fpalgo::ScoreArea>();
    fpalgo::ScoreParts got, want;
    EXPECT_EQ(fpalgo::ScoreCorrespondences(in, *kept, &got), fpalgo::ScoreCorrespondences(in, *fresh, &want));
    EXPECT_EQ(std::make_tuple(got.g, got.h, got.sIn, got.dpen, got.r, got.a, got.jc),
              std::make_tuple(want.g, want.h, want.sIn, want.dpen, want.r, want.a, want.jc))
        << (reference == &a ? "a" : "b");
  }
}

}  // namespace
