// The bank-card exports: card numbers read by EMV, cut out of track texts,
// and the issuer prefix test.
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "nymbra.h"

namespace cardtest {
namespace {


// Checks the bank-card exports by their return codes and by the text they leave for the caller.
// The fixture's tests put a simulated card into reader->icCard, call ReadTrack or GetIcCardNo and
// then look at readerMode() to see that the reader is back at 0. ReadTrack answers a failure with
// an empty string, while GetIcCardNo tells failures apart by negative codes. The remaining tests
// hand text straight to GetCardNo and CheckCardType and need no card.
class BankExports : public SimReaderInOwnFolder {};

TEST_F(BankExports, ReadTrackGivesTheNumberOrNothing) {
  EXPECT_STREQ(ReadTrack(0, 0, 0, 0), "");  // no card
  struct Case {
    const char* name;
    sim::ContactlessCard card;
    std::string number;
  };
  // LuhnComplete appends the check digit, so 18 digits given here make the number of 19 and 15
  // make the number of 16.
  const std::vector<Case> cases = {
      {"19 digits", sim::EmvDebitCard(), sim::LuhnComplete("000012345678901234")},
      {"16 digits", sim::EmvCreditCard(), sim::LuhnComplete("000098765432101")},
      {"format 2", sim::EmvFormat2Card(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->icCard = c.card;
    EXPECT_EQ(std::string(ReadTrack(1, 2, 3, 4)), c.number);
    EXPECT_EQ(reader->readerMode(), 0);  // powered off again
  }
  // The card cannot be halted at the end: no number.
  reader->icCard = sim::EmvDebitCard();
  reader->statusOverride[{0xFA, 0x11}] = 0x80;
  EXPECT_STREQ(ReadTrack(0, 0, 0, 0), "");
}

TEST_F(BankExports, IcCardNumberAndHolderName) {
  char no[NYMBRA_CARD_NO_SIZE], name[NYMBRA_HOLDER_NAME_SIZE];
  EXPECT_EQ(GetIcCardNo(0, 0, 0, no, name), -1);  // no card

  reader->icCard = sim::EmvCreditCard();
  // The x filling shows that the zeros behind the name come from the call and not from the
  // buffer's earlier content.
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(GetIcCardNo(0, 0, 0, no, name), 0);
  EXPECT_EQ(std::string(no), sim::LuhnComplete("000098765432101"));
  // 22 characters asked, 11 there: the rest zero.
  EXPECT_EQ(std::string(name, 23), std::string("CREDIT/TEST") + std::string(12, '\0'));

  reader->icCard = sim::EmvDebitCard();
  ASSERT_EQ(GetIcCardNo(0, 0, 0, no, name), 0);
  EXPECT_EQ(std::string(no), sim::LuhnComplete("000012345678901234"));
  EXPECT_STREQ(name, "TEST/CARDHOLDER");

  reader->icCard = sim::EmvFormat2Card();
  EXPECT_EQ(GetIcCardNo(0, 0, 0, no, name), -2);

  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    int result;
  };
  const std::vector<Case> cases = {
      {"no number", sim::Tlv(0x70, sim::Tlv(0x5F20, {'A', '/', 'B'})), -4},
      // More digits than a card number has would not fit the buffer.
      {"number of 22 digits", sim::Tlv(0x70, sim::Tlv(0x5A, sim::Bcd("0000123456789012345678"))), -4},
      {"name longer than a holder's name",
       sim::Tlv(0x70, sim::Cat({sim::Tlv(0x5A, sim::Bcd("0000987654321014")),
                                sim::Tlv(0x5F20, std::vector<uint8_t>(40, 'N'))})),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->icCard = sim::EmvCreditCard();
    // Replaces the whole record map, so the number and name of the original card cannot satisfy
    // the case.
    reader->icCard->emv->records = {{{1, 1}, c.record}};
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(GetIcCardNo(0, 0, 0, no, name), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(no, "0000987654321014");
      // A name that is too long is dropped whole, not cut: 40 letters N leave an empty string, and
      // the number is still delivered.
      EXPECT_STREQ(name, "");
    }
    EXPECT_EQ(reader->readerMode(), 0);  // halted on the -4 path too
  }
}

TEST(BankCardNumbers, CutOutOfTrackText) {
  struct Case {
    const char* track;
    int trackNo;
    int result;
    const char* number;
  };
  // The separator sits at index 201, behind the 200 characters looked at, so the text counts as
  // having none and gives -1.
  const std::string long201 = std::string(201, '1') + "=";
  // The number ends at the first of = > < or '. On track 3 the leading 99 is removed first, and
  // another start such as 88 gives -2. With 99 gone, 22 digits remain in the third case and the
  // last 19 are kept. An empty number before the separator still gives 0, but an empty track gives
  // -10.
  const std::vector<Case> cases = {
      {"0000987654321014=30122010000000000", 2, 0, "0000987654321014"},
      {"0000987654321014>3012", 2, 0, "0000987654321014"},
      {"990000123456789012345678=1", 3, 0, "0123456789012345678"},  // the last 19 of 22
      {"99000012345678901234<5", 3, 0, "000012345678901234"},
      {"12345'6", 2, 0, "12345"},
      {"=123", 2, 0, ""},
      {"880000987654321014=1", 3, -2, nullptr},
      {"0000987654321014=1", 1, -3, nullptr},
      {"0000987654321014", 2, -1, nullptr},
      {"", 2, -10, nullptr},
      {long201.c_str(), 2, -1, nullptr},  // only the first 200 characters count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track);
    char out[NYMBRA_CARD_NO_SIZE];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(GetCardNo(c.track, c.trackNo, out), c.result);
    if (c.number) {
      EXPECT_STREQ(out, c.number);
    }
  }
  char out[NYMBRA_CARD_NO_SIZE];
  EXPECT_EQ(GetCardNo(nullptr, 2, out), -10);
}

TEST(BankCardNumbers, IssuerPrefixes) {
  // The bare prefix is enough: 622188 passes, while 62218, one digit short, and its neighbour
  // 622189 do not.
  const std::vector<std::pair<const char*, int>> cases = {
      {"6221880000000000", 0},  {"622188", 0}, {"9551001234", 0}, {"6200620000", 0},  {"6236990000", 0},
      {"6221890000000000", -1}, {"62218", -1}, {"", -1},          {"0000123456", -1},
  };
  for (const auto& [no, result] : cases) EXPECT_EQ(CheckCardType(no), result) << no;
  EXPECT_EQ(CheckCardType(nullptr), -1);
  EXPECT_EQ(MoveCard(1, 2, 3), 0);
}

}  // namespace
}  // namespace cardtest
