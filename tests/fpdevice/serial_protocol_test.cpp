// The serial command layer against the simulated reader on a pseudo-terminal:
// exact request frames from the reader's log, answer checks, the two-halves
// upload with the line speed seen from the reader's side, the raw image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "imageproc.h"
#include "platform/device.h"
#include "serial_fixture.h"

namespace {

using namespace dactyr;
using fpdtest::Bytes;

// Each byte between the 02 start and 03 end bytes travels as two characters, 0x30 plus the high
// nibble and then 0x30 plus the low one, so 0x0D becomes 30 3D. With no data the frame carries the
// length 00 04, the command 09, three zero bytes and the XOR of all of these: 04 ^ 09 = 0D. The
// length counts the command, the three zeros and the data, which is why two data bytes make it 6.
TEST(SerialFrames, BuiltInTheirCharacterForm) {
  EXPECT_EQ(BuildSerialFrame(9, nullptr, 0), Bytes("02 30 30 30 34 30 39 30 30 30 30 30 30 30 3D 03"));
  const uint8_t d[] = {0xAB, 0x01};
  // 00 06 10 00 00 00 AB 01 and the XOR BC.
  EXPECT_EQ(BuildSerialFrame(16, d, 2),
            Bytes("02 30 30 30 36 31 30 30 30 30 30 30 30 3A 3B 30 31 3B 3C 03"));
  // Decoding reverses the 0x30 offset: '=' is 0x3D and gives the nibble D, and '?' is 0x3F and
  // gives F, the highest digit. Nibbles above 9 are therefore not the hexadecimal letters.
  EXPECT_EQ(DecodeCharPair('3', '='), 0x3D);
  EXPECT_EQ(DecodeCharPair('?', '?'), 0xFF);
}

TEST(SerialFrames, AnswerChecks) {
  const uint8_t body[] = {0, 7, 'a', 'b'};
  // The XOR covers the two length bytes as well as the body, so a damaged length field is noticed
  // too. The body starts with the status and a second byte, and only what follows them lands in
  // SerialAnswer::data.
  const uint8_t good = 0x00 ^ 0x04 ^ 0 ^ 7 ^ 'a' ^ 'b';
  struct {
    uint16_t length;
    uint8_t xorByte;
    int want;
  } cases[] = {{4, good, 0}, {4, static_cast<uint8_t>(good ^ 1), 83}, {1, 0, 82}, {0, 0, 82}, {4097, 0, 82}};
  // A length below 2 cannot hold the status and the second byte, and 4097 is one more than the
  // 8192 characters allow. The body here has only four bytes, so the length must be refused before
  // the body is read by it.
  for (auto& c : cases) {
    SerialAnswer a;
    EXPECT_EQ(CheckAnswer(c.length, body, c.xorByte, &a), c.want) << c.length;
    if (c.want == 0) {
      EXPECT_EQ(a.second, 7);
      EXPECT_EQ(a.data, (std::vector<uint8_t>{'a', 'b'}));
    }
  }
}

TEST(SerialFrames, BeepWaitsForEveryTone) {
  // The wait is twice the tones' total plus 2000 ms, with 2000 ms added to the given length of
  // each tone: 2 * 3 * (2000 + 100) + 2000 = 14600. Zero tones still leave the fixed 2000 ms.
  EXPECT_EQ(SerialBeepTimeout(3, 100), 14600);
  EXPECT_EQ(SerialBeepTimeout(0, 0), 2000);
  EXPECT_EQ(SerialBeepTimeout(255, 255), 2 * 255 * 2255 + 2000);
}

TEST(SerialFrames, NibblesBecomeGreyValues) {
  std::vector<uint8_t> packed(kSerPackedRaw, 0), out(2 * kSerPackedRaw);
  // The high nibble is the earlier pixel, and each nibble moves into the upper half of its grey
  // byte: A5 gives A0 and 50. Packed byte 7487 fills output bytes 14974 and 14975, twice its index
  // and the one after.
  packed[0] = 0xA5;
  packed[7487] = 0x0F;
  UnpackNibbles(packed.data(), out.data());
  EXPECT_EQ(out[0], 0xA0);
  EXPECT_EQ(out[1], 0x50);
  EXPECT_EQ(out[14974], 0x00);
  EXPECT_EQ(out[14975], 0xF0);
}

using SerialReader = fpdtest::SimSerialReader;

// Each command's request exactly as the reader received it.
TEST_F(SerialReader, RequestsCarryTheirData) {
  // Distinct values in the fields make a swapped field or byte order show up in the recorded
  // requests. These 16-bit values travel high byte first, unlike the template numbers in the cases
  // below, where 0x0102 is sent as 02 01.
  OpticParams op{};
  op.first = 0x1234;
  op.second = 0x5678;
  op.third = 0x9ABC;
  op.raw6[0] = 1, op.raw6[1] = 2, op.raw8 = 3, op.raw9[0] = 4, op.raw9[1] = 5, op.raw11 = 6;
  op.fourth = 0x7777;
  op.fifth = 0xDEF0;
  op.sixth = 0x0102;
  const uint8_t sn[] = {'A', 'B'};
  const uint8_t tz[] = {9, 8, 7};
  int i = 0;
  uint16_t u = 0;
  // One call may send several requests: commands lists all of them in order, while data covers the
  // last one alone. The table also fixes how operands are altered on the way: match levels 0 and 6
  // become 3, the serial number gains a zero byte, 0x10002 is cut to its low 16 bits, and baud
  // code 4 is sent as 5.
  struct Case {
    const char* name;
    std::function<int(SerialChannel)> call;
    std::vector<uint8_t> commands;
    std::string data;  // of the last request
  } cases[] = {
      {"level 2", [](SerialChannel c) { return c.setMatchLevel(2); }, {16}, "02"},
      {"level 0 coerced", [](SerialChannel c) { return c.setMatchLevel(0); }, {16}, "03"},
      {"level 6 coerced", [](SerialChannel c) { return c.setMatchLevel(6); }, {16}, "03"},
      {"write sn", [&](SerialChannel c) { return c.writeSerialNumber(sn, 2); }, {13}, "41 42 00"},
      {"beep", [](SerialChannel c) { return c.beep(3, 100); }, {75}, "03 64"},
      {"voice", [](SerialChannel c) { return c.playVoice(7, 255); }, {74}, "07 FF"},
      {"gen tz", [](SerialChannel c) { return c.generateTemplate(0x0102, 3); }, {65}, "02 01 03 00"},
      {"gen at", [](SerialChannel c) { return c.generateTemplateAt(1, 0x10002); }, {76}, "01 00 02 00"},
      {"down tz", [&](SerialChannel c) { return c.downloadTemplate(1, 2, tz, 3); }, {67}, "01 00 02 00 09 08 07"},
      {"match", [&](SerialChannel c) { return c.match(1, 2, 3, 4, &i); }, {68}, "01 00 02 00 03 00 04 00"},
      {"score", [&](SerialChannel c) { return c.matchScore(5, 6, 7, 8, &i); }, {77}, "05 00 06 00 07 00 08 00"},
      {"search", [&](SerialChannel c) { return c.search(1, 0, 500, &u); }, {69}, "01 00 00 00 F4 01"},
      {"delete", [](SerialChannel c) { return c.deleteTemplates(4, 5); }, {70}, "04 00 05 00"},
      {"clear", [](SerialChannel c) { return c.clearTemplates(); }, {71}, ""},
      {"baud code", [](SerialChannel c) { return c.setBaudCode(4); }, {49}, "05"},
      {"optic write", [&](SerialChannel c) { return c.setOptic(op); }, {225, 226, 227, 231}, "DE F0 01 02"},
      {"optic reset", [](SerialChannel c) { return c.resetOptic(); }, {224}, ""},
      {"aging clear", [](SerialChannel c) { return c.clearAging(); }, {87}, ""},
      {"sensor check", [](SerialChannel c) { return c.sensorCheck(); }, {48}, ""},
  };
  for (auto& c : cases) {
    reader.clearLog();
    EXPECT_EQ(c.call(channel()), 0) << c.name;
    // This has to stop the test on failure, because log().back() below is undefined on an empty
    // log. Clearing the log for each case keeps earlier requests out of the comparison.
    ASSERT_TRUE(reader.waitRequests(c.commands.size(), 1000)) << c.name;
    EXPECT_EQ(commands(), c.commands) << c.name;
    EXPECT_EQ(reader.log().back().data, Bytes(c.data)) << c.name;
  }
  // Request 227 was not the last one of the optic write, so its data is checked through what the
  // reader stored: third, then the raw bytes in field order. The fourth value, 0x7777, is not
  // among them.
  EXPECT_EQ(reader.optic[227], Bytes("9A BC 01 02 03 04 05 06"));
  // Level 6 was the last one set, so the reader holds the 3 it was coerced to.
  EXPECT_EQ(reader.matchLevel, 3);
  EXPECT_EQ(reader.serialNumber, "AB");
  // The line form of one of them, byte for byte.
  reader.clearLog();
  char text[100];
  ASSERT_EQ(channel().readVersion(text, sizeof text), 0);
  EXPECT_EQ(reader.log().at(0).line, Bytes("02 30 30 30 34 30 39 30 30 30 30 30 30 30 3D 03"));
  EXPECT_STREQ(text, "Velomar FP SER V1.07");
}

TEST_F(SerialReader, AnswersReachTheCaller) {
  SerialChannel c = channel();
  int i = 0;
  uint16_t u = 0, v = 0;
  ASSERT_EQ(c.readImageArea(&i), 0);
  EXPECT_EQ(i, -5);  // signed
  ASSERT_EQ(c.match(1, 2, 3, 4, &i), 0);
  EXPECT_EQ(i, 1);
  ASSERT_EQ(c.search(1, 2, 3, &u), 0);
  EXPECT_EQ(u, 9);
  ASSERT_EQ(c.templateCapacity(&u), 0);
  EXPECT_EQ(u, 300);
  ASSERT_EQ(c.readAging(&i), 0);
  EXPECT_EQ(i, 0x01020304);
  ASSERT_EQ(c.readCheckFlag(&i), 0);
  EXPECT_EQ(i, 1);
  ASSERT_EQ(c.adjustTarget(&u, &v), 0);
  EXPECT_EQ(u, 0x0102);
  EXPECT_EQ(v, 0x0304);
  // Optic parameters round trip without the fourth one.
  OpticParams in{}, out{};
  // Every 16-bit field that is checked has two different bytes, except fourth, so a swapped byte
  // order could not survive the round trip unnoticed.
  in.first = 0x1234, in.third = 0xABCD, in.raw8 = 9, in.fourth = 0x5555, in.fifth = 0xBEEF, in.sixth = 0x0F0F;
  ASSERT_EQ(c.setOptic(in), 0);
  ASSERT_EQ(c.getOptic(&out), 0);
  EXPECT_EQ(out.first, 0x1234);
  EXPECT_EQ(out.third, 0xABCD);
  EXPECT_EQ(out.raw8, 9);
  // Since out started zeroed, this shows that 0x5555 does not come back, but not whether getOptic
  // clears the field or leaves it alone.
  EXPECT_EQ(out.fourth, 0);
  EXPECT_EQ(out.fifth, 0xBEEF);
  EXPECT_EQ(out.sixth, 0x0F0F);
  // A value the answer does not carry in its expected size is left alone.
  reader.dataOf[68] = {1, 2};
  // 42 differs from the 1 that match gave above, so an overwritten result would show. The call
  // still returns 0, which means a caller cannot tell from the return value that its variable was
  // set.
  i = 42;
  ASSERT_EQ(c.match(1, 2, 3, 4, &i), 0);
  EXPECT_EQ(i, 42);
  // A template is copied only when it fits; its length comes back either way.
  reader.templates[{1, 2}] = std::vector<uint8_t>(20, 0x6B);
  uint8_t buf[32] = {};
  // On entry n is the room in buf, on return the template's length. With room for 10 and a
  // template of 20 the call still returns 0, so a caller has to compare the length with its room
  // before using the buffer.
  size_t n = 10;
  ASSERT_EQ(c.uploadTemplate(1, 2, buf, &n), 0);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(buf[0], 0);
  // The call before replaced the capacity with the length 20, so it has to be set again.
  n = sizeof buf;
  ASSERT_EQ(c.uploadTemplate(1, 2, buf, &n), 0);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(buf[19], 0x6B);
}

TEST_F(SerialReader, FaultyAnswersGiveTheirCodes) {
  char text[100];
  struct {
    const char* name;
    std::function<void(sim::SerialReaderModel&)> fault;
    int want;
  } cases[] = {
      {"wrong XOR characters", [](auto& r) { r.badXor = true; }, 83},
      {"no end byte", [](auto& r) { r.noEnd = true; }, 81},
      {"no start byte", [](auto& r) { r.badStart = true; }, 80},
      {"length below 2", [](auto& r) { r.lengthField = 1; }, 82},
      {"longer than 8192 characters", [](auto& r) { r.lengthField = 4097; }, 82},
      {"stops in the length", [](auto& r) { r.stallAfter = 3; }, -2},
      {"reader's status", [](auto& r) { r.status[14] = 0x21; }, 0x21},
      {"no answer", [](auto& r) { r.silent = {14}; }, 84},
  };
  // Only status and silent are reset after each case. The other faults are left as set, so the
  // test depends on the model applying them to a single answer; otherwise the plain read at the
  // end would fail.
  for (auto& c : cases) {
    sim::SerialReaderModel& r = reader;
    c.fault(r);
    // Refilled for each case so that a write by any failing read is caught: text may change only
    // when the whole answer has passed its checks.
    std::strcpy(text, "untouched");
    EXPECT_EQ(channel().readSerialNumber(text, sizeof text), c.want) << c.name;
    EXPECT_STREQ(text, "untouched") << c.name;
    reader.status.clear();
    reader.silent.clear();
  }
  // The next command is answered normally: the junk was purged.
  ASSERT_EQ(channel().readSerialNumber(text, sizeof text), 0);
  EXPECT_STREQ(text, "SN-SER-0001");
}

// Both operands travel as one byte each, so values outside 0 to 255 are refused with -1 instead of
// being cut down.
TEST_F(SerialReader, BeepAndVoiceOutOfRangeSendNothing) {
  EXPECT_EQ(channel().beep(256, 1), -1);
  EXPECT_EQ(channel().beep(1, -1), -1);
  EXPECT_EQ(channel().playVoice(0, 256), -1);
  // The wait has to run out. As the log was not cleared since SetUp, this also shows that opening
  // the handle sends no command.
  EXPECT_FALSE(reader.waitRequests(1, 200));
}

TEST_F(SerialReader, ImageInTwoHalvesAtTheImageSpeed) {
  EXPECT_EQ(reader.lineBaud(), 9600);
  std::vector<uint8_t> image(kFingerImageSize);
  SerialImage info;
  ASSERT_EQ(channel().uploadImage(kSerHalfFirst, image.data(), &info), 0);
  EXPECT_EQ(image, reader.imageBytes());
  EXPECT_EQ(info.width, 256);
  EXPECT_EQ(info.height, 360);
  EXPECT_EQ(info.size, 92160);
  EXPECT_EQ(std::memcmp(info.sensor, "OPT", 4), 0);
  // Commands 46 and 47 fetch the two halves and 5 is the connect check that ends the upload. The
  // port stays at the image speed afterwards, so a later command on this handle no longer runs at
  // the speed named in its path.
  EXPECT_EQ(commands(), (std::vector<uint8_t>{46, 47, 5}));
  auto log = reader.log();
  EXPECT_EQ(log[0].baud, 9600);    // asked at the path's speed
  EXPECT_EQ(log[1].baud, 115200);  // then switched, and kept
  EXPECT_EQ(reader.halfBauds(), (std::vector<int>{115200, 115200}));
  EXPECT_EQ(reader.lineBaud(), 115200);
}

TEST_F(SerialReader, ImageHalvesOfOtherLengths) {
  // The filler keeps the pixel comparison below from passing on a buffer that was never written.
  std::vector<uint8_t> image(kFingerImageSize, 0xEE);
  SerialImage info;
  // A half one byte short of the sensor field: its pixels count, no sensor.
  reader.halfLength = 46085;
  ASSERT_EQ(channel().uploadImage(kSerHalfFirst, image.data(), &info), 0);
  EXPECT_EQ(std::memcmp(info.sensor, "\0\0\0\0", 4), 0);
  auto want = reader.imageBytes();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin()));
  // Refused halves; the connect check still closes the upload. The reader
  // goes on sending what the host refused: let it finish before the next.
  struct {
    // A complete half has 46086 bytes: the status, the second byte, 46080 pixels (half of 256 *
    // 360) and 4 sensor bytes. So 46087 is one too many, while a length of 1 lacks the second
    // byte. When the first half is refused, the second is not requested, but command 5 is still
    // sent.
    int length;
    std::set<uint8_t> silent;
    int want;
    std::vector<uint8_t> sent;
  } cases[] = {
      {46087, {}, 82, {46, 5}},       // longer than a half may be
      {1, {}, 82, {46, 5}},           // too short to name its status
      {46086, {47}, 84, {46, 47, 5}}, // no second half
  };
  for (auto& c : cases) {
    reader.halfLength = c.length;
    reader.silent = c.silent;
    reader.clearLog();
    EXPECT_EQ(channel().uploadImage(kSerHalfFirst, image.data(), &info), c.want) << c.length;
    ASSERT_TRUE(reader.waitRequests(c.sent.size(), 3000));
    EXPECT_EQ(commands(), c.sent) << c.length;
    // What the host left unread is dropped by the reader after half a second.
    qv::dev::SleepMs(1200);
  }
}

TEST_F(SerialReader, RawImagePackedIsDoubled) {
  std::vector<uint8_t> image(kSerLargeRaw);
  SerialImage info;
  ASSERT_EQ(channel().uploadRawImage(image.data(), &info), 0);
  EXPECT_EQ(info.width, 208);
  EXPECT_EQ(info.height, 288);
  EXPECT_EQ(info.size, 59904);
  // The packed image is 104 by 144, or 14976 pixels. UnpackNibbles fills only that front part, and
  // Upscale2x then widens it in place to 208 by 288, so the buffer must have the final 59904 bytes
  // from the start.
  std::vector<uint8_t> want(59904);
  UnpackNibbles(reader.packedBytes().data(), want.data());
  Upscale2x(want.data());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin()));
  EXPECT_EQ(commands(), (std::vector<uint8_t>{40, 5}));

  struct {
    const char* name;
    std::function<void(sim::SerialReaderModel&)> fault;
    // A missing end byte gives 88 here, not the 81 of ordinary answers.
    int want;
  } cases[] = {
      {"XOR", [](auto& r) { r.rawBadXor = true; }, 83},
      {"end byte", [](auto& r) { r.rawNoEnd = true; }, 88},
      {"fewer bytes than the packed image", [](auto& r) { r.rawLength = 102; }, 82},
      {"length below 2", [](auto& r) { r.rawLength = 1; }, 82},
      {"reader's status", [](auto& r) { r.status[40] = 5; }, 5},
  };
  for (auto& c : cases) {
    sim::SerialReaderModel& r = reader;
    c.fault(r);
    EXPECT_EQ(channel().uploadRawImage(image.data(), &info), c.want) << c.name;
    // Unlike the faults of ordinary answers, these are switched off by hand after each case, so
    // that one fault does not hide the next.
    reader.rawBadXor = reader.rawNoEnd = false;
    reader.rawLength = -1;
    reader.status.clear();
  }
}

TEST_F(SerialReader, RawImageExtendedForm) {
  reader.rawWidth = 1600;
  reader.rawHeight = 1200;
  std::vector<uint8_t> image(kSerLargeRaw);
  SerialImage info;
  ASSERT_EQ(channel().uploadRawImage(image.data(), &info), 0);
  EXPECT_EQ(info.width, 1600);
  EXPECT_EQ(info.height, 1200);
  // Whole vectors are compared, so the extended image must also be exactly as long as the
  // kSerLargeRaw buffer.
  EXPECT_EQ(image, reader.extendedBytes());
  // The extended form reports a missing end byte as 1, where the packed form gives 88. The XOR
  // code is 83 in both.
  reader.rawNoEnd = true;
  EXPECT_EQ(channel().uploadRawImage(image.data(), &info), 1);
  reader.rawNoEnd = false;
  reader.rawBadXor = true;
  EXPECT_EQ(channel().uploadRawImage(image.data(), &info), 83);
  reader.rawBadXor = false;
  reader.status[40] = 7;
  EXPECT_EQ(channel().uploadRawImage(image.data(), &info), 7);
  reader.status.clear();
  // A size past the working area is refused before any pixel is read.
  reader.rawWidth = 2000;
  EXPECT_EQ(channel().uploadRawImage(image.data(), &info), 82);
}

// Pixels that stop coming: 11, and the port is closed for good.
TEST_F(SerialReader, RawImageStallClosesThePort) {
  reader.rawWidth = 100;
  reader.rawHeight = 100;
  // Of the 10000 announced pixels the last 10 never come, so the read can end only by its timeout.
  reader.rawShortBy = 10;
  std::vector<uint8_t> image(kSerLargeRaw);
  SerialImage info;
  EXPECT_EQ(channel().uploadRawImage(image.data(), &info), 11);
  auto* port = static_cast<CComPort*>(handle->device);
  // The CComPort object outlives its closed port and stays in the handle. Later commands therefore
  // answer -1, and TearDown still expects CloseHandle to return 0.
  EXPECT_FALSE(port->isOpen());
  char text[100];
  EXPECT_EQ(channel().readVersion(text, sizeof text), -1);
}

// Overriding path() is enough to change the transport, because the fixture calls it from SetUp and
// not from its constructor, where the override would not yet apply.
class VirtualSerialReader : public fpdtest::SimSerialReader {
 protected:
  const char* path() const override { return "COM3-BAUD115200-Virtual"; }
};

TEST_F(VirtualSerialReader, OpensAtItsSpeedAndUsesItsHalves) {
  EXPECT_EQ(handle->transport, kTransportVirtualSerial);
  EXPECT_EQ(reader.lineBaud(), 115200);
  std::vector<uint8_t> image(kFingerImageSize);
  SerialImage info;
  ASSERT_EQ(channel().uploadImage(kSerVirtualHalfFirst, image.data(), &info), 0);
  // The virtual port has its own pair of half commands, 62 and 63, chosen by the first one passed
  // in; the closing 5 is the same.
  EXPECT_EQ(commands(), (std::vector<uint8_t>{62, 63, 5}));
  EXPECT_EQ(image, reader.imageBytes());
}

TEST(SerialPaths, ListedWithTheirPrefixAndSpeed) {
  sim::SerialReaderModel a, b;
  sim::SimSerialPorts ports;
  ports.add(12, a);
  ports.add(3, b, 0x1A86, 0x7523);
  // Destruction runs in reverse order: scoped ends before the ports it was given, and the ports
  // before their readers.
  sim::ScopedBackends scoped{nullptr, nullptr, &ports};
  DeviceSearchDesc d{};
  d.serialVendorId = 0x1A86;
  d.serialProductId = 0x7523;
  d.includeSerial = 1;
  d.baud = 115200;
  PathSlot paths[16] = {};
  int count = 0;
  ASSERT_EQ(GetDevPath(&d, paths, &count), 0);
  ASSERT_EQ(count, 2);
  // COM3 matches the vendor and product given in the search, which earns it the -Virtual suffix.
  // COM12 was added without them and gets the plain form, with the device prefix that Windows
  // needs for port numbers above 9.
  EXPECT_STREQ(paths[0], "COM3-BAUD115200-Virtual");
  EXPECT_STREQ(paths[1], "\\\\.\\COM12-BAUD115200");
  DeviceHandle* h = nullptr;
  // A listed path must open as it stands, which ties the listing's format to the parser in
  // OpenHandle.
  ASSERT_EQ(OpenHandle(paths[1], &h), 0);
  EXPECT_EQ(h->transport, kTransportSerial);
  char text[100];
  EXPECT_EQ(SerialChannel(static_cast<CComPort*>(h->device)).readVersion(text, sizeof text), 0);
  EXPECT_EQ(CloseHandle(h), 0);
}

}  // namespace
