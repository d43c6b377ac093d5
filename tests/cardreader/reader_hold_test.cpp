// Reads of several commands keep the reader from their first command to
// their last: other threads wait for them instead of slipping commands in
// between (another's reader mode 00 under an identity-card read) or failing
// at a collision.
#include <future>

#include "fixture.h"
#include "nymbra.h"

namespace cardtest {
namespace {

class ReaderHold : public SimReaderInOwnFolder {};

constexpr int kRounds = 5;

// The rounds of one kind of call, on a thread of their own: how many failed.
template <class Call>
std::future<int> Rounds(Call ok) {
  return std::async(std::launch::async, [ok] {
    int failed = 0;
    for (int i = 0; i < kRounds; ++i)
      if (!ok()) ++failed;
    return failed;
  });
}

TEST_F(ReaderHold, ReadsOfThreadsAtTheSameTimeStayWhole) {
  reader->idCard = sim::ResidentCard();
  reader->icCard = sim::EmvDebitCard();
  const std::string pan = sim::LuhnComplete("000012345678901234");
  auto identity =
      Rounds([] { return Qv_ReadIDCard(0, 3) == 0 && std::string(Qv_IDCard_GetID()) == "990000198001010010"; });
  auto track = Rounds([&] { return ReadTrack(0, 0, 0, 0) == pan; });
  auto number = Rounds([&] {
    char no[NYMBRA_CARD_NO_SIZE], name[NYMBRA_HOLDER_NAME_SIZE];
    return GetIcCardNo(0, 0, 0, no, name) == 0 && no == pan;
  });
  // Single commands wait their turn as well.
  auto single = Rounds([] {
    uint8_t info[64];
    uint16_t len = sizeof info;
    return Qv_ReadSAMVInfo(info, &len) == 0;
  });
  EXPECT_EQ(identity.get(), 0);
  EXPECT_EQ(track.get(), 0);
  EXPECT_EQ(number.get(), 0);
  EXPECT_EQ(single.get(), 0);
  EXPECT_EQ(reader->readerMode(), 0);
  // The fixture checks that the reader saw no command out of its order.
}

// A read that cannot take the reader fails at once in each of its commands,
// instead of waiting again for each.
TEST_F(ReaderHold, ReadThatFindsTheReaderHeldAnswersBusy) {
  reader->idCard = sim::ResidentCard();
  reader->icCard = sim::EmvDebitCard();
  reader->fault = sim::Fault::Busy;
  auto identity = std::async(std::launch::async, [] { return Qv_ReadIDCard(0, 3); });
  auto track = std::async(std::launch::async, [] { return std::string(ReadTrack(0, 0, 0, 0)); });
  auto number = std::async(std::launch::async, [] {
    char no[NYMBRA_CARD_NO_SIZE], name[NYMBRA_HOLDER_NAME_SIZE];
    return GetIcCardNo(0, 0, 0, no, name);
  });
  auto powerOn = std::async(std::launch::async, [] {
    uint8_t answer[201];
    uint16_t len = 0;
    return Qv_PowerOn(answer, &len);
  });
  EXPECT_EQ(identity.get(), -2);  // the reader could not be opened
  EXPECT_STREQ(Qv_IDCard_GetName(), "");
  EXPECT_EQ(track.get(), "");
  EXPECT_EQ(number.get(), -1);
  EXPECT_EQ(powerOn.get(), -1);
  EXPECT_TRUE(reader->log().empty());
  reader->fault = sim::Fault::None;
  EXPECT_EQ(Qv_ReadIDCard(0, 3), 0);
}

}  // namespace
}  // namespace cardtest
