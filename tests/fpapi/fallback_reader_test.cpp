// The fallback reader over the simulated SCSI backend: command blocks and
// messages as the reader sees them, the table, calibration and correction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fallback.h"
#include "fallback_reader.h"
#include "platform/device.h"
#include "sim_backends.h"
#include "wait_child.h"

namespace {

namespace fb = prindle::fb;
using Bytes = std::vector<uint8_t>;

// A finger-like texture with one bright column and one bright row.
Bytes TextureWithLines(int column, int row) {
  // One byte for each pixel of a 256 by 360 image.
  Bytes img(92160);
  // Blocks three pixels wide and four high alternate between 170 and 70, so the 255 of a drawn
  // line stands out from both.
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 256; ++x) img[static_cast<size_t>(y) * 256 + x] = ((x / 3 + y / 4) % 2) ? 70 : 170;
  // A negative index means no line of that kind.
  if (column >= 0)
    for (int y = 0; y < 360; ++y) img[static_cast<size_t>(y) * 256 + column] = 255;
  if (row >= 0) std::fill_n(img.begin() + row * 256, 256, 255);
  return img;
}

// Swaps the simulated SCSI backend in for each test. The table of readers outlives a single test,
// so it is reset both before and after; otherwise slots found on one test's devices would be seen
// by the next. The backend is declared before the object that installs it and is therefore
// destroyed after it.
class FallbackReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { fb::ResetFallbackTable(); }
  void TearDown() override { fb::ResetFallbackTable(); }
  // Command blocks of one device other than INQUIRY.
  std::vector<Bytes> vendorBlocks(size_t dev = 0) const {
    // Skips opcode 0x12, the INQUIRY of the device search, so that tests compare only the reader's
    // own commands. An unknown device index throws.
    std::vector<Bytes> out;
    for (const Bytes& c : scsi.devices.at(dev).cdbs)
      if (c[0] != 0x12) out.push_back(c);
    return out;
  }
  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped{nullptr, &scsi};
};

TEST_F(FallbackReaderTest, CommandBlocksAndMessagesOnTheWire) {
  auto& m = scsi.addFallbackReader();
  m.setImage(TextureWithLines(-1, -1));
  // The blocks are the expected commands in order; the messages are the payloads the reader should
  // have received.
  struct Case {
    const char* name;
    std::function<int()> run;
    std::vector<Bytes> blocks;
    std::vector<Bytes> messages;
  };
  // Announces a four-byte message. Lengths sit in bytes 7 and 8, low byte first: 4, 1 in a later
  // case is 260, a four-byte reply header plus 256 bytes of info, and 0x00, 0xB4 is 46080, half an
  // image.
  const Bytes req10 = {0x71, 0, 0, 0, 0, 0, 0, 4, 0, 0};
  const std::vector<Case> cases = {
      {"version", [] { char t[100] = {}; return fb::VersionAtSlot(0, t); },
       {req10, {0x72, 0, 0, 0, 0, 0, 0, 24, 0, 0}}, {{0x03, 0xE0, 0, 0}}},
      {"detect", [] { return fb::DetectAtSlot(0); },
       {req10, {0x72, 0, 0, 0, 0, 0, 0, 4, 0, 0}}, {{0x10, 0xE0, 0, 0}}},
      {"info block 2",
       [&] {
         // Opens the device by its path and bypasses the slot table; the pointer closes it when
         // the case ends.
         std::unique_ptr<qv::dev::ScsiDevice> h;
         fb::UsbDriver::openPath(h, scsi.enumerate(qv::dev::ScsiClass::CdRom)->at(0));
         uint8_t out[256];
         return fb::UsbDriver::readInfoBlock(h.get(), 2, out);
       },
       {{0x71, 0, 0, 0, 0, 0, 0, 6, 0, 0}, {0x72, 0, 0, 0, 0, 0, 0, 4, 1, 0}}, {{0x23, 0xE0, 2, 0, 2, 0}}},
      {"image halves and calibration read",
       [&] {
         std::unique_ptr<qv::dev::ScsiDevice> h;
         fb::UsbDriver::openPath(h, scsi.enumerate(qv::dev::ScsiClass::CdRom)->at(0));
         Bytes img(92160);
         uint8_t rec[44];
         // The factor of ten keeps the two codes apart: an image code of -2 with a calibration
         // code of 0 gives -20, which fails the check for 0 or 1 below.
         return fb::UsbDriver::readImage(h.get(), img.data(), img.size()) * 10 +
                fb::UsbDriver::readCalibration(h.get(), rec, sizeof rec);
       },
       {{0x70, 0, 0, 0, 0, 0, 0, 0x00, 0xB4, 0},
        {0x70, 0, 0, 255, 0, 0, 0, 0x00, 0xB4, 0},
        {0x73, 0, 0, 255, 0, 0, 0, 44, 0, 0}},
       {}},
  };
  // INQUIRY: a 6-byte block asking for 36 bytes.
  char text[100] = {};
  // The table is still empty here, so this call also makes the search for readers. Its blocks are
  // cleared before the first case, which then sees only the request itself.
  fb::VersionAtSlot(0, text);
  EXPECT_EQ(scsi.devices[0].cdbs.front(), (Bytes{0x12, 0, 0, 0, 36, 0}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scsi.devices[0].cdbs.clear();
    // The reader's messages accumulate across cases, so only those after this count belong to the
    // current one.
    const size_t before = m.messages().size();
    const int rc = c.run();
    // Both codes count as success because the functions differ: a version read answers 1, while
    // detection without a finger answers 0.
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    EXPECT_EQ(vendorBlocks(), c.blocks);
    const auto all = m.messages();
    EXPECT_EQ(std::vector<Bytes>(all.begin() + before, all.end()), c.messages);
  }
}

TEST_F(FallbackReaderTest, PureMessagePieces) {
  EXPECT_EQ(fb::RequestMessage(fb::kCmdVersion), (Bytes{0x03, 0xE0, 0, 0}));
  fb::Reply r;
  // The first two bytes are the status 0x3000, the next two a length of 9, both low byte first.
  // Only two bytes follow, and the data is cut to those.
  const Bytes shortReply = {0x00, 0x30, 9, 0, 'a', 'b'};  // length past what came back
  ASSERT_TRUE(fb::ParseReply(shortReply.data(), shortReply.size(), r));
  EXPECT_EQ(r.status, fb::kStatusOk);
  EXPECT_EQ(r.data, (Bytes{'a', 'b'}));
  // Three bytes do not even hold the four-byte header.
  EXPECT_FALSE(fb::ParseReply(shortReply.data(), 3, r));
  prindle::LineList rows{}, cols{};
  rows.count = 1;
  rows.lines[0] = 0x0102;
  cols.count = 2;
  cols.lines[0] = 5;
  cols.lines[1] = 300;
  const Bytes rec = fb::CalibrationBytes(rows, cols);
  ASSERT_EQ(rec.size(), 44u);
  EXPECT_EQ((Bytes(rec.begin(), rec.begin() + 4)), (Bytes{1, 0, 2, 1}));
  EXPECT_EQ((Bytes(rec.begin() + 22, rec.begin() + 28)), (Bytes{2, 0, 5, 0, 0x2C, 1}));
}

TEST_F(FallbackReaderTest, CalibratesAndCorrectsAnImageWithBadLines) {
  auto& m = scsi.addFallbackReader();
  const Bytes raw = TextureWithLines(100, 200);
  m.setImage(raw);
  ASSERT_EQ(fb::InitFallbackTable(), 1);
  // The lines found on the raw image were written into the reader ...
  const auto msgs = m.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0][0] | msgs[0][1] << 8, fb::kCmdWriteCalibration);
  // A four-byte message header followed by the 44-byte record.
  EXPECT_EQ(msgs[0].size(), 48u);
  const auto stored = m.calibration();
  prindle::CalibrationRecord rec{};
  // The copy works because the struct has the same layout as the stored bytes.
  std::memcpy(&rec, stored.data(), sizeof rec);
  // More lines than the drawn one are tolerated, but the drawn one must come first in its list.
  ASSERT_GE(rec.columns.count, 1);
  ASSERT_GE(rec.rows.count, 1);
  EXPECT_EQ(rec.columns.lines[0], 100);
  EXPECT_EQ(rec.rows.lines[0], 200);
  // ... and read back as the slot's record.
  prindle::CalibrationRecord slotRec{};
  ASSERT_TRUE(fb::SlotCalibration(0, &slotRec));
  EXPECT_EQ(std::memcmp(&slotRec, &rec, sizeof rec), 0);
  // The image comes back with both lines repaired.
  ASSERT_EQ(fb::OpenSlotEntry(0), 1);
  Bytes img(92160);
  ASSERT_EQ(fb::ReadSlotImage(0, img.data()), 1);
  EXPECT_EQ(fb::CloseSlotEntry(0), 1);
  // The texture never exceeds 170, so a value of 250 or more on these lines can only be what is
  // left of the drawn 255. Only the part at least 40 pixels from the edges is counted.
  int brightInColumn = 0, brightInRow = 0;
  for (int y = 40; y < 320; ++y) brightInColumn += img[static_cast<size_t>(y) * 256 + 100] >= 250;
  for (int x = 40; x < 216; ++x) brightInRow += img[200 * 256 + static_cast<size_t>(x)] >= 250;
  EXPECT_EQ(brightInColumn, 0);
  EXPECT_EQ(brightInRow, 0);
}

TEST_F(FallbackReaderTest, TableCodes) {
  Bytes img(92160);
  char text[100] = {};
  // Nothing attached; a plain CD-ROM drive is asked and not listed.
  EXPECT_EQ(fb::InitFallbackTable(), -4);
  scsi.devices.emplace_back(qv::dev::ScsiClass::CdRom, "SOMEBODY CD-ROM DRIVE   1.00");
  EXPECT_EQ(fb::InitFallbackTable(), -4);
  EXPECT_EQ(scsi.devices[0].cdbs.size(), 3u);  // three searches, INQUIRY only
  EXPECT_EQ(fb::OpenSlotEntry(0), -5);
  EXPECT_EQ(fb::ReadSlotImage(0, img.data()), -5);
  auto& m = scsi.addFallbackReader();
  // The reader is the second device but takes slot 0, because the plain drive gets no slot. Slot
  // numbers and indexes into scsi.devices differ from here on.
  ASSERT_EQ(fb::InitFallbackTable(), 1);
  // The slot is now filled but not opened, which has a code of its own, unlike the -5 of an empty
  // table.
  EXPECT_EQ(fb::ReadSlotImage(0, img.data()), -105);
  // Slots run from 0 to 15, so 16 is out of range.
  EXPECT_EQ(fb::ReadSlotImage(16, img.data()), -1);
  EXPECT_EQ(fb::OpenSlotEntry(1), -1);  // no second reader
  // Short halves: -2 from the driver, -104 from the table.
  ASSERT_EQ(fb::OpenSlotEntry(0), 1);
  // One byte less than half of 92160.
  m.halfBytes = 46079;
  EXPECT_EQ(fb::ReadSlotImage(0, img.data()), -104);
  m.halfBytes = 46080;
  m.imageFails = true;
  // The uncorrected read gives the same code as the corrected one when the transfer fails.
  EXPECT_EQ(fb::ReadRawSlotImage(0, img.data()), -104);
  m.imageFails = false;
  // Version with a bad status: -1 and no text.
  m.versionStatus = 0x3001;
  EXPECT_EQ(fb::VersionAtSlot(0, text), -1);
  EXPECT_EQ(text[0], 0);
  m.versionStatus = 0x3000;
  EXPECT_EQ(fb::VersionAtSlot(0, text), 1);
  EXPECT_STREQ(text, "FBR-640 V1.02");
  EXPECT_EQ(fb::DetectAtSlot(0), 0);
  m.setFinger(true);
  EXPECT_EQ(fb::DetectAtSlot(0), 1);
  EXPECT_EQ(fb::DetectAtSlot(5), 0);  // the slot does not open
  // The drive before the reader will not open: passed over. Interfaces that
  // cannot be listed at all are an enumeration failure.
  scsi.devices[0].openable = false;
  EXPECT_EQ(fb::InitFallbackTable(), 1);
  scsi.walkFails = true;
  EXPECT_EQ(fb::InitFallbackTable(), -1);
}

TEST_F(FallbackReaderTest, PathAndOpenFailures) {
  scsi.addFallbackReader();
  scsi.devices[0].pathTail = "#abcde";  // "usbstor#sim/0#abcde": 19 characters
  const std::string path = scsi.enumerate(qv::dev::ScsiClass::CdRom)->at(0);
  // Pins the length the next check depends on, so that a change in the simulated path format shows
  // up here first.
  ASSERT_EQ(path.size(), 19u);
  std::unique_ptr<qv::dev::ScsiDevice> h;
  EXPECT_EQ(fb::UsbDriver::openPath(h, path), -1);
  EXPECT_EQ(fb::UsbDriver::openPath(h, "usbstor#sim/9#cdrom#fallback"), -1);  // no such device
  scsi.devices[0].pathTail = "#cdrom#fallback";
  ASSERT_EQ(fb::InitFallbackTable(), 1);
  // Made unopenable only after the table was filled, so the failure arises when the slot is opened
  // and not during the search.
  scsi.devices[0].openable = false;
  EXPECT_EQ(fb::OpenSlotEntry(0), -1);
  Bytes img(92160);
  EXPECT_EQ(fb::ReadSlotImage(0, img.data()), -105);  // the slot stayed closed
}

TEST_F(FallbackReaderTest, ThreeReadersCalibratedInOrderUntilARawReadFails) {
  for (int i = 0; i < 3; ++i) scsi.addFallbackReader().setImage(TextureWithLines(60 + i, -1));
  // The second reader delivers 100 bytes for each half, so its raw image cannot be read.
  scsi.devices[1].fallback->halfBytes = 100;
  EXPECT_EQ(fb::InitFallbackTable(), -104);
  // The first reader was calibrated before the failure and keeps its record, while the two after
  // it were sent nothing.
  EXPECT_EQ(scsi.devices[0].fallback->messages().size(), 1u);
  // 22 bytes of rows and the two-byte column count come first, so byte 24 is the low byte of the
  // first column number.
  EXPECT_EQ(scsi.devices[0].fallback->calibration()[24], 60);  // first column
  EXPECT_TRUE(scsi.devices[1].fallback->messages().empty());
  EXPECT_TRUE(scsi.devices[2].fallback->messages().empty());
  scsi.devices[1].fallback->halfBytes = 46080;
  // A failed initialisation does not block the next one: once the second reader delivers whole
  // halves, all three are calibrated.
  EXPECT_EQ(fb::InitFallbackTable(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scsi.devices[i].fallback->calibration()[24], 60 + i);
}

TEST_F(FallbackReaderTest, MoreThanSixteenReaders) {
  // One more than the table has slots; the whole initialisation fails instead of listing the first
  // sixteen.
  for (int i = 0; i < 17; ++i) scsi.addFallbackReader();
  EXPECT_EQ(fb::InitFallbackTable(), -9);
}

TEST_F(FallbackReaderTest, ASilentReaderEndsWithinTheReplyWait) {
  scsi.addFallbackReader().silent = true;
  char text[100] = {};
  const int64_t start = qv::dev::SteadyMs();
  EXPECT_EQ(fb::VersionAtSlot(0, text), -2);
  EXPECT_EQ(fb::DetectAtSlot(0), -2);
  // The limit of 8000 ms covers both calls together.
  EXPECT_LT(qv::dev::SteadyMs() - start, 3 * 2000 + 2000);
}

// A thread of the parent waiting for the reader's reply when another forks:
// the child finds the table free and takes it at once.
TEST_F(FallbackReaderTest, ChildOfForkFindsTheTableFree) {
  // The reader shows a line, which its calibration is sent, and is silent:
  // the table stays taken for the whole wait for the reply.
  auto& m = scsi.addFallbackReader();
  m.setImage(TextureWithLines(60, -1));
  m.silent = true;
  std::thread reading([] { fb::InitFallbackTable(); });
  // Gives the thread time to reach its wait for the reply, so that the fork happens while the
  // table is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The child has only the forking thread. A lock held by the other thread at this moment would
  // have no owner left in the child to release it.
  const pid_t child = fork();
  if (child == 0) {
    // If the reset blocks, SIGALRM ends the child after 60 seconds, so it cannot stay behind.
    alarm(60);
    // _exit leaves without running the exit handlers and destructors that the child inherited from
    // the test program.
    _exit(fb::ResetFallbackTable() == 1 ? 0 : 1);
  }
  // The thread works on this test's simulated reader and must finish before the fixture destroys
  // it.
  reading.join();
  EXPECT_EQ(qvtest::WaitChild(child, 20000), 0) << "child hung or failed";
}

TEST_F(FallbackReaderTest, SendRetriesOnlyTransferErrors) {
  scsi.addFallbackReader();
  std::unique_ptr<qv::dev::ScsiDevice> h;
  ASSERT_EQ(fb::UsbDriver::openPath(h, scsi.enumerate(qv::dev::ScsiClass::CdRom)->at(0)), 0);
  const Bytes msg = fb::RequestMessage(fb::kCmdDetect);
  // An empty message is refused with -1, although the device is open and working.
  EXPECT_EQ(fb::UsbComm::writeWithRetry(h.get(), msg.data(), 0), -1);
  EXPECT_EQ(fb::UsbComm::writeWithRetry(h.get(), msg.data(), msg.size()), 0);
}

TEST_F(FallbackReaderTest, InfoRecordOfTheReadersText) {
  // The first text is cut after 20 GBK bytes, at "2023A0001", and the fixed suffix is added. The
  // second has 4 + 1 + 14 = 19 bytes, one too few, and comes back unchanged without the suffix.
  struct Case {
    std::u16string text;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {u"FBR-640 SN 2023A0001234 rev 2", u"FBR-640 SN 2023A0001,指纹采集器,QTR-640K"},
      {u"指纹 SN12345678XYZW", u"指纹 SN12345678XYZW"},  // 19 GBK bytes: text ends there
  };
  for (const Case& c : cases) {
    uint8_t info[1024] = {}, record[1024];
    // The rest of the zeroed buffer ends the text.
    std::memcpy(info, c.text.data(), 2 * c.text.size());
    fb::BuildInfoRecord(info, record);
    EXPECT_EQ(record[0], 0x12);
    std::u16string got;
    // Characters start at byte 1, after the leading 0x12, so each one takes an odd offset and the
    // next byte. The first zero character ends the text.
    for (size_t i = 1; i + 1 < sizeof record && (record[i] | record[i + 1]); i += 2)
      got.push_back(static_cast<char16_t>(record[i] | record[i + 1] << 8));
    EXPECT_EQ(got, c.expected);
  }
  scsi.addFallbackReader();
  uint8_t record[1024];
  ASSERT_EQ(fb::ReadDirectInfo(record), 1);
  char gbk[1024] = {};
  // Skips the leading 0x12 and keeps one zero byte at the end of the output as terminator.
  prindle::GbkOfUtf16(record + 1, 1023, gbk, sizeof gbk - 1);
  // In "FBR-640 SN 2023A0001" offset 11 is the first '2', so the eight bytes from offset 12 are
  // "023A0001".
  EXPECT_EQ(std::string(gbk + 12, 8), "023A0001");
}

}  // namespace
