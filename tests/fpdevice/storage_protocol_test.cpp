// The mass-storage command protocol: blocks, pieces, the command table with
// its status rules, and what the reader sees on the wire.
#include <functional>

#include "fixture.h"
#include "storage_fixture.h"

namespace fpdtest {
namespace {

using namespace dactyr;

// Testing i - from < n instead of i < from + n matters for the default n: from + SIZE_MAX would
// wrap around for any from above 0. The four characters of t just hold a space, two digits and the
// terminator. A start past the end gives an empty string.
std::string HexOf(const std::vector<uint8_t>& v, size_t from = 0, size_t n = SIZE_MAX) {
  std::string s;
  char t[4];
  for (size_t i = from; i < v.size() && i - from < n; ++i) {
    std::snprintf(t, sizeof t, "%s%02X", s.empty() ? "" : " ", v[i]);
    s += t;
  }
  return s;
}

TEST(StorageBlocks, CommandBlockAndReply) {
  // A block is 55 AA 01 00, the 32-bit parameter, the 16-bit command and a 16-bit sum of all bytes
  // before it, each low byte first. Here 1000 = 0x03E8 sits in the parameter's upper half as E8
  // 03, and the sum is 0x100 + 0xE8 + 0x03 + 0x88 = 0x273, sent as 73 02.
  auto b = BuildCommandBlock(kMsSearch, PackPair16(0, 1000));
  EXPECT_EQ(HexOf({b.begin(), b.end()}), "55 AA 01 00 00 00 E8 03 88 00 73 02");
  b = BuildCommandBlock(kMsLampOnOff, PackBytes(1, 1));
  EXPECT_EQ(HexOf({b.begin(), b.end()}), "55 AA 01 00 01 01 00 00 7E 00 80 01");
  // A short reply reads as zeros where it stops.
  const uint8_t r[] = {0x55, 0xAA, 0x01, 0x00, 0x4F, 0x50, 0x54, 0x00, 0x30, 0x00};
  // The value follows the four header bytes and the status follows the value. The tag is the
  // value's bytes in wire order, 4F 50 54 00.
  StorageReply full = ParseReply(r, sizeof r);
  EXPECT_EQ(full.status, kMsStatusOk);
  EXPECT_EQ(std::string(TagOfValue(full.value).data()), "OPT");
  StorageReply cut = ParseReply(r, 8);
  // A missing status reads as 0, which differs from kMsStatusOk, so a reply cut off here cannot
  // pass for a success.
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.value, 0x0054504Fu);
  // Each operand is cut to 16 bits first; otherwise the sign bits of -1 would spill over the
  // second operand.
  EXPECT_EQ(PackPair16(-1, 2), 0x0002FFFFu);
}

TEST(StorageBlocks, DataBlockChecksum) {
  const uint8_t d[] = {1, 2, 3};
  // A data block adds six bytes to its data: four of header and a 16-bit sum, low byte first. Here
  // 0x5A + 0xA5 + 1 + 1 + 2 + 3 = 0x106, sent as 06 01.
  auto b = BuildDataBlock(d, 3);
  EXPECT_EQ(HexOf(b), "5A A5 01 00 01 02 03 06 01");
  uint8_t out[3] = {};
  EXPECT_EQ(ParseDataBlock(b.data(), b.size(), 3, out), 0);
  EXPECT_EQ(out[2], 3);
  b[5] ^= 1;
  EXPECT_EQ(ParseDataBlock(b.data(), b.size(), 3, out), kMsShortData);
  EXPECT_EQ(ParseDataBlock(b.data(), 8, 3, out), kMsShortData);
}

TEST(StorageBlocks, PiecesAndTimeouts) {
  struct {
    size_t total;
    std::vector<size_t> pieces;
  } split[] = {{65535, {65535}}, {65536, {65535, 1}}, {131070, {65535, 65535}}, {92166, {65535, 26631}}, {6, {6}}};
  // Pieces are filled to the limit and the remainder goes last, with no empty piece after an exact
  // multiple. 92166 is a 92160-byte image plus the six bytes of its block.
  for (auto& c : split) EXPECT_EQ(PieceSizes(c.total, kMsPiece), c.pieces) << c.total;
  EXPECT_EQ(PieceSizes(92160, kMsBulkPiece), (std::vector<size_t>{46080, 46080}));
  struct {
    int first, last, ms;
  } search[] = {{10, 5, 10000}, {0, 1000, 20000}, {5, 5, 10000}, {0, 0x8000, 10000}, {0xFFFF, 1, 40}};
  // The expected values fit 20 ms per number between first and last, both read as signed 16-bit,
  // and 10000 ms when last is not above first. So 0 to 1000 gives 20000, 0x8000 counts as negative
  // and gives 10000, and 0xFFFF counts as -1, which makes 2 * 20 = 40.
  for (auto& c : search) EXPECT_EQ(SearchTimeout(c.first, c.last), c.ms) << c.first << " " << c.last;
  EXPECT_EQ(BeepTimeout(3, 100), 3 * 2100 + 1000);
  // The product would overflow an int, so the result stops at INT32_MAX instead of turning into a
  // negative wait.
  EXPECT_EQ(BeepTimeout(INT32_MAX, INT32_MAX), INT32_MAX);
}

using StorageCommands = SimStorageReader;

TEST_F(StorageCommands, FramesOnTheWire) {
  StorageChannel c = channel();
  uint8_t sn[100];
  for (int i = 0; i < 100; ++i) sn[i] = static_cast<uint8_t>('a' + i % 26);
  ASSERT_EQ(c.setSerialNumber(sn, sizeof sn), 0);
  // 131064 plus the six bytes of the block is 131070, exactly two pieces of 65535, which tests the
  // split without a remainder.
  std::vector<uint8_t> tz(131064, 0x21);
  model->downTzLength = tz.size();
  ASSERT_EQ(c.downloadTemplate(3, 4, tz.data(), tz.size()), 0);
  uint16_t found = 0;
  ASSERT_EQ(c.search(10, 5, &found), 0);
  ASSERT_EQ(c.search(0, 1000, &found), 0);
  EXPECT_EQ(found, 7);
  ASSERT_EQ(c.lamp(2, 1), 0);
  ASSERT_EQ(c.beep(2, 300), 0);

  auto log = model->log();
  // The checks below index the log by the order of the calls above, so a wrong count has to end
  // the test here.
  ASSERT_EQ(log.size(), 6u);
  // Only the first 64 bytes of the serial number travel, in one block.
  EXPECT_EQ(HexOf(log[0].block), "55 AA 01 00 00 00 00 00 74 00 74 01");
  ASSERT_EQ(log[0].payloads.size(), 1u);
  // 64 bytes of serial number plus the six of the data block.
  EXPECT_EQ(log[0].payloads[0].size(), 70u);
  EXPECT_EQ(HexOf(log[0].payloads[0], 0, 6), "5A A5 01 00 61 62");
  EXPECT_EQ(model->serialNumber, std::string(reinterpret_cast<char*>(sn), 64));
  // 131064 data bytes: two full pieces.
  EXPECT_EQ(HexOf(log[1].block), "55 AA 01 00 03 00 04 00 7B 00 82 01");
  EXPECT_EQ(log[1].pieces, (std::vector<size_t>{65535, 65535}));
  EXPECT_EQ(model->templates[PackPair16(3, 4)], tz);
  // The search waits by its operands.
  EXPECT_EQ(HexOf(log[2].block), "55 AA 01 00 0A 00 05 00 88 00 97 01");
  EXPECT_EQ(log[2].replyTimeoutMs, 10000);
  EXPECT_EQ(log[3].replyTimeoutMs, 20000);
  EXPECT_EQ(HexOf(log[4].block), "55 AA 01 00 02 01 00 00 7E 00 81 01");
  EXPECT_EQ(log[5].parameter, PackBytes(2, 300));
  EXPECT_EQ(log[5].replyTimeoutMs, 2 * 2300 + 1000);
}

TEST_F(StorageCommands, ImagesAndBlocksIn) {
  StorageChannel c = channel();
  std::vector<uint8_t> image(92160);
  std::array<char, 4> tag{};
  ASSERT_EQ(c.uploadImageWithOp(image.data(), &tag), 0);
  EXPECT_EQ(image, model->imageBytes());
  EXPECT_STREQ(tag.data(), "OPT");
  // Reply room, then the 65529- and 26631-byte blocks, each in one piece.
  EXPECT_EQ(receiveLengths(), (std::vector<int>{64, 65535, 26637}));
  // receiveLengths reads everything recorded so far, so the first upload's commands have to go.
  // The image and the tag are changed as well, or the second upload could pass on leftovers of the
  // first.
  scsi.devices[0].cdbs.clear();
  std::fill(image.begin(), image.end(), 0);
  model->tag = {'F', 'P', 'C', 0};
  ASSERT_EQ(c.uploadImage(image.data(), &tag), 0);
  EXPECT_EQ(image, model->imageBytes());
  EXPECT_STREQ(tag.data(), "FPC");
  // Unlike the upload before, this one has no blocks around the pixels: two bulk pieces of 46080
  // make up the 92160 bytes, so no checksum covers them.
  EXPECT_EQ(receiveLengths(), (std::vector<int>{64, 46080, 46080}));
  ASSERT_EQ(c.uploadSmallImage(image.data(), &tag), 0);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 30400, model->smallImageBytes().begin()));

  uint8_t text[64] = {};
  ASSERT_EQ(c.getVersion(text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "Velomar FP MS V1.20");
  ASSERT_EQ(c.getSerialNumber(text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "MS20260001");
  model->templates[PackPair16(1, 2)] = std::vector<uint8_t>(512, 0x77);
  uint8_t tz[512];
  uint16_t n = 0;
  ASSERT_EQ(c.uploadTemplate(1, 2, tz, &n), 0);
  EXPECT_EQ(n, 512);
  EXPECT_EQ(tz[511], 0x77);
}

TEST_F(StorageCommands, BulkPieceComesBackShort) {
  model->shortBulkRead = 1;
  model->shortBulkSize = 40000;
  std::vector<uint8_t> image(92160, 0);
  size_t got = 0;
  StorageChannel c = channel();
  StorageReply r;
  // bulkRead only moves data, so the command that makes the reader offer the image has to be sent
  // by hand first.
  ASSERT_EQ(c.sendCommand(kMsUpImage, 0, &r, 1000), 0);
  EXPECT_EQ(c.bulkRead(image.data(), image.size(), &got), kMsShortData);
  // One full piece of 46080 plus the 40000 of the short one. The bytes that did arrive are kept
  // and counted in spite of the error, and the buffer beyond them is untouched.
  EXPECT_EQ(got, 86080u);
  auto expect = model->imageBytes();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 86080, expect.begin()));
  EXPECT_EQ(image[86080], 0);
}

// Status 0x0031 with a value of 5, command by command.
TEST_F(StorageCommands, StatusSpecialCases) {
  uint8_t buf[92160];
  uint8_t tz[512] = {};
  std::array<char, 4> tag{};
  int i = 0;
  uint16_t u = 0;
  float f = 0;
  struct Case {
    uint16_t command;
    std::function<int(StorageChannel&)> run;
    int expect;
  };
  // The commands fall into groups: some turn a bad status into kMsBadStatus, the uploads and most
  // gbfp calls hand on the reader's value, detectFinger takes it as no finger, and
  // downloadTemplate and gbfpMatch still return 0.
  const Case cases[] = {
      {kMsGetDevVer, [&](StorageChannel& c) { return c.getVersion(buf); }, kMsBadStatus},
      {kMsSetSn, [&](StorageChannel& c) { return c.setSerialNumber(buf, 3); }, kMsBadStatus},
      {kMsUpekCheck, [&](StorageChannel& c) { return c.sensorCheck(); }, kMsBadStatus},
      {kMsDetectFinger, [&](StorageChannel& c) { return c.detectFinger(&i); }, kMsNoFinger},
      {kMsGenTz, [&](StorageChannel& c) { return c.generateTemplate(1, 2); }, kMsBadStatus},
      {kMsUpTz, [&](StorageChannel& c) { return c.uploadTemplate(1, 2, tz, &u); }, 5},
      {kMsDownTz, [&](StorageChannel& c) { return c.downloadTemplate(1, 2, tz, 512); }, 0},
      {kMsUpImageWithOp, [&](StorageChannel& c) { return c.uploadImageWithOp(buf, &tag); }, 5},
      {kMsUpImage, [&](StorageChannel& c) { return c.uploadImage(buf, &tag); }, 5},
      {kMsUpSmallImage, [&](StorageChannel& c) { return c.uploadSmallImage(buf, &tag); }, 5},
      {kMsSearch, [&](StorageChannel& c) { return c.search(0, 10, &u); }, kMsBadStatus},
      {kMsGbfpBegin, [&](StorageChannel& c) { return c.gbfpBegin(); }, 5},
      {kMsGbfpEnd, [&](StorageChannel& c) { return c.gbfpEnd(); }, 5},
      {kMsGbfpExtract, [&](StorageChannel& c) { return c.gbfpExtract(buf, tz); }, 5},
      {kMsGbfpMatch, [&](StorageChannel& c) { return c.gbfpMatch(tz, tz, &f); }, 0},
  };
  StorageChannel c = channel();
  for (const Case& k : cases) {
    // Assigning a whole new map drops the previous command's entry, so only the command under test
    // fails.
    model->status = {{k.command, 0x0031}};
    model->value = {{k.command, 5}};
    EXPECT_EQ(k.run(c), k.expect) << std::hex << k.command;
  }
  // gbfpMatch delivered its score although the status was bad.
  EXPECT_FLOAT_EQ(f, 42.5f);
  // A failing status with a zero value is no success for the commands that
  // pass the value on.
  for (uint16_t cmd : {kMsUpImage, kMsUpTz}) {
    model->status = {{cmd, 0x0031}};
    model->value = {{cmd, 0}};
    EXPECT_EQ(cmd == kMsUpImage ? c.uploadImage(buf, &tag) : c.uploadTemplate(1, 2, tz, &u), kMsBadStatus);
  }
}

TEST_F(StorageCommands, DeviceFaults) {
  StorageChannel c = channel();
  int v = 0;
  // One byte more than the 12 of a full reply.
  model->replyLength = 13;
  EXPECT_EQ(c.checkFlag(&v), kMsLongReply);
  model->replyLength = 8;  // value present, status missing
  EXPECT_EQ(c.checkFlag(&v), kMsBadStatus);
  model->replyLength = 12;
  // A command that sends data gets a second reply after it. A failure there has its own code,
  // which tells it apart from a refusal of the command itself.
  model->closingStatus = 0x0031;
  EXPECT_EQ(c.setSerialNumber(reinterpret_cast<const uint8_t*>("x"), 1), kMsClosingStatus);
  model->closingStatus = 0x0030;
  model->badBlockChecksum = true;
  uint8_t text[32];
  EXPECT_EQ(c.getVersion(text), kMsShortData);
  model->badBlockChecksum = false;
  // The status is fine here; sensorCheck also judges the value that comes with it.
  model->sensorValue = 3;
  EXPECT_EQ(c.sensorCheck(), kMsShortData);
  scsi.devices[0].crcFailures = 5;  // repeated by the transport
  EXPECT_EQ(c.checkFlag(&v), 0);
  EXPECT_EQ(v, 1);
  scsi.devices[0].sendFails = true;
  EXPECT_EQ(c.checkFlag(&v), kMsWriteFailed);
  scsi.devices[0].sendFails = false;
  model->delayMs = {{kMsUpekCheckFlag, 300}};  // within the 1000 ms it waits
  EXPECT_EQ(c.checkFlag(&v), 0);
  // Past the 1000 ms wait, a late reply gives the same code as the silent reader below.
  model->delayMs = {{kMsUpekCheckFlag, 1500}};
  EXPECT_EQ(c.checkFlag(&v), kMsNoReply);
  model->delayMs.clear();
  model->silent = {kMsUpekCheckFlag};
  EXPECT_EQ(c.checkFlag(&v), kMsNoReply);
  StorageChannel none(dactyr::Lib().storage, nullptr);
  EXPECT_EQ(none.checkFlag(&v), kMsBadHandle);
  StorageReply r;
  EXPECT_EQ(c.sendCommand(kMsUpekCheck, 0, nullptr, 1000), kMsNoBuffer);
  EXPECT_EQ(c.readClosingReply(nullptr), kMsNoBuffer);
  (void)r;
}

TEST_F(StorageCommands, ValuesAndOperands) {
  StorageChannel c = channel();
  int v = 0;
  ASSERT_EQ(c.match(1, 2, &v), 0);
  EXPECT_EQ(v, 1);  // a value of 0 is a match
  // Any verdict is a successful call: the return value stays 0 and only v tells a match from a
  // mismatch.
  model->matchValue = 9;
  ASSERT_EQ(c.match(1, 2, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(c.matchScore(1, 2, &v), 0);
  EXPECT_EQ(v, 93);
  // With a good status, a value other than 0 becomes the return value, so the caller sees the
  // reader's own result code.
  model->genResult = 4;
  EXPECT_EQ(c.generateTemplate(1, 2), 4);
  uint16_t u = 0;
  model->capacity = 0x12345;
  ASSERT_EQ(c.templateCapacity(&u), 0);
  // The capacity is cut to its low 16 bits, so larger values come back wrapped.
  EXPECT_EQ(u, 0x2345);
  ASSERT_EQ(c.detectFinger(&v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(c.imageScore(&v), 0);
  EXPECT_EQ(v, 66);
  ASSERT_EQ(c.setMatchLevel(4), 0);
  EXPECT_EQ(model->level, 4);
  // The voice number is cut to its low byte, where the serial channel refuses values above 255.
  ASSERT_EQ(c.playVoice(0x1FF), 0);
  EXPECT_EQ(model->voice, 0xFF);
}

}  // namespace
}  // namespace fpdtest
