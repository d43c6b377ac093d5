// The key's layouts of the standard blobs: numbers to and from their fields,
// bit lengths a blob cannot hold, answers too short for what they announce.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto.h"
#include "key_model.h"

namespace {

using namespace tessik;
using sim::FromHex;
using sim::Hex;
using Bytes = std::vector<uint8_t>;

// The output is the bit length in four bytes, high byte first, then the last BitLen / 8 bytes of X
// and of Y. For 8 bits that is 00 00 00 08 11 22.
TEST(Frame, EccPublicKeyTowardsTheKeyTakesTheLastBytesOfEachField) {
  ECCPUBLICKEYBLOB b;
  std::memset(&b, 0xAA, sizeof b);  // bytes before the number are not the key's concern
  struct Case {
    uint32_t bits;
    Rc rc;
    size_t length;
  } cases[] = {{256, SAR_OK, 4 + 64}, {512, SAR_OK, 4 + 128}, {8, SAR_OK, 4 + 2},  {0, SAR_INVALIDPARAMERR, 0},
               {520, SAR_INVALIDPARAMERR, 0}, {255, SAR_INVALIDPARAMERR, 0}, {0xFFFFFFF8u, SAR_INVALIDPARAMERR, 0}};
  // 255 is not a whole number of bytes and 520 needs 65 bytes of a 64-byte field. 0xFFFFFFF8 is a
  // multiple of 8, so only the range check can refuse it. A refusal leaves the output empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    b.BitLen = c.bits;
    b.XCoordinate[63] = 0x11;
    b.YCoordinate[63] = 0x22;
    ECCPUBLICKEYBLOB before = b;
    Bytes out;
    EXPECT_EQ(PutEccPublic(out, b), c.rc);
    EXPECT_EQ(out.size(), c.length);
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    if (c.rc == SAR_OK) {
      EXPECT_EQ(out[3], c.bits & 0xFF);
      // The last byte of X: index 35 for 256 bits, after 4 bytes of length and 32 of number.
      EXPECT_EQ(out[4 + c.bits / 8 - 1], 0x11);
      EXPECT_EQ(out.back(), 0x22);
    }
  }
}

TEST(Frame, EccPublicKeyFromTheKeyStandsAtTheEndOfItsFields) {
  Bytes a = FromHex("00 00 01 00");
  for (int i = 0; i < 64; ++i) a.push_back(static_cast<uint8_t>(i + 1));
  a.push_back(0x77);  // what follows is the caller's to read
  ECCPUBLICKEYBLOB b;
  // A nonzero fill shows that the zeros in front of each number are written by ReadEccPublic and
  // were not there before.
  std::memset(&b, 0xEE, sizeof b);
  size_t at = 0;
  ASSERT_EQ(ReadEccPublic(a, &at, &b), SAR_OK);
  // 4 + 32 + 32 bytes are consumed; the 0x77 after them is left.
  EXPECT_EQ(at, 68u);
  const auto* raw = reinterpret_cast<const uint8_t*>(&b);
  EXPECT_EQ(Hex(Bytes(raw + 4, raw + 36)), Hex(Bytes(32, 0)));
  // X fills bytes 4 to 67 of the blob and Y bytes 68 to 131, so 32-byte numbers start at 36 and
  // 100.
  EXPECT_EQ(raw[36], 1);
  EXPECT_EQ(raw[67], 32);
  EXPECT_EQ(Hex(Bytes(raw + 68, raw + 100)), Hex(Bytes(32, 0)));
  EXPECT_EQ(raw[100], 33);
  EXPECT_EQ(raw[131], 64);

  // Answers that announce more than they carry, or a bit length no field holds.
  struct Case {
    const char* what;
    Bytes answer;
  } bad[] = {
      {"no bit length", FromHex("00 00 01")},
      {"one coordinate short", [] { Bytes v = FromHex("00 00 01 00"); v.resize(4 + 63); return v; }()},
      {"more bits than a field", [] { Bytes v = FromHex("00 00 02 08"); v.resize(4 + 130); return v; }()},
      {"no bits", FromHex("00 00 00 00")},
  };
  // The third answer carries all 130 bytes it announces and is refused only because 0x208 = 520
  // bits exceed a field. On each refusal the position stays at 0.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    std::memset(&b, 0xEE, sizeof b);
    at = 0;
    EXPECT_EQ(ReadEccPublic(c.answer, &at, &b), SAR_FAIL);
    EXPECT_EQ(at, 0u);
  }
}

// The modulus starts at the front of its field, unlike the coordinates of an ECC blob: 1024 bits
// take bytes 0 to 127, and the four exponent bytes follow directly.
TEST(Frame, RsaPublicKeyTakesTheFirstBytesOfTheModulus) {
  RSAPUBLICKEYBLOB b{};
  b.BitLen = 1024;
  b.Modulus[0] = 0xC1;
  b.Modulus[127] = 0xC2;
  b.Modulus[128] = 0xC3;  // past the modulus
  const uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
  std::memcpy(b.PublicExponent, e, 4);
  Bytes out;
  ASSERT_EQ(PutRsaPublic(out, b), SAR_OK);
  ASSERT_EQ(out.size(), 4u + 128 + 4);
  EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + 5)), "00 00 04 00 C1");
  EXPECT_EQ(Hex(Bytes(out.end() - 5, out.end())), "C2 00 01 00 01");
  for (uint32_t bits : {0u, 2056u, 1020u}) {
    out.clear();
    b.BitLen = bits;
    EXPECT_EQ(PutRsaPublic(out, b), SAR_INVALIDPARAMERR) << bits;
    EXPECT_TRUE(out.empty());
  }
}

TEST(Frame, CommandLengthsAndSelectors) {
  // Header 4, Lc 3, data, Le 2.
  EXPECT_EQ(CheckCommandData(4096 - 9, true), SAR_OK);
  // 4 + 3 + 4088 + 2 = 4097, one byte over the 4096 a command may have.
  EXPECT_EQ(CheckCommandData(4096 - 8, true), SAR_INDATALENERR);
  EXPECT_EQ(CheckCommandData(4096 - 7, false), SAR_OK);
  EXPECT_EQ(CheckCommandData(4096 - 6, false), SAR_INDATALENERR);
  EXPECT_EQ(CheckCommandData(65535 - 7, false), SAR_INDATALENERR);
  // 65529 bytes of data and 7 of header and Lc make 65536, which no longer fits 16 bits; from
  // there the answer changes to kRcNoMemory.
  EXPECT_EQ(CheckCommandData(65535 - 6, false), kRcNoMemory);
  EXPECT_EQ(CheckCommandData(0xFFFFFFFFull, true), kRcNoMemory);
  EXPECT_EQ(KeyPairSelector(TRUE), 0);
  // Any nonzero value counts as TRUE. The low byte of 0x100 is zero, so a selector that looked at
  // one byte would give 1.
  EXPECT_EQ(KeyPairSelector(0x100), 0);
  EXPECT_EQ(KeyPairSelector(FALSE), 1);
  EXPECT_EQ(HashKind(SGD_SM3), 1);
  EXPECT_EQ(HashKind(SGD_SHA256), 3);
  EXPECT_EQ(HashKind(SGD_SHA1), 2);
  // An identifier that is none of the three above gets the same kind as SHA-1.
  EXPECT_EQ(HashKind(0x80), 2);

  CryptoObjectRecord o;
  o.applicationId = 0x0102;
  o.containerId = 0x0304;
  o.keyId = 0x0506;
  // Application, container and key numbers in that order, two bytes each, high byte first.
  EXPECT_EQ(Hex(ObjectPrefix(o)), "01 02 03 04 05 06");
}

}  // namespace
