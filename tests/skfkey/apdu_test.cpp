// Command bytes, answer splitting, the status map and Base64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apdu.h"
#include "key_model.h"

namespace {

using namespace tessik;
using sim::FromHex;
using sim::Hex;

// Runs the lowest layer directly on byte buffers, with no device behind it. Commands go from an
// ApduSpec through BuildApdu into raw bytes, and raw answers go through SplitAnswer into data,
// length and status word, which MapStatus turns into a return code. Expected values are written as
// spaced hex and compared through FromHex and Hex. The tests share no state, so they can run in
// any order.
struct BuildCase {
  const char* name;
  ApduSpec spec;
  size_t dataBytes;
  const char* head;  // expected leading bytes
  size_t length;
};

TEST(Apdu, BuildsTheFieldForms) {
  std::vector<uint8_t> data(300, 0xAB);
  // After the four header bytes, each row gives the Lc value and width, the data with its length,
  // then the Le value and width. Lc 300 at width 3 becomes 00 01 2C, so that row is 4 + 3 + 300 +
  // 2 = 309 bytes long. The last row's widths, 1 for Lc and 4 for Le, leave the bare header.
  const BuildCase cases[] = {
      {"header only", {0x80, 0xF1, 0, 0, 0, 0, nullptr, 0, 0, 0}, 0, "80 F1 00 00", 4},
      {"three-byte Le", {0x80, 0x50, 0, 0, 0, 0, nullptr, 0, 8, 3}, 0, "80 50 00 00 00 00 08", 7},
      {"two-byte Le", {0x80, 0xDB, 0, 0, 0, 3, nullptr, 0, 0, 2}, 0, "80 DB 00 00 00 00 00 00 00", 9},
      {"300 bytes, Le 2", {0x80, 0x3A, 1, 2, 300, 3, data.data(), 300, 0, 2}, 300, "80 3A 01 02 00 01 2C AB", 309},
      {"two-byte Lc", {0x84, 0x12, 0, 0, 2, 2, data.data(), 2, 0, 0}, 2, "84 12 00 00 00 02 AB AB", 8},
      {"odd widths add nothing", {0x80, 0x22, 0, 0, 5, 1, nullptr, 0, 5, 4}, 0, "80 22 00 00", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(kAnswerArea);
    uint16_t length = 0;
    ASSERT_EQ(BuildApdu(&c.spec, out.data(), &length), SAR_OK);
    EXPECT_EQ(length, c.length);
    auto head = FromHex(c.head);
    // Only as many bytes as the row lists are compared, because the 300-byte row spells out just
    // its first data byte. The length check above covers the rest.
    EXPECT_EQ(Hex({out.begin(), out.begin() + static_cast<long>(head.size())}), c.head);
  }
}

TEST(Apdu, BuildRefusesMissingSpecAndOversizeCommands) {
  // The starting value 7 shows that a missing spec leaves the caller's length alone.
  uint16_t length = 7;
  uint8_t out[16];
  EXPECT_EQ(BuildApdu(nullptr, out, &length), SAR_FAIL);
  EXPECT_EQ(length, 7);
  std::vector<uint8_t> big(0xFFFF);
  ApduSpec s = Command(0x3A, &big);
  EXPECT_EQ(BuildApdu(&s, nullptr, &length), kRcNoMemory);
  // 4 + 3 + 65535 is 65542, which leaves 6 in 16 bits.
  EXPECT_EQ(length, static_cast<uint16_t>(4 + 3 + 0xFFFF));  // the needed length, cut to 16 bits
  ApduSpec small = Command(0x22, nullptr, 0);
  EXPECT_EQ(BuildApdu(&small, nullptr, &length), kRcNoMemory);
  // Four header bytes plus a three-byte Le. The previous call left 6 here, so 7 proves that the
  // length is written even when there is no output buffer.
  EXPECT_EQ(length, 7);
}

// The status word closes the answer with its low byte first, so 82 69 reads as 0x6982. Fewer than
// two bytes cannot hold one and are refused.
TEST(Apdu, SplitsAnswers) {
  struct Case {
    const char* answer;
    Rc rc;
    uint16_t status;
    size_t dataLength;
  } cases[] = {
      {"00 90", SAR_OK, 0x9000, 0},
      {"AA BB 00 90", SAR_OK, 0x9000, 2},
      {"AA 00 90 1F", SAR_OK, 0x9000, 1},  // one trailing byte tolerated
      {"82 69", SAR_OK, 0x6982, 0},
      {"11 C2 63", SAR_OK, 0x63C2, 1},
      {"90", SAR_FAIL, 0, 0},
      {"", SAR_FAIL, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto a = FromHex(c.answer);
    const uint8_t* data = nullptr;
    size_t n = 0;
    uint16_t status = 0;
    ASSERT_EQ(SplitAnswer(a.data(), a.size(), &data, &n, &status), c.rc);
    // The outputs are compared only after a successful split, so refused rows carry zeros as
    // fillers.
    if (c.rc != SAR_OK) continue;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(n, c.dataLength);
  }
}

TEST(Apdu, MapsEveryStatusWordOfTheTable) {
  const std::pair<uint16_t, Rc> rows[] = {
      {0x9000, SAR_OK},
      {0x63C0, SAR_PIN_INCORRECT},
      {0x63C3, SAR_PIN_INCORRECT},
      {0x63CF, SAR_PIN_INCORRECT},
      {0x6581, 14},
      {0x6A9E, 14},
      {0x6E01, 14},
      {0x6700, SAR_INDATALENERR},
      {0x6C00, SAR_INDATALENERR},
      {0x6C03, SAR_INDATALENERR},
      {0x6982, SAR_USER_NOT_LOGGED_IN},
      {0x6983, SAR_PIN_LOCKED},
      {0x6984, SAR_INDATAERR},
      {0x6985, SAR_NOTSUPPORTYETERR},
      {0x6986, SAR_NOTSUPPORTYETERR},
      {0x6A81, SAR_NOTSUPPORTYETERR},
      {0x6988, SAR_OBJERR},
      {0x698A, SAR_OBJERR},
      {0x6A91, SAR_OBJERR},
      {0x6A94, SAR_OBJERR},
      {0x6E02, SAR_OBJERR},
      {0x6A80, SAR_INVALIDPARAMERR},
      {0x6A86, SAR_INVALIDPARAMERR},
      {0x6A84, SAR_NO_ROOM},
      {0x6A88, SAR_INVALIDHANDLEERR},
      {0x6A89, SAR_APPLICATION_EXISTS},
      {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
      {0x6A8C, SAR_KEYNOTFOUNTERR},
      {0x6A95, SAR_KEYNOTFOUNTERR},
      {0x6A9F, SAR_KEYNOTFOUNTERR},
      {0x6A92, SAR_FILE_ALREADY_EXIST},
      {0x6A93, SAR_FILE_NOT_EXIST},
      {0x6A96, SAR_CERTNOTFOUNTERR},
      {0x6A97, SAR_WRITEFILEERR},
      {0x6A98, SAR_HASHNOTEQUALERR},
      {0x6A99, SAR_KEYINFOTYPEERR},
      {0x6A9D, SAR_HASHOBJERR},
      {0x6B00, SAR_FILEERR},
      {0x6E00, SAR_UNKNOWNERR},
      // Neighbours of the table's rows and words it does not hold.
      {0x63BF, SAR_FAIL},
      {0x63D0, SAR_FAIL},
      {0x6987, SAR_FAIL},
      {0x6A82, SAR_FAIL},
      {0x6D00, SAR_FAIL},
      {0x9001, SAR_FAIL},
      {0x0000, SAR_FAIL},
      {0xFFFF, SAR_FAIL},
  };
  // Each row runs on its own without stopping the loop, and the word is printed in hex to match
  // the table.
  for (auto [sw, code] : rows) EXPECT_EQ(MapStatus(sw), code) << std::hex << sw;
}

TEST(Apdu, Base64KnownAnswersAndMalformedText) {
  const std::pair<const char*, const char*> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"a", "YQ=="}};
  for (auto [plain, text] : known) {
    SCOPED_TRACE(plain);
    char out[16] = {};
    size_t n = KeyBase64Encode(out, sizeof out, reinterpret_cast<const uint8_t*>(plain), strlen(plain));
    // The text is built from the returned count, so a wrong count fails even when the characters
    // are right.
    EXPECT_EQ(std::string(out, n), text);
    uint8_t back[16] = {};
    size_t m = KeyBase64Decode(strlen(text), text, back, sizeof back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), m), plain);
  }
  char out[3];
  // One byte encodes to four characters, which do not fit in three, so the result is 0.
  EXPECT_EQ(KeyBase64Encode(out, sizeof out, reinterpret_cast<const uint8_t*>("f"), 1), 0u);
  uint8_t back[16];
  // In order: a length that is no multiple of four, a character outside the alphabet, three
  // padding signs, and a character after the padding.
  for (const char* bad : {"Zm9vYm", "Zm9*", "Z===", "Zg=a"}) EXPECT_EQ(KeyBase64Decode(strlen(bad), bad, back, sizeof back), 0u) << bad;
  EXPECT_EQ(KeyBase64Decode(8, "Zm9vYmFy", back, 5), 0u);  // no room for six bytes
}

TEST(Apdu, ReversesBytes) {
  // An odd count, so the middle byte 03 has to stay in place.
  std::vector<uint8_t> v = FromHex("01 02 03 04 05");
  ReverseBytes(v.data(), v.size());
  EXPECT_EQ(Hex(v), "05 04 03 02 01");
}

}  // namespace
