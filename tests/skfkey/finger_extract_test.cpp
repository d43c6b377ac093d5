// The key library's host extraction: its own stages, real prints matched by
// fpalgo's matcher, and the digest checked by an independent SHA-1.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <vector>

#include "finger_extract.h"
#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/template.h"
#include "support.h"

namespace {

using Template = std::array<uint8_t, 512>;

// The extraction as the verification runs it: flag set around the call.
int Extract(const std::vector<uint8_t>& image, Template& t) {
  // The flag outlives the call, so it is put back to 0 here; FlagClearGivesZerosWithADigest needs
  // to find it clear.
  tessik::ExtractorFlag() = 1;
  int rc = tessik::ExtractKeyTemplate(image.data(), t.data());
  tessik::ExtractorFlag() = 0;
  return rc;
}

// The digest as the key checks it, with OpenSSL's SHA-1.
void ExpectDigest(const Template& t) {
  // Byte 490 was computed while bytes 490 to 510 were still zero, so they are cleared in a copy to
  // get the same value k again. The layout checked is: template in 0 to 489, k at 490, 20 digest
  // bytes from 491 to 510, check byte at 511.
  Template before = t;
  std::fill(before.begin() + 490, before.begin() + 511, 0);
  const uint8_t k = fpalgo::TemplateCrc8(before.data(), 511);
  EXPECT_EQ(t[490], k);
  uint8_t d[20];
  // The hash covers the 490 template bytes only; k enters the digest through the XOR alone.
  SHA1(t.data(), 490, d);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t[491 + i], d[i] ^ k) << i;
  // The last check byte covers k and the digest too, so it has to be computed after them.
  EXPECT_EQ(t[511], fpalgo::TemplateCrc8(t.data(), 511));
}

// The matcher is set up and released around each comparison. EXPECT is used because ASSERT cannot
// return from a function with a value, and it lets AlgFree run after a failed match.
float Similarity(const Template& a, const Template& b) {
  fpalgo::AlgInit();
  float s = 0;
  EXPECT_EQ(fpalgo::AlgMatch(a.data(), b.data(), &s), fpalgo::kAlgOk);
  fpalgo::AlgFree();
  return s;
}

TEST(KeyExtraction, HalvingTakesEvenPixelsAndDoublingInterpolates) {
  // Even rows hold their column number and odd rows hold 255, so a halving that averaged rows or
  // took an odd one would show. half[5] comes from column 10, and half[128 + 5] from row 2, column
  // 10.
  std::vector<uint8_t> image(92160);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 256; ++x) image[y * 256 + x] = static_cast<uint8_t>(y % 2 ? 255 : x);
  std::vector<uint8_t> half(128 * 180), back(92160);
  tessik::HalveImage(image.data(), half.data());
  EXPECT_EQ(half[0], 0);
  EXPECT_EQ(half[5], 10);
  EXPECT_EQ(half[128 + 5], 10);
  tessik::DoubleImage(half.data(), back.data());
  struct Case { int y, x, value; } cases[] = {
      {0, 10, 10},      // an even pixel is its source
      {0, 11, 11},      // between 10 and 12
      {1, 11, 11},      // four sources: 10, 12, 10, 12
      {0, 255, 254},    // the last column repeats the last source
      {359, 0, 0},      // so does the last row
  };
  for (auto c : cases) EXPECT_EQ(back[c.y * 256 + c.x], c.value) << c.y << "," << c.x;
}

TEST(KeyExtraction, HalfSizeContrastStretchesAroundTheLocalMean) {
  std::vector<uint8_t> flat(128 * 180, 90);
  tessik::NormaliseHalfContrast(flat.data());
  EXPECT_EQ(flat[1000], 90);  // no spread: kept
  std::vector<uint8_t> bars(128 * 180);
  // Vertical bars two pixels wide: columns 0 and 1 are 100, columns 2 and 3 are 140. The pixels
  // checked lie in row 90, away from the edges; column 64 is in a dark bar and goes to 0, column
  // 66 in a light one and goes to 255.
  for (size_t i = 0; i < bars.size(); ++i) bars[i] = (i % 128) / 2 % 2 ? 140 : 100;
  tessik::NormaliseHalfContrast(bars.data());
  EXPECT_EQ(bars[180 * 128 / 2 + 64], 0);
  EXPECT_EQ(bars[180 * 128 / 2 + 66], 255);
}

// HostExtract leaves the buffer alone on -9, while ExtractKeyTemplate returns the same -9 but
// still writes 490 zeros and a valid digest. A correct digest therefore does not mean that the
// extraction succeeded; the return code does.
TEST(KeyExtraction, FlagClearGivesZerosWithADigest) {
  std::vector<uint8_t> image(92160, 128);
  Template t;
  t.fill(0xEE);
  EXPECT_EQ(tessik::HostExtract(image.data(), t.data()), -9);
  EXPECT_EQ(t[0], 0xEE);  // not written
  EXPECT_EQ(tessik::ExtractKeyTemplate(image.data(), t.data()), -9);
  EXPECT_TRUE(std::all_of(t.begin(), t.begin() + 490, [](uint8_t b) { return b == 0; }));
  ExpectDigest(t);
}

TEST(KeyExtraction, AUniformImageGivesTheEmptyTemplateWithItsDigest) {
  std::vector<uint8_t> image(92160, 200);
  Template t;
  ASSERT_EQ(Extract(image, t), 1);
  Template empty{};
  fpalgo::WriteEmptyTemplate(empty.data(), 0x12, 99, 1);
  EXPECT_TRUE(std::equal(empty.begin(), empty.begin() + 490, t.begin()));
  EXPECT_EQ(t[6], 0);
  // The empty template has zeros from 490 to 510, so its check byte at 511 is computed over the
  // same bytes as k.
  EXPECT_EQ(t[490], empty[511]);  // the empty template's own check byte
  ExpectDigest(t);
}

TEST(KeyExtraction, TheDigestFollowsEveryByteBeforeIt) {
  Template t{};
  fpalgo::WriteEmptyTemplate(t.data(), 0x12, 99, 1);
  Template a = t;
  ASSERT_EQ(tessik::AddTemplateDigest(a.data()), 1);
  // The first, a middle and the last byte of the hashed range.
  for (size_t at : {size_t{0}, size_t{100}, size_t{489}}) {
    Template b = t;
    b[at] ^= 1;
    // AddTemplateDigest takes K from byte 511, so the check byte is renewed after the flip.
    fpalgo::StoreTemplateCheckByte(b.data());
    ASSERT_EQ(tessik::AddTemplateDigest(b.data()), 1);
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 491, a.begin() + 511),
              std::vector<uint8_t>(b.begin() + 491, b.begin() + 511)) << at;
  }
  // A different check byte K changes every digest byte.
  Template c = t;
  // The hashed bytes stay the same, so the SHA-1 does too, and the change in K passes straight
  // through the XOR into each digest byte.
  c[511] ^= 0x5A;
  ASSERT_EQ(tessik::AddTemplateDigest(c.data()), 1);
  for (int i = 491; i < 511; ++i) EXPECT_EQ(c[i] ^ a[i], 0x5A) << i;
}

TEST(KeyExtraction, RealPrintsMatchTheirOwnFingerOnly) {
  fpalgo_test::RealPrint p[4];
  const char* names[] = {"fvc2002-db1b/101_1", "fvc2002-db1b/101_2", "fvc2002-db1b/101_3", "fvc2002-db1b/102_1"};
  for (int i = 0; i < 4; ++i)
    if (!fpalgo_test::LoadRealPrint(names[i], p[i])) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
  Template t[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Extract(p[i].image, t[i]), 1) << names[i];
    EXPECT_EQ(t[i][5], 99);
    EXPECT_GE(t[i][19], 7) << names[i];
    ExpectDigest(t[i]);
  }
  // The better of two comparisons with the same finger counts, so one weak impression does not
  // fail the test. The other finger is then held to the same level 3.
  const float genuine = std::max(Similarity(t[0], t[1]), Similarity(t[0], t[2]));
  const float impostor = Similarity(t[0], t[3]);
  EXPECT_TRUE(fpalgo::MatchesAtLevel(genuine, 3)) << genuine;
  EXPECT_FALSE(fpalgo::MatchesAtLevel(impostor, 3)) << impostor;
}

}  // namespace
