// The HID command set against the reader simulator: the exact frames sent
// and the answers decoded.
#include <cstring>
#include <functional>

#include "chip_tunnel.h"
#include "fixture.h"
#include "reader_secrets.h"

namespace fpdtest {
namespace {

using dactyr::HidChannel;

// A request frame is 0x88, two address bytes (zero in these tests), a length that counts the
// command byte and its data, the command, the data, and a sum. Length and sum are 16 bits wide,
// low byte first, and the sum adds up the length, command and data bytes. Writing "hello" gives
// length 1 + 5 = 6 and the sum 06 + 5D + 68 + 65 + 6C + 6C + 6F = 0x277, which ends the frame as
// 77 02.
struct CommandCase {
  const char* name;
  std::function<int(HidChannel&)> call;
  const char* frame;  // the request exactly as written
};

class HidCommands : public SimReader {};

// Checks only the return code and the bytes written; what the output arguments receive is left to
// AnswersAreDecoded. A new command gets one row here, with its length and sum worked out by hand
// so that the expectation does not depend on the frame builder.
TEST_F(HidCommands, EachCommandSendsItsFrameAndSucceeds) {
  // These outputs are shared by the lambdas below, which capture them by reference, so a value
  // left by one row is still there in the next.
  int i1 = 0;
  uint8_t b1 = 0;
  uint16_t u1 = 0, u2 = 0;
  char text[100];
  uint8_t buf[64];
  size_t n = 0;
  const uint8_t challenge[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const CommandCase cases[] = {
      {"connect", [](HidChannel& c) { return c.connect(); }, "88 00 00 01 00 08 09 00"},
      {"lamp", [](HidChannel& c) { return c.lamp(1, 0); }, "88 00 00 03 00 02 01 00 06 00"},
      {"beep", [](HidChannel& c) { return c.beep(3, 100); }, "88 00 00 03 00 04 03 64 6E 00"},
      {"detect", [&](HidChannel& c) { return c.detectFinger(&b1); }, "88 00 00 01 00 09 0A 00"},
      {"version", [&](HidChannel& c) { return c.readVersion(text, sizeof text); }, "88 00 00 01 00 0D 0E 00"},
      {"update mode", [](HidChannel& c) { return c.mainCpuToUpdate(); }, "88 00 00 01 00 41 42 00"},
      {"sensor check", [](HidChannel& c) { return c.sensorCheck(); }, "88 00 00 01 00 42 43 00"},
      {"check flag", [&](HidChannel& c) { return c.readCheckFlag(&i1); }, "88 00 00 01 00 44 45 00"},
      {"voice", [](HidChannel& c) { return c.playVoice(5); }, "88 00 00 02 00 46 05 4D 00"},
      {"image area", [&](HidChannel& c) { return c.readImageArea(&i1); }, "88 00 00 01 00 49 4A 00"},
      {"generate", [](HidChannel& c) { return c.generateTemplate(1, 2); }, "88 00 00 05 00 50 01 00 02 00 58 00"},
      {"match", [&](HidChannel& c) { return c.match(1, 2, 3, 0x1234, &i1); },
       "88 00 00 09 00 54 01 00 02 00 03 00 34 12 A9 00"},
      {"search", [&](HidChannel& c) { return c.search(1, 0, 99, &u1); }, "88 00 00 07 00 55 01 00 00 00 63 00 C0 00"},
      {"capacity", [&](HidChannel& c) { return c.templateCapacity(&u1); }, "88 00 00 01 00 56 57 00"},
      {"delete", [](HidChannel& c) { return c.deleteTemplates(3, 4); }, "88 00 00 05 00 57 03 00 04 00 63 00"},
      {"clear", [](HidChannel& c) { return c.clearTemplates(); }, "88 00 00 01 00 58 59 00"},
      {"voice by number", [](HidChannel& c) { return c.playVoiceByNumber(2, 9); }, "88 00 00 03 00 59 02 09 67 00"},
      {"level 0 sent as 3", [](HidChannel& c) { return c.setMatchLevel(0); }, "88 00 00 02 00 5A 03 5F 00"},
      {"level 6 sent as 3", [](HidChannel& c) { return c.setMatchLevel(6); }, "88 00 00 02 00 5A 03 5F 00"},
      {"level 4", [](HidChannel& c) { return c.setMatchLevel(4); }, "88 00 00 02 00 5A 04 60 00"},
      {"generate at", [](HidChannel& c) { return c.generateTemplateAt(5, 6); }, "88 00 00 05 00 5B 05 00 06 00 6B 00"},
      {"match score", [&](HidChannel& c) { return c.matchScore(1, 2, 3, 4, &i1); },
       "88 00 00 09 00 5C 01 00 02 00 03 00 04 00 6F 00"},
      {"write user info", [](HidChannel& c) { return c.writeUserInfo(reinterpret_cast<const uint8_t*>("hello"), 5); },
       "88 00 00 06 00 5D 68 65 6C 6C 6F 77 02"},
      {"read user info", [&](HidChannel& c) { return c.readUserInfo(buf, sizeof buf, &n); }, "88 00 00 01 00 5E 5F 00"},
      {"chip version", [&](HidChannel& c) { return c.readChipVersion(text, sizeof text); }, "88 00 00 01 00 5F 60 00"},
      {"in update", [](HidChannel& c) { return c.askUpdateMode(); }, "88 00 00 01 00 60 61 00"},
      {"chip reset", [](HidChannel& c) { return c.resetChip(); }, "88 00 00 01 00 62 63 00"},
      {"usb mode", [](HidChannel& c) { return c.switchUsbMode(); }, "88 00 00 01 00 6A 6B 00"},
      {"boot version", [&](HidChannel& c) { return c.readBootVersion(text, sizeof text); }, "88 00 00 01 00 74 75 00"},
      {"end chip update", [](HidChannel& c) { return c.endChipUpdate(); }, "88 00 00 01 00 75 76 00"},
      {"reload", [](HidChannel& c) { return c.reload(); }, "88 00 00 01 00 76 77 00"},
      {"auth", [&](HidChannel& c) { return c.authChallenge(challenge, buf, sizeof buf, &n); },
       "88 00 00 11 00 82 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0B 01"},
      {"write serial", [](HidChannel& c) { return c.writeSerialNumber(reinterpret_cast<const uint8_t*>("AB12"), 4); },
       "88 00 00 05 00 A1 41 42 31 32 8C 01"},
      {"read serial", [&](HidChannel& c) { return c.readSerialNumber(text, sizeof text); }, "88 00 00 01 00 A2 A3 00"},
      {"optic reset", [](HidChannel& c) { return c.resetOptic(); }, "88 00 00 01 00 E0 E1 00"},
      {"set baud", [](HidChannel& c) { return c.setBaudCode(4); }, "88 00 00 02 00 EB 04 F1 00"},
      {"read baud", [&](HidChannel& c) { return c.readBaudCode(&i1); }, "88 00 00 01 00 EC ED 00"},
      {"adjust target", [&](HidChannel& c) { return c.adjustTarget(&u1, &u2); }, "88 00 00 01 00 EF F0 00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model->clearLog();
    HidChannel c = channel();
    EXPECT_EQ(tc.call(c), 0);
    auto log = model->log();
    // Exactly one entry proves that the call neither repeats its request nor sends another command
    // around it. The assertion is fatal because the next line indexes the log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].frame, Bytes(tc.frame));
  }
}

TEST_F(HidCommands, AnswersAreDecoded) {
  HidChannel c = channel();
  char text[100];
  ASSERT_EQ(c.readVersion(text, sizeof text), 0);
  EXPECT_STREQ(text, "Velomar FP V2.31");
  // A buffer of 8 holds seven characters and the terminator, so the longer version text is
  // shortened and the call still returns 0.
  ASSERT_EQ(c.readVersion(text, 8), 0);
  EXPECT_STREQ(text, "Velomar");  // cut to the caller's buffer, terminated
  ASSERT_EQ(c.readSerialNumber(text, sizeof text), 0);
  EXPECT_STREQ(text, "SN20260001");
  ASSERT_EQ(c.readChipVersion(text, sizeof text), 0);
  EXPECT_STREQ(text, "Z32 V1.02");
  ASSERT_EQ(c.readBootVersion(text, sizeof text), 0);
  EXPECT_STREQ(text, "BOOT V1.00");

  // Each answer gets a distinct value, so a method that decodes another command's field or takes
  // the wrong offset shows up. 0x0203 also has two different bytes, which exposes a swapped byte
  // order.
  model->checkFlag = 9, model->imageArea = 77, model->matchResult = 1, model->matchScore = 88;
  model->searchResult = 0x0203, model->capacity = 3000, model->baudCode = 6;
  int v = -1;
  ASSERT_EQ(c.readCheckFlag(&v), 0);
  EXPECT_EQ(v, 9);
  ASSERT_EQ(c.readImageArea(&v), 0);
  EXPECT_EQ(v, 77);
  ASSERT_EQ(c.match(0, 1, 0, 2, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(c.matchScore(0, 1, 0, 2, &v), 0);
  EXPECT_EQ(v, 88);
  ASSERT_EQ(c.readBaudCode(&v), 0);
  EXPECT_EQ(v, 6);
  uint16_t u = 0, w = 0;
  ASSERT_EQ(c.search(0, 1, 100, &u), 0);
  EXPECT_EQ(u, 0x0203);
  ASSERT_EQ(c.templateCapacity(&u), 0);
  EXPECT_EQ(u, 3000);
  ASSERT_EQ(c.adjustTarget(&u, &w), 0);  // big-endian on the wire
  EXPECT_EQ(u, 0x0102);
  EXPECT_EQ(w, 0x0304);

  uint8_t answer[64];
  size_t n = 0;
  const uint8_t challenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(c.authChallenge(challenge, answer, sizeof answer, &n), 0);
  EXPECT_EQ(n, 56u);  // up to Rin - 9 bytes
  // The expected answer is computed from the simulator's current image and the same 16 challenge
  // bytes. The comparison runs over the length of that computed answer, not over the 56 bytes
  // returned.
  auto expect = sim::AuthAnswer(sim::AuthKey(model->imageBytes()), challenge, 16);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), answer));

  // Level 2 must arrive unchanged, in contrast to 0 and 6, which the command table expects to be
  // replaced by 3.
  EXPECT_EQ(c.setMatchLevel(2), 0);
  EXPECT_EQ(model->matchLevel, 2);
}

// A return of 0 means only that the reader answered: the output is then 0 with a finger present
// and 1 without one, so callers have to look at both. A confirmation of 2 is neither of these and
// becomes the error -11. The output starts at 9 to prove that it gets written.
TEST_F(HidCommands, DetectFingerJudgesItsConfirmation) {
  HidChannel c = channel();
  uint8_t r = 9;
  EXPECT_EQ(c.detectFinger(&r), 0);
  EXPECT_EQ(r, 0);
  model->fingerPresent = false;
  EXPECT_EQ(c.detectFinger(&r), 0);
  EXPECT_EQ(r, 1);
  model->confirmation[0x09] = 2;
  EXPECT_EQ(c.detectFinger(&r), -11);
}

// Three codes are told apart here: -11 for a reply whose confirmation reports failure, -9 for a
// reply that can't be used, and -8 for a request that could not be written. On failure the outputs
// are overwritten too, with 0xFFFF for the capacity and the search result and with 0 for the baud
// code and the match score.
TEST_F(HidCommands, FailedAnswersGiveTheLayersCodes) {
  HidChannel c = channel();
  uint16_t u = 0;
  int v = 5;
  model->confirmation[0x56] = 3;
  EXPECT_EQ(c.templateCapacity(&u), -11);
  EXPECT_EQ(u, 0xFFFF);
  model->confirmation[0x55] = 1;
  EXPECT_EQ(c.search(0, 0, 1, &u), -11);
  EXPECT_EQ(u, 0xFFFF);
  model->confirmation[0xEC] = 1;
  EXPECT_EQ(c.readBaudCode(&v), -11);
  EXPECT_EQ(v, 0);
  model->confirmation[0x5C] = 1;
  // The failed baud read has just left 0 in v, so it is set to 5 again; otherwise the check for 0
  // below would pass even if matchScore() wrote nothing.
  v = 5;
  EXPECT_EQ(c.matchScore(1, 2, 3, 4, &v), -11);
  EXPECT_EQ(v, 0);

  // Replies that are no replies: wrong head, a length past the report, no
  // length at all.
  model->badReplyHead = true;
  EXPECT_EQ(c.connect(), -9);
  model->replyLengthField = 0xFFFF;
  EXPECT_EQ(c.connect(), -9);
  // A reply takes 5 head bytes, the counted bytes and 2 sum bytes. With 58 that makes 65, one more
  // than the 64 bytes a report carries after its first byte; with 57 it makes exactly 64. The two
  // values pin the limit from both sides.
  model->replyLengthField = 58;  // Rout - 7
  EXPECT_EQ(c.connect(), -9);
  model->replyLengthField = 0;
  EXPECT_EQ(c.connect(), -9);
  model->replyLengthField = 57;  // Rout - 8: the longest allowed
  EXPECT_EQ(c.connect(), 0);

  model->writeFails = true;
  EXPECT_EQ(c.connect(), -8);
}

TEST_F(HidCommands, ReplyTimeOutsFollowTheCommand) {
  HidChannel c = channel();
  // The same late answer misses the 1000 ms of the connect check and meets
  // the 30 s of the sensor check.
  model->delayMs[0x08] = 1300;
  // Both commands get the same delay of 1300 ms, so only the time-out that belongs to the command
  // can explain the different results.
  model->delayMs[0x42] = 1300;
  EXPECT_EQ(c.connect(), -9);
  // The answer to connect() comes after its caller has given up. The reset stands between the two
  // commands so that this late answer is not there to be read as the sensor check's reply.
  model->reset();
  EXPECT_EQ(c.sensorCheck(), 0);
}

// The expected values fit 1000 + count * (2000 + length): 3 beeps of 100 give 1000 + 3 * 2100 =
// 7300. If either argument lies outside 0 to 255, the length counts as 255 while the count is kept
// as given: (3, 300) gives 1000 + 3 * 2255 = 7765, and (300, 10) gives 1000 + 300 * 2255 = 677500.
TEST(HidBeep, TimeOutCountsEachBeep) {
  struct {
    int count, length, timeout;
  } cases[] = {{3, 100, 7300}, {3, 300, 7765}, {0, 0, 1000}, {1, 255, 3255}, {2, -1, 5510}, {300, 10, 677500}};
  for (auto& tc : cases)
    EXPECT_EQ(dactyr::HidChannel::BeepTimeout(tc.count, tc.length), tc.timeout) << tc.count << "," << tc.length;
}

// One OpticParams takes five commands in each direction. All 16-bit values are sent high byte
// first except fourth, which goes out low byte first; every value has two different bytes so that
// a changed order can't go unnoticed.
TEST_F(HidCommands, OpticParametersKeepTheirByteOrders) {
  HidChannel c = channel();
  dactyr::OpticParams p{};
  p.first = 0x0102;
  p.second = 0x0304;
  p.third = 0x0506;
  p.raw6[0] = 0xA1, p.raw6[1] = 0xA2, p.raw8 = 0xA3, p.raw9[0] = 0xA4, p.raw9[1] = 0xA5, p.raw11 = 0xA6;
  p.fourth = 0x1234;
  p.fifth = 0x0708;
  p.sixth = 0x090A;
  ASSERT_EQ(c.setOptic(p), 0);
  const char* frames[] = {
      "88 00 00 03 00 E1 01 02 E7 00",
      "88 00 00 03 00 E2 03 04 EC 00",
      "88 00 00 09 00 E3 05 06 A1 A2 A3 A4 A5 A6 CC 04",
      "88 00 00 03 00 E9 34 12 32 01",
      "88 00 00 05 00 E7 07 08 09 0A 0E 01",
  };
  auto log = model->log();
  ASSERT_EQ(log.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(log[i].frame, Bytes(frames[i])) << i;

  dactyr::OpticParams q{};
  ASSERT_EQ(c.getOptic(&q), 0);
  // The log was not cleared after setOptic(), so entries 0 to 4 are its writes and the reads start
  // at index 5.
  auto reads = model->log();
  ASSERT_EQ(reads.size(), 10u);
  // The order matters to callers as well as to this check: 0xEA comes before 0xE8, and a failure
  // part way leaves the fields of the later reads unread.
  const uint8_t order[] = {0xE4, 0xE5, 0xE6, 0xEA, 0xE8};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(reads[5 + i].command, order[i]);
  EXPECT_EQ(q.first, 0x0102);
  EXPECT_EQ(q.second, 0x0304);
  EXPECT_EQ(q.third, 0x0506);
  // Compares raw6, raw8, raw9 and raw11 in one go, 2 + 1 + 2 + 1 = 6 bytes. This holds only while
  // the four stay adjacent in OpticParams, in this order and without padding.
  EXPECT_EQ(std::memcmp(&q.raw6, &p.raw6, 6), 0);
  EXPECT_EQ(q.fourth, 0x3412);  // written low byte first, read back big-endian
  EXPECT_EQ(q.fifth, 0x0708);
  EXPECT_EQ(q.sixth, 0x090A);

  model->clearLog();
  model->confirmation[0xE6] = 1;
  dactyr::OpticParams r{};
  // getOptic() reports a refused read as -1, while setOptic() below passes on the -11 of the
  // failing command. What was read before the failure stays in the struct, and the field of the
  // failing read becomes 0xFFFF.
  EXPECT_EQ(c.getOptic(&r), -1);
  EXPECT_EQ(r.first, 0x0102);
  EXPECT_EQ(r.third, 0xFFFF);
  EXPECT_EQ(model->log().size(), 3u);  // stops at the failing read
  model->confirmation[0xE2] = 1;
  model->clearLog();
  EXPECT_EQ(c.setOptic(p), -11);
  // 0xE1 went through and 0xE2 was refused, so the reader may hold part of the new parameters
  // after a failed setOptic(); nothing is sent to undo the first write.
  EXPECT_EQ(model->log().size(), 2u);
}

TEST_F(HidCommands, UserInformation) {
  HidChannel c = channel();
  uint8_t out[100];
  size_t n = 0;
  model->userInfo = {'a', 'b', 'c'};
  ASSERT_EQ(c.readUserInfo(out, sizeof out, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "abc");
  // Without a 0xFF byte all Rin - 9 bytes come back.
  model->userInfo.assign(56, 'x');
  ASSERT_EQ(c.readUserInfo(out, sizeof out, &n), 0);
  EXPECT_EQ(n, 56u);

  std::vector<uint8_t> big(505, 'u');
  model->clearLog();
  // The size is checked before anything is sent: 505 bytes are refused with -1 and the log stays
  // empty.
  EXPECT_EQ(c.writeUserInfo(big.data(), big.size()), -1);
  EXPECT_TRUE(model->log().empty());
}

// With 56 data bytes the frame is 5 + 1 + 56 + 2 = 64 bytes and still fits; 57 would need 65. The
// refusal carries the same code as a failed write, -8, though nothing reaches the reader.
TEST_F(HidCommands, FrameLongerThanAReportIsNotSent) {
  HidChannel c = channel();
  std::vector<uint8_t> sn(57, '1');  // Rin - 8
  EXPECT_EQ(c.writeSerialNumber(sn.data(), sn.size()), -8);
  EXPECT_TRUE(model->log().empty());
  sn.resize(56);
  EXPECT_EQ(c.writeSerialNumber(sn.data(), sn.size()), 0);
  EXPECT_EQ(model->serialNumber, std::string(56, '1'));
}

// ---- images ----

class HidImages : public SimReader {
 protected:
  // 92160 bytes are 256 * 360, one byte per pixel, which is exactly one finger image. It starts as
  // zeros so that equality with the simulator's image proves the bytes were delivered.
  std::vector<uint8_t> image = std::vector<uint8_t>(92160, 0);
  dactyr::ImageInfo info;
};

TEST_F(HidImages, NumberedUploadWithoutLoss) {
  HidChannel c = channel();
  ASSERT_EQ(c.uploadImage(0x0F, image.data(), image.size(), &info), 0);
  EXPECT_EQ(image, model->imageBytes());
  EXPECT_EQ(info.size, 92160);
  EXPECT_EQ(info.width, 256);
  EXPECT_EQ(info.height, 360);
  EXPECT_EQ(std::memcmp(info.sensor, model->sensor, 8), 0);
  auto log = model->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].frame, Bytes("88 00 00 01 00 0F 10 00"));
}

// Each missing packet is requested on its own with command 0x07 and its number, low byte first.
// The losses are listed as 4, 3 but must be asked for as 3, then 4. For packet 3 the sum is 03 +
// 07 + 03 = 0x0D.
TEST_F(HidImages, LostPacketsAreAskedForAgainInOrder) {
  model->dropPackets = {4, 3};
  HidChannel c = channel();
  ASSERT_EQ(c.uploadImage(0x0F, image.data(), image.size(), &info), 0);
  EXPECT_EQ(image, model->imageBytes());
  auto log = model->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].frame, Bytes("88 00 00 03 00 07 03 00 0D 00"));
  EXPECT_EQ(log[2].frame, Bytes("88 00 00 03 00 07 04 00 0E 00"));
}

// A packet that arrives twice must neither shift the bytes after it nor be mistaken for a loss:
// the log holds the upload request alone, with no 0x07 after it.
TEST_F(HidImages, DuplicatedPacketsChangeNothing) {
  model->duplicatePackets = {10, 500};
  HidChannel c = channel();
  ASSERT_EQ(c.uploadImage(0x0F, image.data(), image.size(), &info), 0);
  EXPECT_EQ(image, model->imageBytes());
  EXPECT_EQ(model->log().size(), 1u);
}

TEST_F(HidImages, UploadFaults) {
  // The return code tells the kinds of fault apart: -18 means the reader refused the numbered
  // upload, -11 and -12 concern a packet that was sent again, and -9 covers the rest. Losing
  // packet 1486 ends in -9, unlike the losses of 3 and 4 above, which are made good.
  struct {
    const char* name;
    std::function<void(sim::HidReaderModel&)> fault;
    int rc;
  } cases[] = {
      {"packet number past the image", [](sim::HidReaderModel& m) { m.outOfRangeAfter = 5; }, -9},
      {"resent packet with another number", [](sim::HidReaderModel& m) { m.dropPackets = {7}, m.resendWrongNumber = true; }, -11},
      {"resent packet too short", [](sim::HidReaderModel& m) { m.dropPackets = {7}, m.resendShort = true; }, -12},
      {"device refuses numbered upload", [](sim::HidReaderModel& m) { m.confirmation[0x0F] = 1; }, -18},
      {"image larger than a finger image", [](sim::HidReaderModel& m) { m.width = 257; }, -9},
      {"empty image", [](sim::HidReaderModel& m) { m.width = 0; }, -9},
      {"info reply without the image fields", [](sim::HidReaderModel& m) { m.replyLengthField = 6; }, -9},
      {"packets stop", [](sim::HidReaderModel& m) { m.dropPackets = {1486}; }, -9},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fixture's own reader stays untouched at index 0, and TearDown() still uses its pointer,
    // so add() has to leave earlier models in place.
    sim::HidReaderModel& m = hid.add();  // a fresh reader for each case
    DeviceHandle* h = nullptr;
    ASSERT_EQ(dactyr::OpenHandle(("hid#sim/" + std::to_string(hid.count() - 1)).c_str(), &h), 0);
    tc.fault(m);
    // Built by hand because channel() would lead to the fixture's reader rather than the one just
    // added.
    HidChannel c(dactyr::Lib().hid, static_cast<dactyr::DriverHandle*>(h->device));
    // A value no case expects, so the check for 0 after the call proves that a failed upload
    // clears the size.
    info.size = 99;
    EXPECT_EQ(c.uploadImage(0x0F, image.data(), image.size(), &info), tc.rc);
    EXPECT_EQ(info.size, 0);
    m.reset();
    EXPECT_EQ(dactyr::CloseHandle(h), 0);
    // TearDown() looks only at the first reader's violations, so those of each extra reader have
    // to be checked here.
    EXPECT_TRUE(m.violations().empty());
  }
}

// A reader that refuses 0x0F with -18 can still deliver the same image through 0x40 on the same
// channel. The refusal must therefore leave nothing behind that disturbs the second upload.
TEST_F(HidImages, StreamUploadAfterRefusedNumberedUpload) {
  model->confirmation[0x0F] = 1;
  HidChannel c = channel();
  ASSERT_EQ(c.uploadImage(0x0F, image.data(), image.size(), &info), -18);
  ASSERT_EQ(c.uploadImage(0x40, image.data(), image.size(), &info), 0);
  EXPECT_EQ(image, model->imageBytes());
  EXPECT_EQ(std::memcmp(info.sensor, "OPT", 3), 0);
  EXPECT_EQ(requests(0x40).at(0).frame, Bytes("88 00 00 01 00 40 41 00"));
}

TEST_F(HidImages, StreamUploads) {
  HidChannel c = channel();
  for (uint8_t cmd : {0x40, 0x45, 0xED}) {
    SCOPED_TRACE(cmd);
    // Without this the second and third command would pass on the image left by the one before.
    std::fill(image.begin(), image.end(), 0);
    ASSERT_EQ(c.uploadImage(cmd, image.data(), image.size(), &info), 0);
    EXPECT_EQ(image, model->imageBytes());
  }
  // The raw sensor image may be larger than a finger image, and its
  // confirmation counts.
  model->width = 400;
  // 400 * 300 is 120000 bytes. That is over the 92160 of a finger image, so 0x40 and 0x45 answer
  // -9, while 0xED accepts it into the larger raw buffer.
  model->height = 300;
  std::vector<uint8_t> raw(dactyr::kMaxRawImage);
  ASSERT_EQ(c.uploadImage(0xED, raw.data(), raw.size(), &info), 0);
  EXPECT_EQ(info.size, 120000);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 120000, model->imageBytes().begin()));
  EXPECT_EQ(c.uploadImage(0x40, image.data(), image.size(), &info), -9);
  EXPECT_EQ(c.uploadImage(0x45, image.data(), image.size(), &info), -9);
  model->reset();
  model->width = 1601;
  model->height = 1200;
  EXPECT_EQ(c.uploadImage(0xED, raw.data(), raw.size(), &info), -9);
  model->reset();
  model->width = 256;
  model->height = 360;
  model->confirmation[0xED] = 1;
  EXPECT_EQ(c.uploadImage(0xED, raw.data(), raw.size(), &info), -19);
  model->reset();
}

// ---- templates and long data ----

class HidTemplates : public SimReader {};

// Test data in which misplaced pieces show. As 13 is odd, the bytes repeat only after 256 steps,
// so neighbouring pieces of 53 or 54 bytes start with different values.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

TEST_F(HidTemplates, RoundTrip) {
  HidChannel c = channel();
  auto t = Pattern(512, 0x43);
  ASSERT_EQ(c.downloadTemplate(1, 2, t.data(), t.size()), 0);
  auto packets = requests(0x53);
  ASSERT_EQ(packets.size(), 10u);  // 9 pieces of Rout - 11 = 54 bytes and the rest
  EXPECT_EQ(requests(0x52).at(0).frame, Bytes("88 00 00 05 00 52 01 00 02 00 5A 00"));
  // Each full piece is a 2-byte number, low byte first and counting from 0, followed by 54 bytes
  // of the template.
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(packets[i].data.size(), 56u);
    EXPECT_EQ(packets[i].data[0] | packets[i].data[1] << 8, static_cast<int>(i));
  }
  // 512 - 9 * 54 leaves 26 bytes. The last piece carries 0xFFFF in place of its number, which is
  // how the end of the data is marked.
  EXPECT_EQ(packets[9].data.size(), 2u + 26u);
  EXPECT_EQ(packets[9].data[0], 0xFF);
  EXPECT_EQ(packets[9].data[1], 0xFF);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ((model->templates[{1, 2}]), t);

  std::vector<uint8_t> back(512, 0);
  // The size goes both ways: it holds the room in the buffer before the call and the length of the
  // template after it, so it must be set again before each upload.
  size_t n = back.size();
  ASSERT_EQ(c.uploadTemplate(1, 2, back.data(), &n), 0);
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(back, t);
  EXPECT_EQ(requests(0x51).at(0).frame, Bytes("88 00 00 05 00 51 01 00 02 00 59 00"));
}

// 162 is 3 * 54, so nothing is left over. The third full piece must then carry the end marker
// itself; no empty piece may follow it.
TEST_F(HidTemplates, ExactMultipleEndsWithAFullPiece) {
  HidChannel c = channel();
  auto t = Pattern(162, 1);
  ASSERT_EQ(c.downloadTemplate(0, 0, t.data(), t.size()), 0);
  auto packets = requests(0x53);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].data.size(), 56u);
  EXPECT_EQ(packets[2].data[0], 0xFF);
  // The first piece exactly: 88, address, length m + 3, 0x53, number, data, sum.
  std::vector<uint8_t> head = {0x88, 0, 0, 57, 0, 0x53, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), packets[0].frame.begin()));
  EXPECT_EQ((model->templates[{0, 0}]), t);
}

TEST_F(HidTemplates, UploadFaults) {
  HidChannel c = channel();
  model->templates[{3, 4}] = Pattern(512, 9);
  std::vector<uint8_t> back(512);
  size_t n = back.size();
  // The two faults give different codes: a piece with a wrong checksum is unusable and gives -9,
  // while a piece whose confirmation reports failure gives -11. Each is followed by a reset and by
  // setting the switch back to -1 before the next case.
  model->templateBadChecksumAt = 2;
  EXPECT_EQ(c.uploadTemplate(3, 4, back.data(), &n), -9);
  model->reset();
  model->templateBadChecksumAt = -1;
  model->templateBadConfAt = 4;
  n = back.size();
  EXPECT_EQ(c.uploadTemplate(3, 4, back.data(), &n), -11);
  model->reset();
  model->templateBadConfAt = -1;
  // Room for less than the template: read to its end and refused, nothing
  // handed on; room for exactly the template takes it.
  for (size_t room : {size_t{100}, size_t{511}}) {
    // The buffer always has 512 bytes and only the announced room shrinks; 511 is the tightest
    // case, one byte short. Nothing pending afterwards means the refused template was read off
    // completely, which lets the upload below succeed without a reset.
    n = room;
    EXPECT_EQ(c.uploadTemplate(3, 4, back.data(), &n), -1) << room;
    EXPECT_EQ(n, 0u) << room;
    EXPECT_EQ(model->pending(0), 0u) << room;
  }
  n = 512;
  ASSERT_EQ(c.uploadTemplate(3, 4, back.data(), &n), 0);
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(back, (model->templates[{3, 4}]));
}

// The opening frame holds the voice number and the total length in four bytes, low byte first: 120
// is 78 00 00 00. The pieces follow as 54 + 54 + 12 bytes, numbered 0 and 1, with the last marked
// 0xFF. A refused piece gives -19.
TEST_F(HidTemplates, VoiceDownload) {
  HidChannel c = channel();
  auto voice = Pattern(120, 5);
  ASSERT_EQ(c.downloadVoice(7, voice.data(), voice.size()), 0);
  EXPECT_EQ(requests(0x70).at(0).frame, Bytes("88 00 00 06 00 70 07 78 00 00 00 F5 00"));
  auto pieces = requests(0x71);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].data[0], 0);
  EXPECT_EQ(pieces[1].data[0], 1);
  EXPECT_EQ(pieces[2].data[0], 0xFF);
  EXPECT_EQ(model->voiceData, voice);
  EXPECT_EQ(model->voiceNumber, 7);
  model->confirmation[0x71] = 2;
  EXPECT_EQ(c.downloadVoice(7, voice.data(), voice.size()), -19);
}

TEST_F(HidTemplates, LongDataSenders) {
  HidChannel c = channel();
  // 120 bytes that the reader's chip takes for a message.
  const auto body = Pattern(111, 77);
  const auto data = dactyr::BuildChipMessage(0xF0, body.data(), body.size());
  ASSERT_EQ(c.sendPackets(0x61, data.data(), data.size()), 0);
  auto pieces = requests(0x61);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].data.size(), 2u + 54u);
  EXPECT_EQ(pieces[2].data.size(), 2u + 12u);
  EXPECT_EQ(model->longData, data);

  model->clearLog();
  // Here every piece starts with the total length, 120 as 78 00, and a one-byte index. That costs
  // 3 bytes instead of 2, so 53 bytes of data fit and 120 splits into 53 + 53 + 14.
  ASSERT_EQ(c.sendIndexedPackets(0x68, data.data(), data.size()), 0);
  auto indexed = requests(0x68);
  ASSERT_EQ(indexed.size(), 3u);  // pieces of Rout - 12 = 53 bytes, no end marker
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(indexed[i].data[0], 120);
    EXPECT_EQ(indexed[i].data[1], 0);
    EXPECT_EQ(indexed[i].data[2], i);
  }
  EXPECT_EQ(indexed[2].data.size(), 3u + 14u);
  EXPECT_EQ(model->indexedData, data);
  // 0x68 is answered once after its last piece; 0x6C pieces are not.
  EXPECT_EQ(c.connect(), 0);

  model->clearLog();
  ASSERT_EQ(c.downloadRsaKey(data.data(), data.size()), 0);
  EXPECT_EQ(requests(0x68).size(), 3u);
  model->confirmation[0x68] = 1;
  EXPECT_EQ(c.downloadRsaKey(data.data(), data.size()), -19);
  // With no answer at all the result is -9, even though the refusal set above is still in place.
  // Ten bytes fit into a single piece, so the missing reply is the one due after the first and
  // last piece.
  model->silent.insert(0x68);
  EXPECT_EQ(c.downloadRsaKey(data.data(), 10), -9);
}

}  // namespace
}  // namespace fpdtest
