/*
 * Tests the 512-byte template: its CRC, the coding of minutiae, packing, the restore steps, the
 * half turn and the refusal of malformed input. Templates mostly come from TemplateFromMinutiae
 * with seeded random minutiae; a test then changes bytes in place and compares with literals or a
 * saved copy. The count is at byte 19, the big-endian length at 20 and 21, three singular point
 * slots from 22, four-byte records from 31, and the check byte at 511 covers all bytes before it.
 * After a manual edit StoreTemplateCheckByte must renew that byte, or the template counts as
 * damaged whatever was edited.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fpalgo/template.h"
#include "support.h"

namespace {

using fpalgo_test::Minutia;
using fpalgo_test::Template;
using fpalgo_test::TemplateFromMinutiae;

// Positions stay at least 8 pixels inside the 256 x 360 frame. The braces fix the order of the
// four draws, but the distributions may give other values with another standard library, so no
// test should rely on particular ones.
std::vector<Minutia> RandomMinutiae(std::mt19937& rng, int count) {
  std::uniform_int_distribution<int> x(8, 247), y(8, 351), a(0, 255), kind(1, 2);
  std::vector<Minutia> out;
  for (int i = 0; i < count; ++i) out.push_back(Minutia{x(rng), y(rng), a(rng), kind(rng)});
  return out;
}

// A template in a heap buffer of exactly 512 bytes, so that AddressSanitizer
// reports any access past it.
std::vector<std::uint8_t> Exact(const Template& t) { return {t.begin(), t.end()}; }

// Ties the CRC to a value from outside; the next test only compares it with a second
// implementation written here.
TEST(TemplateCrc8, CheckValueOfTheCatalogue) {
  const char* text = "123456789";
  EXPECT_EQ(fpalgo::TemplateCrc8(reinterpret_cast<const std::uint8_t*>(text), 9), 0xBC);
}

// The table-driven CRC works on several bytes at once: every length, so
// every split into whole blocks and a tail, against the bit-by-bit rule.
TEST(TemplateCrc8, EveryLengthAgreesWithBitwiseDefinition) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> bytes(512);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Before each check this holds the CRC of the first length bytes, so every round adds one byte
  // instead of starting over. The CRC of no bytes is 0.
  std::uint8_t expected = 0;
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    ASSERT_EQ(fpalgo::TemplateCrc8(bytes.data(), length), expected) << length;
    // The full length has been checked by now, and bytes[512] would lie past the end.
    if (length == bytes.size()) break;
    expected ^= bytes[length];
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit decides whether the polynomial is applied after the shift: 0x80 becomes 0x100,
      // then 0x1D5, and the cast keeps 0xD5.
      expected = static_cast<std::uint8_t>((expected & 0x80) ? (expected << 1) ^ 0xD5 : (expected << 1));
    }
  }
}

TEST(EmptyTemplate, BytesForFingerCodes) {
  for (const std::uint8_t code : {std::uint8_t{99}, std::uint8_t{7}}) {
    Template t;
    // A fill that is neither 0x00 nor 0xFF exposes any byte the writer forgets.
    t.fill(0xAA);
    fpalgo::WriteEmptyTemplate(t.data(), fpalgo::kAlgorithmCode, code, fpalgo::kTemplateKind);
    const std::uint8_t head[] = {0x43, 0x01, 0x12, 0x0E, 0x01, code, 0x00};
    EXPECT_EQ(std::memcmp(t.data(), head, sizeof head), 0);
    for (int i = 7; i <= 18; ++i) EXPECT_EQ(t[i], 0xFF) << i;
    // This range includes the count and the length, so an empty template has length 0, unlike one
    // emptied by the turn, which has 9.
    for (int i = 19; i <= 510; ++i) ASSERT_EQ(t[i], 0x00) << i;
    EXPECT_EQ(t[511], fpalgo::TemplateCrc8(t.data(), 511));
  }
}

TEST(PackedTemplate, CountAndBigEndianLength) {
  std::mt19937 rng(1);
  const Template t = TemplateFromMinutiae(RandomMinutiae(rng, 7), 99, 60);
  EXPECT_EQ(t[19], 0x07);
  EXPECT_EQ(t[20], 0x00);
  // The length is 9 plus 4 per minutia: 7 give 37, which is 0x25.
  EXPECT_EQ(t[21], 0x25);
  const Template full = TemplateFromMinutiae(RandomMinutiae(rng, 100), 99, 60);
  EXPECT_EQ(full[19], 100);
  // 9 + 4 * 100 = 409 needs the high byte, which the smaller template leaves at 0.
  EXPECT_EQ((full[20] << 8) | full[21], 409);
  for (int i = 31 + 400; i <= 510; ++i) ASSERT_EQ(full[i], 0) << i;
}

TEST(MinutiaRecord, NinthBitsOfRowAndDirection) {
  struct Case {
    fpalgo::TemplateMinutia m;
    std::uint8_t bytes[4];
  };
  // Row and direction keep their low eight bits in bytes 1 and 2, and their ninth bits in bits 0
  // and 1 of the flag byte. Row 300 is 256 + 44, so 0x2C with bit 0 set; direction 270 is 256 +
  // 14, so 0x0E with bit 1 set. The writer sets the six upper flag bits, hence 0xFC to 0xFF.
  const Case cases[] = {
      {{17, 300, 270}, {17, 0x2C, 0x0E, 0xFF}},
      {{0, 0, 0}, {0, 0, 0, 0xFC}},
      {{255, 255, 255}, {255, 255, 255, 0xFC}},
      {{128, 256, 100}, {128, 0, 100, 0xFD}},
      {{5, 359, 359}, {5, 0x67, 0x67, 0xFF}},
  };
  for (const Case& c : cases) {
    std::uint8_t r[4];
    fpalgo::WriteMinutiaRecord(r, c.m);
    EXPECT_EQ(std::memcmp(r, c.bytes, 4), 0) << c.m.x << "," << c.m.y << "," << c.m.direction;
    // Reads the literal bytes and not r, so that matching mistakes in writer and reader cannot
    // cancel out.
    const fpalgo::TemplateMinutia back = fpalgo::ReadMinutiaRecord(c.bytes);
    EXPECT_EQ(back.x, c.m.x);
    EXPECT_EQ(back.y, c.m.y);
    EXPECT_EQ(back.direction, c.m.direction);
  }
  // Readers ignore bits 2..7 of the flag byte.
  const std::uint8_t odd[4] = {1, 2, 3, 0x01};
  EXPECT_EQ(fpalgo::ReadMinutiaRecord(odd).y, 258);
  EXPECT_EQ(fpalgo::ReadMinutiaRecord(odd).direction, 3);
}

TEST(MinutiaDirection, UnitsToTemplateDegrees) {
  // The template counts degrees the opposite way round: a quarter turn of 64 units becomes 270.
  // One unit is about 1.4 degrees, rounded to 1, hence 359; zero must stay 0 and not become 360.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 359}, {64, 270}, {128, 180}, {192, 90}, {255, 1}};
  for (const auto& [a, t] : cases) {
    EXPECT_EQ(fpalgo::DirectionToDegrees(static_cast<std::uint8_t>(a)), t) << a;
  }
}

TEST(PackTemplate, EmptyListLeavesZeroBuffer) {
  fpalgo::PackedMinutiae packed{};
  Template t;
  t.fill(0xAA);
  // Packing nothing still answers 1, but leaves all zeros without the header that
  // WriteEmptyTemplate writes.
  EXPECT_EQ(fpalgo::PackTemplate(packed, fpalgo::kAlgorithmCode, 99, t.data()), 1);
  for (std::uint8_t b : t) ASSERT_EQ(b, 0);
}

// What the packer writes, the matcher's restore steps give back: the
// extraction's positions and directions and the quality the stage gave.
TEST(OwnTemplateTransform, RestoreInvertsThePacker) {
  std::mt19937 rng(7);
  const int qualities[] = {0, 1, 3, 5, 10, 11, 20, 55, 99, 100};
  for (int round = 0; round < 200; ++round) {
    // Gives 7 to 100 minutiae, the upper end being the most that TemplateFromMinutiae accepts.
    const int count = 7 + static_cast<int>(rng() % 94);
    const std::vector<Minutia> ms = RandomMinutiae(rng, count);
    // Cycles through the list, so each quality is met twenty times with varying counts.
    const int quality = qualities[round % 10];
    std::vector<std::uint8_t> t = Exact(TemplateFromMinutiae(ms, 3, quality));
    ASSERT_EQ(fpalgo::RestoreOwnTemplate(t.data()), 0);
    ASSERT_EQ(fpalgo::RestoreTemplateQuality(t.data()), 0);
    // Both restore steps rewrite bytes under the CRC, so the check byte must fit again once they
    // are done.
    ASSERT_TRUE(fpalgo::TemplateCheckByteValid(t.data()));
    EXPECT_EQ(t[6], quality) << "count " << count;
    for (int i = 0; i < count; ++i) {
      const fpalgo::TemplateMinutia m = fpalgo::ReadMinutiaRecord(t.data() + 31 + 4 * i);
      ASSERT_EQ(m.x, ms[i].x);
      ASSERT_EQ(m.y, ms[i].y);
      // The record holds degrees, so the original direction is converted before it is compared.
      ASSERT_EQ(m.direction, fpalgo::DirectionToDegrees(static_cast<std::uint8_t>(ms[i].direction)));
    }
  }
}

TEST(OwnTemplateTransform, RestoreLeavesOtherFormatsAlone) {
  std::mt19937 rng(3);
  Template t = TemplateFromMinutiae(RandomMinutiae(rng, 9), 99, 50);
  // The check byte is left stale, yet the answer is 0 and not -1: the format byte is looked at
  // before the CRC.
  t[3] = 0x0F;
  const Template before = t;
  EXPECT_EQ(fpalgo::RestoreOwnTemplate(t.data()), 0);
  EXPECT_EQ(t, before);
}

TEST(RotateTemplate180, TurnedTwiceIsTheOriginal) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    const Template original = TemplateFromMinutiae(RandomMinutiae(rng, 7 + round % 94), 5, 70);
    std::vector<std::uint8_t> t = Exact(original);
    fpalgo::RotateTemplate180(t.data());
    ASSERT_TRUE(fpalgo::TemplateCheckByteValid(t.data()));
    fpalgo::RotateTemplate180(t.data());
    // Compares all 512 bytes, so the quality, the unused slots and the check byte must come back
    // too.
    ASSERT_EQ(std::memcmp(t.data(), original.data(), 512), 0) << round;
  }
}

TEST(RotateTemplate180, TurnsPositionsDirectionsAndSingularPoints) {
  Template t = TemplateFromMinutiae({}, 99, 0);
  fpalgo::WriteMinutiaRecord(t.data() + 31, {10, 20, 30});
  fpalgo::WriteMinutiaRecord(t.data() + 35, {200, 300, 270});
  t[19] = 2;
  t[20] = 0;
  // The length must match the count set above: 9 + 4 * 2 = 17.
  t[21] = 17;
  // Each slot is x, the low eight bits of y, and a flag byte whose bit 0 is the ninth bit of y: 44
  // with 0xFF means 256 + 44 = 300.
  const std::uint8_t slots[9] = {5, 6, 0xFE, 100, 44, 0xFF, 0, 0, 0};  // (5,6), (100,300)
  std::memcpy(t.data() + 22, slots, 9);
  fpalgo::StoreTemplateCheckByte(t.data());
  fpalgo::RotateTemplate180(t.data());
  const fpalgo::TemplateMinutia a = fpalgo::ReadMinutiaRecord(t.data() + 31);
  const fpalgo::TemplateMinutia b = fpalgo::ReadMinutiaRecord(t.data() + 35);
  // The turn maps x to 255 - x and y to 359 - y, and adds 180 degrees modulo 360, so direction 270
  // becomes 90.
  EXPECT_EQ(a.x, 245);
  EXPECT_EQ(a.y, 339);
  EXPECT_EQ(a.direction, 210);
  EXPECT_EQ(b.x, 55);
  EXPECT_EQ(b.y, 59);
  EXPECT_EQ(b.direction, 90);
  // (5, 6) becomes (250, 353), and 353 is 256 + 0x61, so its flag turns to 0xFF; (100, 300)
  // becomes (155, 59) and loses the ninth bit.
  const std::uint8_t turned[9] = {250, 0x61, 0xFF, 155, 59, 0xFE, 0, 0, 0};
  EXPECT_EQ(std::memcmp(t.data() + 22, turned, 9), 0);
  EXPECT_EQ(t[21], 17);
}

// A point in the second slot behind an unusable first slot moves to the
// first slot; the second slot must not keep the unturned point.
TEST(RotateTemplate180, NoUnturnedSingularPointStaysBehind) {
  Template t = TemplateFromMinutiae({{50, 60, 0, 1}, {70, 80, 0, 1}}, 99, 0);
  // The first slot counts as unusable with its x of 0; the other two hold (10, 20) and (30, 40).
  const std::uint8_t slots[9] = {0, 9, 0xFE, 10, 20, 0xFE, 30, 40, 0xFE};
  std::memcpy(t.data() + 22, slots, 9);
  fpalgo::StoreTemplateCheckByte(t.data());
  fpalgo::RotateTemplate180(t.data());
  // The remaining points move up in order: (245, 339) is stored as 245, 83, 0xFF and (225, 319) as
  // 225, 63, 0xFF. The last slot is cleared, or (30, 40) would remain there unturned.
  const std::uint8_t turned[9] = {245, 83, 0xFF, 225, 63, 0xFF, 0, 0, 0};
  EXPECT_EQ(std::memcmp(t.data() + 22, turned, 9), 0);
}

TEST(RotateTemplate180, BadCheckByteLeavesValidTemplateWithoutMinutiae) {
  std::mt19937 rng(5);
  Template t = TemplateFromMinutiae(RandomMinutiae(rng, 12), 99, 40);
  t[511] ^= 0x5A;
  const Template before = t;
  fpalgo::RotateTemplate180(t.data());
  EXPECT_EQ(t[19], 0);
  EXPECT_EQ(t[20], 0);
  // Length 9 is what the length rule gives for no minutiae.
  EXPECT_EQ(t[21], 9);
  EXPECT_TRUE(fpalgo::TemplateCheckByteValid(t.data()));
  for (int i = 0; i < 511; ++i) {
    // Only count, length and check byte may change. The old records stay in the buffer, so a
    // reader must go by the count.
    if (i < 19 || i > 21) {
      ASSERT_EQ(t[i], before[i]) << i;
    }
  }
}

// Templates from web pages: every malformed one is refused by the restore
// (-1, unchanged) and loses its minutiae in the turn; nothing is read or
// written past the 512 bytes.
TEST(BadTemplates, RefusedWithoutReadingPastTheRecord) {
  std::mt19937 rng(9);
  const Template good = TemplateFromMinutiae(RandomMinutiae(rng, 20), 99, 50);
  struct Case {
    const char* what;
    void (*spoil)(std::uint8_t*);
    // True where the bad value itself must cause the refusal; with a stale check byte the CRC
    // would reject the template first and the range check would go untested.
    bool fixCheckByte;
  };
  // 120 records would end at byte 510, just before the check byte; 121 would run to byte 514, past
  // the buffer. A value of 144 with its ninth bit set is 400, and 104 gives 360, one more than the
  // largest valid direction.
  const Case cases[] = {
      {"bad check byte", [](std::uint8_t* t) { t[511] ^= 1; }, false},
      {"count 121", [](std::uint8_t* t) { t[19] = 121; }, true},
      {"count 255", [](std::uint8_t* t) { t[19] = 255; }, true},
      {"row 400", [](std::uint8_t* t) { t[31 + 4 * 3 + 1] = 144; t[31 + 4 * 3 + 3] |= 1; }, true},
      {"direction 400", [](std::uint8_t* t) { t[31 + 2] = 144; t[31 + 3] |= 2; }, true},
      {"direction 360", [](std::uint8_t* t) { t[31 + 2] = 104; t[31 + 3] |= 2; }, true},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> t = Exact(good);
    c.spoil(t.data());
    if (c.fixCheckByte) fpalgo::StoreTemplateCheckByte(t.data());
    const std::vector<std::uint8_t> before = t;
    EXPECT_EQ(fpalgo::RestoreOwnTemplate(t.data()), -1) << c.what;
    EXPECT_EQ(t, before) << c.what;
    // The refused restore left the buffer as it was, so the turn meets the same malformed
    // template.
    fpalgo::RotateTemplate180(t.data());
    EXPECT_EQ(t[19], 0) << c.what;
    EXPECT_TRUE(fpalgo::TemplateCheckByteValid(t.data())) << c.what;
  }
}

// The one-step restore of a copy gives the bytes and answer of the two
// steps, the check byte included: also when the records are refused but
// the quality still moves, and for other formats.
TEST(OwnTemplateTransform, OneStepRestoreEqualsBothSteps) {
  std::mt19937 rng(17);
  struct Case {
    const char* what;
    int quality;
    void (*spoil)(std::uint8_t*);
  };
  const Case cases[] = {
      {"low quality", 5, [](std::uint8_t*) {}},
      {"quality 60", 60, [](std::uint8_t*) {}},
      {"quality 100", 100, [](std::uint8_t*) {}},
      {"bad check byte, quality 60", 60, [](std::uint8_t* t) { t[511] ^= 1; }},
      {"bad check byte, low quality", 3, [](std::uint8_t* t) { t[511] ^= 1; }},
      {"row 400", 60, [](std::uint8_t* t) { t[31 + 1] = 144; t[31 + 3] |= 1; fpalgo::StoreTemplateCheckByte(t); }},
      {"empty list", 60, [](std::uint8_t* t) { t[19] = 0; fpalgo::StoreTemplateCheckByte(t); }},
      {"other format", 60, [](std::uint8_t* t) { t[3] = 0x0F; fpalgo::StoreTemplateCheckByte(t); }},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> two = Exact(TemplateFromMinutiae(RandomMinutiae(rng, 21), 99, c.quality));
    c.spoil(two.data());
    // Copied after the spoiling, so both ways start from identical bytes.
    std::vector<std::uint8_t> one = two;
    const int first = fpalgo::RestoreOwnTemplate(two.data());
    // Runs even when the records were refused. Its own answer is dropped, because the one-step
    // restore reports only that of the record step.
    fpalgo::RestoreTemplateQuality(two.data());
    EXPECT_EQ(fpalgo::RestoreOwnTemplateAndQuality(one.data()), first) << c.what;
    EXPECT_EQ(one, two) << c.what;
  }
}

TEST(BadTemplates, RestoreRefusesWrongHeaderAndEmptyList) {
  std::mt19937 rng(13);
  const Template good = TemplateFromMinutiae(RandomMinutiae(rng, 10), 99, 50);
  // Pairs of offset and new value: two header bytes and the count. Unlike the format byte 3, which
  // makes the restore answer 0, these are errors.
  const std::pair<int, std::uint8_t> spoils[] = {{4, 2}, {0, 0x44}, {19, 0}};
  for (const auto& [at, value] : spoils) {
    Template t = good;
    t[at] = value;
    // With a fitting check byte, only the changed value can explain the refusal.
    fpalgo::StoreTemplateCheckByte(t.data());
    const Template before = t;
    EXPECT_EQ(fpalgo::RestoreOwnTemplate(t.data()), -1) << at;
    EXPECT_EQ(t, before) << at;
  }
}

}  // namespace
