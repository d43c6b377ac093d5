// The key's sensor commands, image reads and template commands, with the
// exact commands the simulated key receives.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "finger_fixture.h"
#include "imageproc.h"

namespace {

using namespace keytest;

// The fixture adds a simulated sensor to the key; the tests load images and templates into it and
// read back what the commands changed.
class Sensor : public SensorKey {};

// The call takes the device as a parameter, so that one entry can be run on the live handle and on
// the two invalid ones.
struct CommandCase {
  const char* name;
  std::function<ULONG(DEVHANDLE)> call;
  const char* apdu;
};

// Settings travel as 16-bit values with the low byte first: 300 is 0x012C and goes out as 2C 01.
// Larger arguments are cut without an error, so 0x11234 is sent as 34 12, and SetPara cuts 0x101
// to the byte 01. The two image reads send no Le, while the other commands end with 00 00.
TEST_F(Sensor, EachSettingCommandHasItsExactForm) {
  UINT16 a = 0, b = 0;
  INT32 i1 = 0, i2 = 0;
  BYTE p[6] = {};
  const CommandCase cases[] = {
      {"ReadImg", [&](DEVHANDLE d) { return SKF_ReadImg(d, &i1, &i2); }, "80 D0 00 00 00 00 00"},
      {"ReadVGAImg", [&](DEVHANDLE d) { return SKF_ReadVGAImg(d, &i1, &i2); }, "80 D7 00 00 00 00 00"},
      {"SetStartRow", [](DEVHANDLE d) { return SKF_SetStartRow(d, 0x11234); }, "80 D8 00 00 00 00 02 34 12 00 00"},
      {"SetStartCol", [](DEVHANDLE d) { return SKF_SetStartCol(d, 7); }, "80 D9 00 00 00 00 02 07 00 00 00"},
      {"SetExposure", [](DEVHANDLE d) { return SKF_SetExposure(d, 300); }, "80 DA 00 00 00 00 02 2C 01 00 00"},
      {"GetStartRow", [&](DEVHANDLE d) { return SKF_GetStartRow(d, &a); }, "80 DB 00 00 00 00 00 00 00"},
      {"GetStartCol", [&](DEVHANDLE d) { return SKF_GetStartCol(d, &a); }, "80 DC 00 00 00 00 00 00 00"},
      {"GetExposure", [&](DEVHANDLE d) { return SKF_GetExposure(d, &a); }, "80 DD 00 00 00 00 00 00 00"},
      {"SetDPI", [](DEVHANDLE d) { return SKF_SetDPI(d, 508, 0x102); }, "80 E4 00 00 00 00 04 FC 01 02 01 00 00"},
      {"GetDPI", [&](DEVHANDLE d) { return SKF_GetDPI(d, &a, &b); }, "80 E5 00 00 00 00 00 00 00"},
      {"SetPara", [](DEVHANDLE d) { return SKF_SetPara(d, 0x101, 2, 3, 4, 5, 0xFF); },
       "80 E6 00 00 00 00 06 01 02 03 04 05 FF 00 00"},
      {"GetPara", [&](DEVHANDLE d) { return SKF_GetPara(d, p, p + 1, p + 2, p + 3, p + 4, p + 5); },
       "80 E7 00 00 00 00 00 00 00"},
      {"InitPara", [](DEVHANDLE d) { return SKF_InitPara(d); }, "80 E8 00 00 00 00 00 00 00"},
      {"ColAdjust", [&](DEVHANDLE d) { return SKF_ColAdjust(d, &a, &b); }, "80 CF 00 00 00 00 00 00 00"},
      {"GetMainDevInfo", [](DEVHANDLE d) { return SKF_GetMainDevInfo(d, nullptr); }, "80 E0 00 00 00 00 00 00 00"},
      {"GetZ32DevInfo", [](DEVHANDLE d) { return SKF_GetZ32DevInfo(d, nullptr); }, "80 E1 00 00 00 00 00 00 00"},
      {"GetZ32BootInfo", [](DEVHANDLE d) { return SKF_GetZ32BootInfo(d, nullptr); }, "80 E2 00 00 00 00 00 00 00"},
  };
  // Gives the image reads something to answer with; SKF_ReadImg fails on a sensor that holds no
  // image.
  sensor.push({});
  for (const auto& c : cases) {
    key.clearLog();
    EXPECT_EQ(c.call(dev), SAR_OK) << c.name;
    EXPECT_EQ(lastApdu(), c.apdu) << c.name;
    // Before any command, a removed device.
    key.clearLog();
    EXPECT_EQ(c.call(nullptr), SAR_DEVICE_REMOVED) << c.name;
    EXPECT_EQ(c.call(reinterpret_cast<DEVHANDLE>(-1)), SAR_DEVICE_REMOVED) << c.name;
    EXPECT_TRUE(key.log().empty()) << c.name;
  }
}

TEST_F(Sensor, SettingsReachTheSensorAndComeBack) {
  // Only the low 16 bits reach the sensor, so 5 comes back. In the same way the last parameter
  // below, 0x1FF, comes back as 0xFF.
  ASSERT_EQ(SKF_SetStartRow(dev, 0x10005), SAR_OK);
  ASSERT_EQ(SKF_SetDPI(dev, 400, 401), SAR_OK);
  ASSERT_EQ(SKF_SetPara(dev, 9, 8, 7, 6, 5, 0x1FF), SAR_OK);
  UINT16 a = 0, b = 0;
  ASSERT_EQ(SKF_GetStartRow(dev, &a), SAR_OK);
  EXPECT_EQ(a, 5);
  ASSERT_EQ(SKF_GetDPI(dev, &a, &b), SAR_OK);
  EXPECT_EQ(a, 400);
  EXPECT_EQ(b, 401);
  BYTE p[6] = {};
  ASSERT_EQ(SKF_GetPara(dev, p, p + 1, p + 2, p + 3, p + 4, p + 5), SAR_OK);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 6), (std::vector<uint8_t>{9, 8, 7, 6, 5, 0xFF}));
  // The column adjustment's values are big-endian on the wire.
  ASSERT_EQ(SKF_ColAdjust(dev, &a, &b), SAR_OK);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0x0102);
  INT32 w = 0, h = 0;
  sensor.vgaFirst = 0xFFFF;  // sign-extended
  ASSERT_EQ(SKF_ReadVGAImg(dev, &w, &h), SAR_OK);
  // The 16-bit value is widened as a signed number, so 0xFFFF becomes -1 and not 65535.
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, 480);
}

TEST_F(Sensor, DeviceInformationIsCopiedWholeButNeverPastItsArea) {
  std::vector<uint8_t> info(1024, 0xEE);
  // 1022 bytes are copied whole, up to index 1021, and the byte behind them keeps its pattern.
  sensor.info[0xE0] = std::vector<uint8_t>(1022, 0x42);
  ASSERT_EQ(SKF_GetMainDevInfo(dev, info.data()), SAR_OK);
  EXPECT_EQ(info[1021], 0x42);
  EXPECT_EQ(info[1022], 0xEE);
  // One byte more than the caller's 1024. The call takes no length, so the library has to know the
  // area's size and refuse; nothing is written, not even the part that would fit.
  sensor.info[0xE1] = std::vector<uint8_t>(1025, 0x42);
  EXPECT_EQ(SKF_GetZ32DevInfo(dev, info.data()), 14u);
  EXPECT_EQ(info[1022], 0xEE);
}

TEST_F(Sensor, AFullImageIsReadInTwoBlocksAndEnhancedWhenOptical) {
  auto pixels = Pattern(256, 360);
  // No tag is named here, and the image is still enhanced below: a capture pushed this way counts
  // as optical.
  sensor.push({256, 360, pixels});
  INT32 w = 0, h = 0;
  ASSERT_EQ(SKF_ReadImg(dev, &w, &h), SAR_OK);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 360);
  key.clearLog();
  std::vector<uint8_t> image(92160);
  INT32 length = 0;
  ASSERT_EQ(SKF_UpImg(dev, w, h, image.data(), &length), SAR_OK);
  EXPECT_EQ(length, 92160);
  // The data holds the block count, the block's index and the block size, low byte first: 00 F0 is
  // 61440. An image of 92160 bytes needs two such blocks. Le repeats the size with its high byte
  // first.
  EXPECT_EQ(apdus(), (std::vector<std::string>{"80 D1 00 00 00 00 04 02 00 00 F0 F0 00",
                                               "80 D1 00 00 00 00 04 02 01 00 F0 F0 00"}));
  // The reader library's chain, byte for byte.
  auto expected = pixels;
  // EnhanceOpticalImage gets only a pointer, so the buffer is given 100 more rows of 256 bytes
  // behind the image. They are cut off again before the comparison.
  expected.resize(92160 + 100 * 256);
  dactyr::EnhanceOpticalImage(expected.data());
  expected.resize(92160);
  EXPECT_EQ(image, expected);
  // Makes sure that enhancing changes this pattern; otherwise the comparison above would also pass
  // for an untouched image.
  EXPECT_NE(image, pixels);
  // The same read without enhancement.
  ASSERT_EQ(SKF_UpOriginImg(dev, w, h, image.data(), &length), SAR_OK);
  EXPECT_EQ(image, pixels);
}

// The key keeps one captured image: another caller's capture between the
// blocks of one read would leave an image made of two. Whichever capture a
// read comes after, it is that capture whole.
TEST_F(Sensor, AnotherCallersCaptureNeverMixesIntoARead) {
  const auto first = Pattern(256, 360);
  // One constant value against a varying pattern: an image put together from both captures equals
  // neither of them.
  const std::vector<uint8_t> second(first.size(), 0x33);
  sensor.repeatLast = true;
  int mixed = 0, captured = 0;
  for (int round = 0; round < 10; ++round) {
    sensor.push({256, 360, first, std::nullopt});
    sensor.push({256, 360, second, std::nullopt});
    INT32 w = 0, h = 0;
    ASSERT_EQ(SKF_ReadImg(dev, &w, &h), SAR_OK);
    std::atomic<bool> done{false};
    // Keeps capturing while the main thread reads the blocks. The loop is bounded, so it ends even
    // if done were never set. The plain counter is enough, since the main thread reads it only
    // after the join.
    std::thread other([&] {
      INT32 ow = 0, oh = 0;
      for (int i = 0; i < 100000 && !done; ++i)
        if (SKF_ReadImg(dev, &ow, &oh) == SAR_OK) ++captured;
    });
    std::vector<uint8_t> image(first.size());
    INT32 length = 0;
    ULONG rc = SKF_UpOriginImg(dev, w, h, image.data(), &length);
    // Set before the join, which would otherwise wait for all 100000 rounds.
    done = true;
    // The join comes before the assertion on purpose: a failed ASSERT_EQ returns at once, and
    // destroying a thread that is still joinable ends the whole program.
    other.join();
    ASSERT_EQ(rc, SAR_OK);
    // Either capture is a right answer, as the other thread may get in before the read starts.
    // Only a blend counts as an error.
    if (image != first && image != second) ++mixed;
  }
  // Without a single capture by the other thread, the 0 checked next would prove nothing.
  EXPECT_GT(captured, 0);
  EXPECT_EQ(mixed, 0) << "images read in part from another caller's capture";
}

struct ImageCase {
  const char* name;
  int w, h;
  // The sensor's three-letter mark behind the pixels; without a value none is sent.
  std::optional<std::array<char, 3>> tag;
  // Bytes added behind the pixels and the tag, if there is one. One byte after a tag is refused
  // with 14, while two bytes without a tag are accepted and leave the image plain.
  size_t extra;
  ULONG rc;
  bool enhanced;
};

// Enhancement needs both the exact tag OPT and the size 256 by 360: a wrong last letter or a 208
// by 288 image leaves the pixels as captured.
TEST_F(Sensor, OnlyAFullOpticalImageIsEnhancedAndNothingPassesItsBuffer) {
  const ImageCase cases[] = {
      {"optical", 256, 360, std::array<char, 3>{'O', 'P', 'T'}, 0, SAR_OK, true},
      {"other sensor", 256, 360, std::array<char, 3>{'F', 'P', 'C'}, 0, SAR_OK, false},
      {"almost optical", 256, 360, std::array<char, 3>{'O', 'P', 'X'}, 0, SAR_OK, false},
      {"no tag", 256, 360, std::nullopt, 0, SAR_OK, false},
      {"smaller optical", 208, 288, std::array<char, 3>{'O', 'P', 'T'}, 0, SAR_OK, false},
      {"one byte past the tag", 256, 360, std::array<char, 3>{'O', 'P', 'T'}, 1, 14, false},
      {"two bytes without a tag", 100, 100, std::nullopt, 2, SAR_OK, false},
  };
  for (const auto& c : cases) {
    auto pixels = Pattern(c.w, c.h);
    sensor.push({c.w, c.h, pixels, c.tag, c.extra});
    INT32 w = 0, h = 0;
    ASSERT_EQ(SKF_ReadImg(dev, &w, &h), SAR_OK) << c.name;
    // A guard zone after the caller's image shows any overrun.
    std::vector<uint8_t> image(static_cast<size_t>(w * h) + 16, 0xA5);
    INT32 length = -7;
    EXPECT_EQ(SKF_UpImg(dev, w, h, image.data(), &length), c.rc) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(image.end() - 16, image.end()), std::vector<uint8_t>(16, 0xA5)) << c.name;
    // A refused read promises nothing about the pixels or the length; for it, only the guard zone
    // counts.
    if (c.rc != SAR_OK) continue;
    EXPECT_EQ(length, w * h) << c.name;
    // Cuts the guard zone off, so that the vector can be compared with the pixels alone.
    image.resize(static_cast<size_t>(w * h));
    EXPECT_EQ(image != pixels, c.enhanced) << c.name;
  }
}

TEST_F(Sensor, ASmallImageIsOneBlockWithCountZero) {
  sensor.push({100, 100, Pattern(100, 100)});
  INT32 w = 0, h = 0, length = 0;
  ASSERT_EQ(SKF_ReadImg(dev, &w, &h), SAR_OK);
  key.clearLog();
  std::vector<uint8_t> image(10000);
  ASSERT_EQ(SKF_UpImg(dev, 100, 100, image.data(), &length), SAR_OK);
  // 10000 bytes fit in a single block of 61440, and the count is then sent as 0 and not as 1.
  EXPECT_EQ(apdus(), std::vector<std::string>{"80 D1 00 00 00 00 04 00 00 00 F0 F0 00"});
  EXPECT_EQ(length, 10000);
  EXPECT_EQ(image, Pattern(100, 100));
}

TEST_F(Sensor, ImageSizesWithoutPixelsAreRefusedBeforeAnyCommand) {
  std::vector<uint8_t> image(16);
  INT32 length = 0;
  // Zero, a negative number, and 32768, the first value that a signed 16-bit number can't hold.
  for (auto [w, h] : {std::pair{0, 10}, {10, -1}, {0x8000, 1}}) {
    EXPECT_EQ(SKF_UpImg(dev, w, h, image.data(), &length), SAR_INVALIDPARAMERR) << w << "x" << h;
  }
  EXPECT_EQ(SKF_UpImg(dev, 4, 4, nullptr, &length), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Sensor, AKeyWithoutAnImageAnswersItsStatus) {
  INT32 w = 0, h = 0;
  EXPECT_EQ(SKF_ReadImg(dev, &w, &h), SAR_FAIL);
  // A failed read leaves the caller's width as it was.
  EXPECT_EQ(w, 0);
}

// ---- templates ----

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // The values wrap round after 255, so a template of 512 bytes runs through all byte values
  // twice.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

// The failing calls count too: they are refused by the key and not by the library, so all six
// commands must be in the log, in order. The application number stands last in the data as 01 00.
// In the first command the template's length, 03 00 00 00, comes before its three bytes.
TEST_F(Sensor, TemplateCommandsCarryTheApplicationLittleEndian) {
  auto tpl = Bytes(3, 0xA0);
  EXPECT_EQ(SKF_DownTz(app, 1, 0, tpl.data(), 3), SAR_OK);
  EXPECT_EQ(SKF_VerifyTz(app, 0), SAR_FAIL);  // nothing stored to compare with
  EXPECT_EQ(SKF_DeleteTz(app, 4), SAR_OK);
  EXPECT_EQ(SKF_GetTz(app, 2, 5), SAR_FAIL);  // no finger on the sensor
  INT32 length = 0;
  EXPECT_EQ(SKF_UpTz(app, 3, 6, &length, nullptr), SAR_FAIL);
  KeyTemplateInfo info;
  EXPECT_EQ(SKF_GetTzInfo(app, &info), SAR_OK);
  EXPECT_EQ(apdus(), (std::vector<std::string>{
                         "80 D4 00 00 00 00 0B 01 00 03 00 00 00 A0 A1 A2 01 00 00 00",
                         "80 D5 00 00 00 00 03 00 01 00 00 00",
                         "80 D6 00 00 00 00 03 04 01 00 00 00",
                         "80 D2 00 00 00 00 04 02 05 01 00 00 00",
                         "80 D3 00 00 00 00 04 03 06 01 00 00 00",
                         "80 E3 00 00 00 00 02 01 00 00 00",
                     }));
  EXPECT_EQ(sensor.loaded(), tpl);
}

TEST_F(Sensor, UploadReportsTheLengthAndFillsOnlyARoomyBuffer) {
  sensor.store(appId, 3, Bytes(512, 1));
  INT32 length = 0;
  ASSERT_EQ(SKF_UpTz(app, 3, 0, &length, nullptr), SAR_OK);
  EXPECT_EQ(length, 512);
  std::vector<uint8_t> out(520, 0xEE);
  // One byte short: the stored length is reported and the buffer stays untouched, just as a null
  // buffer reports the length above.
  length = 511;
  EXPECT_EQ(SKF_UpTz(app, 3, 0, &length, out.data()), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 512);
  EXPECT_EQ(out[0], 0xEE);
  length = 520;
  ASSERT_EQ(SKF_UpTz(app, 3, 0, &length, out.data()), SAR_OK);
  // The length shrinks from the room given to the bytes stored, and the byte behind them keeps its
  // pattern.
  EXPECT_EQ(length, 512);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 512), Bytes(512, 1));
  EXPECT_EQ(out[512], 0xEE);
}

TEST_F(Sensor, TemplateListAndFingerPresence) {
  KeyTemplateInfo info;
  EXPECT_EQ(SKF_HasFinger(app, 0), 0u);
  sensor.store(appId, 9, Bytes(512, 1));
  EXPECT_EQ(SKF_HasFinger(app, 0), 1u);
  ASSERT_EQ(SKF_GetTzInfo(app, &info), SAR_OK);
  EXPECT_EQ(info.slots[9], 1);
  EXPECT_EQ(info.slots[0], 0);
  // Only a flag of exactly 1 counts.
  sensor.useInfoOverride = true;
  // The 2 at index 2 is not a flag of 1, and the ones at indexes 10 and 11 lie past the ten slots,
  // 0 to 9. So no finger is reported.
  sensor.infoOverride = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  EXPECT_EQ(SKF_HasFinger(app, 0), 0u);
  // A failed list is no finger.
  key.statusFor[0xE3] = 0x6A88;
  EXPECT_EQ(SKF_HasFinger(app, 0), 0u);
  // SKF_HasFinger turns the failure into 0, while SKF_GetTzInfo passes on the mapped status. Only
  // the latter tells an empty list from a failed one.
  EXPECT_EQ(SKF_GetTzInfo(app, &info), SAR_INVALIDHANDLEERR);
  key.statusFor.erase(0xE3);
  // A slot past the key's table is the key's to refuse.
  EXPECT_EQ(SKF_DeleteTz(app, 10), SAR_INVALIDPARAMERR);
  INT32 length = 512;
  std::vector<uint8_t> out(512);
  EXPECT_EQ(SKF_UpTz(app, 200, 0, &length, out.data()), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_DeleteTz(app, 9), SAR_OK);
  EXPECT_FALSE(sensor.stored(appId, 9));
  EXPECT_EQ(SKF_RegFinger(app, 1, 2, 3), SAR_OK);
}

TEST_F(Sensor, BadApplicationHandlesAreRefusedBeforeAnyCommand) {
  HAPPLICATION bogus = reinterpret_cast<HAPPLICATION>(0x1234);
  // SKF_HasFinger returns a presence value and not a code, so its 0 is turned into SAR_FAIL to fit
  // the table. For a bad handle it returns 14, which is not 0 either: a caller has to compare with
  // 1.
  const std::function<ULONG(HAPPLICATION)> calls[] = {
      [](HAPPLICATION a) { return SKF_GetTzInfo(a, nullptr); },
      [](HAPPLICATION a) { return SKF_HasFinger(a, 0) == 0 ? SAR_FAIL : SKF_HasFinger(a, 0); },
      [](HAPPLICATION a) { return SKF_GetTz(a, 0, 0); },
      [](HAPPLICATION a) {
        INT32 n = 0;
        return SKF_UpTz(a, 0, 0, &n, nullptr);
      },
      [](HAPPLICATION a) { return SKF_DownTz(a, 1, 0, nullptr, 0); },
      [](HAPPLICATION a) { return SKF_VerifyTz(a, 0); },
      [](HAPPLICATION a) { return SKF_DeleteTz(a, 0); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(bogus), 14u);
    EXPECT_EQ(call(nullptr), 14u);
  }
  // An application whose device handle is gone.
  SKF_DisConnectDev(dev);
  for (const auto& call : calls) EXPECT_NE(call(app), SAR_OK);  // (no finger, for SKF_HasFinger)
  EXPECT_TRUE(key.log().empty());
  // Connects again, so that dev names a live device when the test ends.
  ASSERT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &dev), SAR_OK);
}

}  // namespace
