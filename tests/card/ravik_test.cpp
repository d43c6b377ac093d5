// The reader driver on the card-reader library, over the simulated reader:
// the card's record as the reader holds it.
#include "ravik.h"

#include <gtest/gtest.h>

#include <vector>

#include "card_sim_backend.h"
#include "platform/device.h"

namespace {

// Runs the Ravik calls against a reader model and compares return codes and buffers with what the
// model holds. SetUp swaps the simulated backend in and keeps the old ones, so it must run before
// the first Ravik call; TearDown puts them back and then fails the test if the model noted a
// violation. Tests steer the outcome by changing the model through reader between calls.
class RavikOnSimReader : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = qv::dev::SetBackends({&backend_, nullptr, nullptr});
    reader = &backend_.add();
  }
  void TearDown() override {
    qv::dev::SetBackends(old_);
    EXPECT_TRUE(reader->violations().empty());
  }
  // Null until SetUp has run. It points at the model that backend_ handed out, so it is not
  // deleted here.
  sim::CardReaderModel* reader = nullptr;

 private:
  sim::CardSimBackend backend_;
  qv::dev::Backends old_;
};

TEST_F(RavikOnSimReader, CardRecordOfEachLayout) {
  for (const auto& card : {sim::ResidentCard(), sim::PermitCard(), sim::ForeignCard()}) {
    SCOPED_TRACE(std::string(card.text.begin() + 248, card.text.begin() + 249));
    reader->idCard = card;
    EXPECT_EQ(Ravik_Setup(0, 4), 0);
    // Filled with 0xEE, not zero, so the zeros expected below for a card without finger data must
    // have been written by the call.
    std::vector<uint8_t> data(RAVIK_CARD_DATA_SIZE, 0xEE);
    ASSERT_EQ(Ravik_ReadCard(0, 10000, data.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 256), card.text);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 256, data.begin() + 1280), card.photo);
    std::vector<uint8_t> finger = card.finger.empty() ? std::vector<uint8_t>(1024) : card.finger;
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1280, data.end()), finger);
  }
}

TEST_F(RavikOnSimReader, IdentifierAndNoReader) {
  reader->idCard = sim::ResidentCard();
  uint8_t id[RAVIK_ID_CAPACITY] = {};
  uint32_t len = sizeof id;
  ASSERT_EQ(Ravik_GetId(0, id, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(id, id + len), reader->idCardUid);
  len = 3;  // the caller's capacity
  ASSERT_EQ(Ravik_GetId(0, id, &len), 0);
  // A buffer of 3 bytes is not an error: the call still gives 0.
  EXPECT_EQ(len, 3u);

  reader->productId = 0x0008;  // no card reader attached
  std::vector<uint8_t> data(RAVIK_CARD_DATA_SIZE);
  EXPECT_EQ(Ravik_Setup(0, 4), RAVIK_NO_READER);
  EXPECT_EQ(Ravik_ReadCard(0, 1000, data.data()), RAVIK_NO_READER);
  EXPECT_EQ(Ravik_GetId(0, id, &len), RAVIK_NO_READER);
  // len was 3 before this call, so a failure has to clear it.
  EXPECT_EQ(len, 0u);
}

// A reader held by another user is busy, not missing; a reader that answers
// nothing valid is neither.
TEST_F(RavikOnSimReader, HeldOrFailingReaderIsNotAMissingOne) {
  reader->idCard = sim::ResidentCard();
  struct Case {
    const char* name;
    sim::Fault fault;
    int read, id;
  };
  const std::vector<Case> cases = {
      {"held by another", sim::Fault::Busy, RAVIK_BUSY, RAVIK_BUSY},
      {"bad checksums", sim::Fault::BadChecksum, -102, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->fault = c.fault;
    std::vector<uint8_t> data(RAVIK_CARD_DATA_SIZE);
    EXPECT_EQ(Ravik_ReadCard(0, 1000, data.data()), c.read);
    uint8_t id[RAVIK_ID_CAPACITY];
    uint32_t len = sizeof id;
    EXPECT_EQ(Ravik_GetId(0, id, &len), c.id);
  }
  // No new Ravik_Setup here: once the fault is gone the next read must work by itself.
  reader->fault = sim::Fault::None;
  std::vector<uint8_t> data(RAVIK_CARD_DATA_SIZE);
  EXPECT_EQ(Ravik_ReadCard(0, 1000, data.data()), 0);
}

}  // namespace
