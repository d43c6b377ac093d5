// The IC-card exports on contactless type A and B cards.
#include <algorithm>

#include "fixture.h"
#include "nymbra.h"

namespace cardtest {
namespace {

// The steps of one round depend on each other: the exchange needs the card found and activated,
// and the halt ends that state. The second half then reaches the same activation through power on.
TEST_F(SimReader, FindActivateExchangeAndHaltOnTypeAAndB) {
  struct Case {
    const char* name;
    sim::ContactlessCard card;
    std::vector<uint8_t> apdu, apduAnswer;
  };
  const std::vector<Case> cases = {
      {"A", sim::TypeACard(), Bytes("00 84 00 00 08"), Bytes("01 02 03 04 05 06 07 08 90 00")},
      {"B", sim::TypeBCard(), Bytes("00 B0 00 00 04"), Bytes("DE AD BE EF 90 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->icCard = c.card;
    uint8_t answer[1024] = {};
    uint16_t len = 0;
    ASSERT_EQ(Qv_FindICCard(0, answer, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + len), c.card.findAnswer);
    bool a = c.card.type == 'A';
    // Both activations are tried on each card, and the wrong one answers 1. For type A the refused
    // call comes second, so the comparison below also shows that it left the answer and length of
    // the first in place.
    EXPECT_EQ(Qv_ResetCardA(answer, &len), a ? 0 : 1);
    EXPECT_EQ(Qv_ResetCardB(answer, &len), a ? 1 : 0);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + len), c.card.activation);
    ASSERT_EQ(Qv_ExeApduCmd(c.apdu.data(), static_cast<uint16_t>(c.apdu.size()), answer, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + len), c.apduAnswer);
    // The card has no answer for this command and replies 6D 00. That is still result 0: the
    // card's own status word is handed over as data and is not a failure of the call.
    const uint8_t unknown[] = {0x80, 0xCA, 0x00, 0x00, 0x00};
    ASSERT_EQ(Qv_ExeApduCmd(unknown, sizeof unknown, answer, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + len), Bytes("6D 00"));
    EXPECT_EQ(Qv_DormantICCard(), 0);
    // The same command that worked before the halt now answers 1, the reader's refusal, as opposed
    // to the negative codes for bad arguments and transport failures.
    EXPECT_EQ(Qv_ExeApduCmd(c.apdu.data(), static_cast<uint16_t>(c.apdu.size()), answer, &len), 1);
    EXPECT_EQ(Qv_CloseICCard(), 0);

    // Power on picks the card's own activation.
    ASSERT_EQ(Qv_PowerOn(answer, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + len), c.card.activation);
    EXPECT_EQ(Qv_PowerOff(), 0);
    EXPECT_EQ(reader->readerMode(), 0);

    uint8_t uid[100] = {};
    // The identifier is the find answer without its last three bytes: 04 A1 B2 C3 04 00 20 on the
    // type A card gives 04 A1 B2 C3.
    ASSERT_EQ(Qv_GetNonIcUID(uid, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(uid, uid + len),
              std::vector<uint8_t>(c.card.findAnswer.begin(), c.card.findAnswer.end() - 3));
  }
}

TEST_F(SimReader, WithoutACard) {
  uint8_t answer[201] = {};
  uint16_t len = 77;
  EXPECT_EQ(Qv_FindICCard(0, answer, &len), 1);
  EXPECT_EQ(len, 77);  // untouched
  // Power on answers -1 when its find fails; -2 is kept for a card that is found but not
  // activated.
  EXPECT_EQ(Qv_PowerOn(answer, &len), -1);
  EXPECT_EQ(Qv_GetNonIcUID(answer, &len), 1);
  reader->clearLog();
  // The halt fails, the mode is set back all the same.
  EXPECT_EQ(Qv_PowerOff(), -1);
  // The halt, FA 28, goes first and the mode, FA 11 00, second. The result reports the halt
  // although the mode was set.
  EXPECT_EQ(hostFrames(),
            (std::vector<std::string>{"AA AA AA 96 69 00 03 FA 28 D1", "AA AA AA 96 69 00 04 FA 11 00 EF"}));
}

TEST_F(SimReader, RefusedArgumentsAndFailures) {
  reader->icCard = sim::TypeACard();
  uint8_t answer[1024];
  uint16_t len = 0;
  const uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // Arguments are checked before a frame is sent, which the empty log below confirms.
  EXPECT_EQ(Qv_ExeApduCmd(apdu, 0, answer, &len), -1);
  EXPECT_EQ(Qv_ExeApduCmd(nullptr, 5, answer, &len), -1);
  EXPECT_EQ(Qv_GetNonIcUID(nullptr, &len), -1);
  EXPECT_EQ(Qv_GetNonIcUID(answer, nullptr), -1);
  EXPECT_TRUE(reader->log().empty());
  // Handles that are no open reader.
  EXPECT_EQ(QV_NoCpuReset(-1, answer, &len), -1);
  EXPECT_EQ(QV_ExeApduCmdNoCpu(-1, apdu, sizeof apdu, answer, &len), -2);
  // With both a bad handle and an empty command the answer is -1, not -2, so the length is checked
  // before the handle is used.
  EXPECT_EQ(QV_ExeApduCmdNoCpu(-1, apdu, 0, answer, &len), -1);
  EXPECT_EQ(QV_ResetDevice(-1), -1);

  // A card answer shorter than three bytes gives an empty identifier.
  reader->icCard->findAnswer = Bytes("01 02");
  // A value other than 0 shows that the call itself writes the empty length.
  len = 9;
  EXPECT_EQ(Qv_GetNonIcUID(answer, &len), 0);
  EXPECT_EQ(len, 0);
  // Power on with a card that neither activation takes.
  reader->icCard->type = 'C';
  EXPECT_EQ(Qv_PowerOn(answer, &len), -2);
  // The halt worked but the mode cannot be set back.
  reader->icCard->type = 'A';
  // The halt is refused without a found card, and power off would then answer -1 before the mode
  // could matter.
  ASSERT_EQ(Qv_FindICCard(0, answer, &len), 0);
  reader->statusOverride[{0xFA, 0x11}] = 0x80;
  EXPECT_EQ(Qv_PowerOff(), -2);
  EXPECT_EQ(Qv_CloseICCard(), 1);
}

TEST_F(SimReader, AnswerLongerThanTheBufferIsCutAndChecked) {
  reader->icCard = sim::TypeACard();
  std::vector<uint8_t> big(300, 0x5A);
  reader->icCard->findAnswer = big;
  uint8_t answer[201];
  uint16_t len = 0;
  // The length goes in as 0, so the limit of 201 bytes is the call's own and is not read from the
  // argument. The other 99 of the 300 bytes are dropped and the result stays 0.
  EXPECT_EQ(Qv_FindICCard(0, answer, &len), 0);
  EXPECT_EQ(len, 201);
  EXPECT_EQ(answer[200], 0x5A);
}

TEST_F(SimReader, ApduAnswerLongerThanTheBufferIsRefusedWhole) {
  reader->icCard = sim::TypeACard();
  const std::vector<uint8_t> apdu = Bytes("00 B0 00 00 00");
  struct Case {
    size_t answerSize;  // data and status word
    int result;
  };
  // The limit counts the status word: 1022 data bytes and 90 00 make 1024 and pass, one more byte
  // is refused.
  for (const Case& c : std::vector<Case>{{1024, 0}, {1025, -2}, {2000, -2}}) {
    SCOPED_TRACE(c.answerSize);
    std::vector<uint8_t> cardAnswer(c.answerSize - 2, 0x3C);
    cardAnswer.push_back(0x90);
    cardAnswer.push_back(0x00);
    reader->icCard->apdus = {{apdu, cardAnswer}};
    uint8_t answer[NYMBRA_APDU_ANSWER_SIZE];
    ASSERT_EQ(Qv_PowerOn(answer, nullptr), 0);
    // Filled after power on, which writes the activation into the same buffer; a byte other than
    // EE can then come only from the exchange.
    std::fill(std::begin(answer), std::end(answer), 0xEE);
    uint16_t len = 7;
    EXPECT_EQ(Qv_ExeApduCmd(apdu.data(), static_cast<uint16_t>(apdu.size()), answer, &len), c.result);
    if (c.result == 0) {
      EXPECT_EQ(std::vector<uint8_t>(answer, answer + len), cardAnswer);
    } else {
      // No data: neither a cut answer nor its length.
      EXPECT_EQ(len, 7);
      EXPECT_TRUE(std::all_of(std::begin(answer), std::end(answer), [](uint8_t b) { return b == 0xEE; }));
    }
  }
}

}  // namespace
}  // namespace cardtest
