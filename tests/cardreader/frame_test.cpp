// The reader's frames on the wire and the transport's answers to a reader
// that misbehaves.
#include "frame.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

#include "fixture.h"
#include "nymbra.h"
#include "transport.h"
#include "wait_child.h"

namespace cardtest {
namespace {

struct ExchangeCase {
  const char* name;
  std::function<int()> call;
  int result;
  std::vector<std::string> frames;  // host '>' and reader '<'
};

TEST_F(SimReader, CommandsAndRepliesOnTheWire) {
  reader->icCard = sim::TypeACard();
  uint8_t buf[1024];
  uint16_t len = sizeof buf;
  const uint8_t speed = 0x04;
  const std::vector<ExchangeCase> cases = {
      {"reset SAM",
       [] { return Qv_ResetSAMV(); },
       0,
       {"> AA AA AA 96 69 00 03 10 FF EC", "< AA AA AA 96 69 00 04 00 00 90 94"}},
      {"SAM identifier",
       [&] {
         len = sizeof buf;
         return Qv_ReadSAMVInfo(buf, &len);
       },
       0,
       {"> AA AA AA 96 69 00 03 12 FF EE",
        "< AA AA AA 96 69 00 14 00 00 90 05 00 01 00 99 00 00 01 00 00 00 02 00 00 00 03 19"}},
      {"SAM status",
       [&] {
         len = sizeof buf;
         return Qv_CheckSAMVStatus(buf, &len);
       },
       0,
       {"> AA AA AA 96 69 00 03 11 FF ED", "< AA AA AA 96 69 00 04 00 00 90 94"}},
      {"speed, answered 21",
       [&] { return Qv_SetSpeed(&speed); },
       0,
       {"> AA AA AA 96 69 00 04 60 00 04 60", "< AA AA AA 96 69 00 04 00 00 21 25"}},
      {"find IC card",
       [&] { return Qv_FindICCard(0x152, buf, &len); },
       0,
       {"> AA AA AA 96 69 00 04 FA 20 52 8C", "< AA AA AA 96 69 00 0B 00 00 90 04 A1 B2 C3 04 00 20 6B"}},
      {"activate type A",
       [&] { return Qv_ResetCardA(buf, &len); },
       0,
       {"> AA AA AA 96 69 00 03 FA 30 C9", "< AA AA AA 96 69 00 09 00 00 90 05 78 80 70 02 16"}},
      {"APDU",
       [&] {
         const uint8_t apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
         return Qv_ExeApduCmd(apdu, sizeof apdu, buf, &len);
       },
       0,
       {"> AA AA AA 96 69 00 08 FA 31 00 84 00 00 08 4F",
        "< AA AA AA 96 69 00 0E 00 00 90 01 02 03 04 05 06 07 08 90 00 06"}},
      {"halt",
       [] { return Qv_DormantICCard(); },
       0,
       {"> AA AA AA 96 69 00 03 FA 28 D1", "< AA AA AA 96 69 00 04 00 00 90 94"}},
      {"halt refused without a found card",
       [] { return Qv_DormantICCard(); },
       1,
       {"> AA AA AA 96 69 00 03 FA 28 D1", "< AA AA AA 96 69 00 04 00 00 80 84"}},
      {"reader mode 00",
       [] { return Qv_CloseICCard(); },
       0,
       {"> AA AA AA 96 69 00 04 FA 11 00 EF", "< AA AA AA 96 69 00 04 00 00 90 94"}},
      {"module information",
       [&] {
         len = sizeof buf;
         return Qv_ReadModuleInfo(buf, &len);
       },
       0,
       {"> AA AA AA 96 69 00 03 FA F1 08", "< AA AA AA 96 69 00 0E 00 00 90 53 49 4D 2D 52 45 41 44 45 52 E1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->clearLog();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(frames(), c.frames);
  }
}

TEST(ReplyFrame, RefusedUnlessWholeAndChecked) {
  // Report id, then the reply to a find: status 00 00 90 and three data bytes.
  const std::vector<uint8_t> good = Bytes("00 AA AA AA 96 69 00 07 00 00 90 01 02 03 97");
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int result;
  };
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, 0},
      {"checksum", [](auto& r) { r.back() ^= 1; }, nymbra::kNoReader},
      {"preamble", [](auto& r) { r[4] = 0x97; }, nymbra::kNoReader},
      {"length past the report", [](auto& r) { r[7] = 0x08; }, nymbra::kNoReader},
      {"length past the largest report", [](auto& r) { r[6] = 0xFF; }, nymbra::kNoReader},
      {"length below the status", [](auto& r) { r[7] = 0x03; }, nymbra::kNoReader},
      {"cut short", [](auto& r) { r.erase(r.end() - 2, r.end()); }, nymbra::kNoReader},
      {"report id only", [](auto& r) { r.erase(r.begin() + 1, r.end()); }, nymbra::kNoReader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = good;
    c.change(r);
    uint8_t sw[3] = {}, data[8] = {};
    uint16_t len = sizeof data;
    ASSERT_EQ(nymbra::ParseReply(r.data(), r.size(), sw, data, &len), c.result);
    if (c.result == 0) {
      EXPECT_EQ(sw[2], 0x90);
      EXPECT_EQ(std::vector<uint8_t>(data, data + len), Bytes("01 02 03"));
    }
  }
  // A caller wanting fewer bytes gets them, and the whole reply is checked.
  uint8_t sw[3] = {}, one[1] = {};
  uint16_t len = 1;
  EXPECT_EQ(nymbra::ParseReply(good.data(), good.size(), sw, one, &len), 0);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(one[0], 1);
  auto bad = good;
  bad.back() ^= 1;
  len = 1;
  EXPECT_EQ(nymbra::ParseReply(bad.data(), bad.size(), sw, one, &len), nymbra::kNoReader);
}

TEST(RequestFrame, LongerThanOneReportIsRefused) {
  std::vector<uint8_t> frame, data(nymbra::kMaxRequestData, 0x11);
  EXPECT_TRUE(nymbra::BuildFrame(nymbra::kExchangeApdu, data.data(), data.size(), frame));
  EXPECT_EQ(frame.size(), 64u);
  data.push_back(0x11);
  EXPECT_FALSE(nymbra::BuildFrame(nymbra::kExchangeApdu, data.data(), data.size(), frame));
}

TEST_F(SimReader, MisbehavingReaderGivesTheTransportCodes) {
  struct Case {
    const char* name;
    sim::Fault fault;
    int transact;
  };
  const std::vector<Case> cases = {
      {"bad checksum", sim::Fault::BadChecksum, nymbra::kNoReply},
      {"short frame", sim::Fault::ShortFrame, nymbra::kNoReply},
      {"busy for a moment, waited for", sim::Fault::Busy, nymbra::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->fault = c.fault;
    reader->faultCount = 1;
    uint8_t sw[3], data[32];
    uint16_t len = sizeof data;
    EXPECT_EQ(nymbra::Transact(nymbra::kSamId, 0, nullptr, sw, &len, data), c.transact);
    // The next command finds the reader well again.
    reader->fault = sim::Fault::None;
    len = sizeof data;
    EXPECT_EQ(nymbra::Transact(nymbra::kSamId, 0, nullptr, sw, &len, data), nymbra::kOk);
    EXPECT_EQ(len, 16);
  }
}

TEST_F(SimReader, SilentReaderIsAnsweredAfterTheWaitAndLateRepliesAreAwaited) {
  reader->replyDelay = 20;  // empty reports before the reply
  EXPECT_EQ(Qv_ResetSAMV(), 0);
  reader->replyDelay = 0;
  reader->fault = sim::Fault::Silence;
  reader->clearLog();
  EXPECT_EQ(nymbra::Transact(nymbra::kSamReset, 0, nullptr, nullptr, nullptr, nullptr, 200), nymbra::kNoReply);
  EXPECT_EQ(frames(), (std::vector<std::string>{"> AA AA AA 96 69 00 03 10 FF EC"}));
}

TEST_F(SimReader, NoReaderOtherDevicesAndTheFirstOfTwo) {
  reader->productId = 0x0008;  // another device of the same maker
  EXPECT_EQ(nymbra::Transact(nymbra::kSamReset, 0, nullptr, nullptr, nullptr, nullptr), nymbra::kNoReader);
  EXPECT_EQ(Qv_ResetSAMV(), -1);
  EXPECT_TRUE(reader->log().empty());
  reader->productId = 0x0007;
  sim::CardReaderModel& second = backend.add();
  EXPECT_EQ(Qv_ResetSAMV(), 0);
  EXPECT_EQ(reader->openCount(), 1);
  EXPECT_EQ(second.openCount(), 0);
}

TEST_F(SimReader, ApduTooLongForOneReportIsNotSent) {
  reader->icCard = sim::TypeACard();
  std::vector<uint8_t> apdu(nymbra::kMaxRequestData + 1, 0);
  uint8_t answer[1024];
  uint16_t len = 0;
  EXPECT_EQ(Qv_ExeApduCmd(apdu.data(), static_cast<uint16_t>(apdu.size()), answer, &len), -2);
  EXPECT_TRUE(reader->log().empty());
}

TEST_F(SimReader, SecondUserOfTheReaderWaitsThenAnswersBusy) {
  // Held by another handle of this process for longer than the wait: each
  // call answers its transport failure, without a frame sent.
  auto held = nymbra::HidOpenDevice(nymbra::kReaderVendor, nymbra::kReaderProduct, 0);
  ASSERT_TRUE(held);
  {
    auto transact = std::async(std::launch::async, [] {
      return nymbra::Transact(nymbra::kFindIcCard, 0, nullptr, nullptr, nullptr, nullptr);
    });
    auto find = std::async(std::launch::async, [] {
      uint8_t answer[201];
      uint16_t len = 0;
      return Qv_FindICCard(0, answer, &len);
    });
    auto close = std::async(std::launch::async, [] { return Qv_CloseICCard(); });
    EXPECT_EQ(transact.get(), nymbra::kOpenFailed);
    EXPECT_EQ(find.get(), -1);
    EXPECT_EQ(close.get(), -2);
  }
  EXPECT_TRUE(reader->log().empty());
  held.reset();
  EXPECT_EQ(Qv_CloseICCard(), 0);

  // Held by another process: a call waits for it, and gets it once that
  // process lets go within the wait; past the wait it answers busy.
  char dir[] = "/tmp/cardlock-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  reader->lockPath = std::string(dir) + "/lock";
  for (bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go during the wait" : "held past the wait");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The same simulated reader, claimed from this other process.
      sim::CardReaderModel other;
      other.lockPath = reader->lockPath;
      char c = other.claim() ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(done[0], &c, 1);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    auto reset = std::async(std::launch::async, [] { return Qv_ResetSAMV(); });
    auto apdu = std::async(std::launch::async, [] {
      uint8_t answer[1024] = {};
      uint16_t len = 0;
      return Qv_ExeApduCmd(answer, 1, answer, &len);
    });
    if (letGo) {
      // Once the calls are waiting (well within the wait), the holder ends.
      qv::dev::SleepMs(300);
      (void)!write(done[1], "x", 1);
    }
    EXPECT_EQ(reset.get(), letGo ? 0 : -1);
    EXPECT_EQ(apdu.get(), letGo ? 1 : -2);  // no card: a status, not a transport failure
    if (!letGo) (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
  EXPECT_EQ(Qv_ResetSAMV(), 0);
  unlink(reader->lockPath.c_str());
  rmdir(dir);
}

// A child of fork uses the reader once the call its parent was in the
// middle of at the fork ends: it keeps no claim of its parent's, and its
// parent's claim ends with that call, not with the child.
TEST_F(SimReader, AChildOfForkUsesTheReaderOnceItsParentsCallEnds) {
  char dir[] = "/tmp/cardlock-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  reader->lockPath = std::string(dir) + "/lock";
  // The parent's call asks, then polls its reply a while: the fork comes
  // meanwhile (the model's lock is not held while the reply is polled).
  std::atomic<bool> asked{false};
  reader->onRequest = [&](const std::vector<uint8_t>&) { asked = true; };
  reader->replyDelay = 300;
  auto call = std::async(std::launch::async, [] { return Qv_ResetSAMV(); });
  for (int i = 0; i < 10000 && !asked; ++i) qv::dev::SleepMs(1);
  ASSERT_TRUE(asked);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    reader->onRequest = nullptr;
    reader->replyDelay = 0;
    _exit(Qv_ResetSAMV() == 0 ? 0 : 1);
  }
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(qvtest::WaitChild(child, 30000), 0) << "the child could not use the reader";
  reader->onRequest = nullptr;
  reader->replyDelay = 0;
  unlink(reader->lockPath.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace cardtest
