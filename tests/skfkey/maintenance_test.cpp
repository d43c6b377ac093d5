// Maintenance commands and the numbered JOV_ functions against the simulated key.
#include <cstring>
#include <functional>
#include <string>

#include "fixture.h"

namespace {

using namespace keytest;
using Bytes = std::vector<uint8_t>;

using Maintenance = SimKey;

// Each table entry runs on the live key, then with a refusal planted, then on a null and a -1
// handle. The expected strings are whole commands: four header bytes, 00 and a two-byte length,
// then the operand. Nothing follows the operand, so an added Le would fail the comparison. F1 has
// no operand and is the bare header.
TEST_F(Maintenance, CommandsCarryTheirOperandAndNoLe) {
  // There is no terminating 0: the length 4 is passed separately, and exactly 53 4E 2D 37 must go
  // out.
  BYTE sn[] = {'S', 'N', '-', '7'};
  struct Case {
    const char* what;
    std::function<ULONG(DEVHANDLE)> call;
    std::string apdu;
    int timeoutMs;
  } cases[] = {
      {"chip enable", [](DEVHANDLE d) { return SKF_Z32Enable(d); }, "80 F0 00 00 00 00 02 5A A5", 5000},
      {"second boot", [](DEVHANDLE d) { return SKF_Z32EnableSecondBoot(d); }, "80 F0 00 00 00 00 02 A5 5A", 5000},
      {"chip SS", [](DEVHANDLE d) { return SKF_Z32SS(d); }, "80 F1 00 00", 5000},
      {"serial number", [&](DEVHANDLE d) { return SKF_SetDevSn(d, sn, 4); }, "80 F2 00 00 00 00 04 53 4E 2D 37", 5000},
      {"format", [](DEVHANDLE d) { return SKF_Format(d); }, "80 F3 00 00 00 00 02 C3 3C", 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key.clearLog();
    EXPECT_EQ(c.call(dev), SAR_OK);
    // A copy, so its instruction byte can still be read below to choose which command gets the
    // refusal status.
    auto log = key.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(Hex(log[0].apdu), c.apdu);
    EXPECT_EQ(log[0].sendTimeoutMs, c.timeoutMs);
    EXPECT_EQ(log[0].recvTimeoutMs, c.timeoutMs);
    // The key's refusal, mapped; a removed device sends nothing.
    key.statusFor[log[0].apdu[1]] = 0x6A80;
    EXPECT_EQ(c.call(dev), SAR_INVALIDPARAMERR);
    key.statusFor.clear();
    // Drops the two commands sent so far; the emptiness check below then speaks only for the two
    // bad handles.
    key.clearLog();
    EXPECT_EQ(c.call(nullptr), SAR_DEVICE_REMOVED);
    EXPECT_EQ(c.call(reinterpret_cast<DEVHANDLE>(-1)), SAR_DEVICE_REMOVED);
    EXPECT_TRUE(key.log().empty());
  }
  EXPECT_EQ(key.serial, "SN-7");
  // The last turn of the loop left the log empty, so the check after these two refusals shows that
  // neither a null serial number nor one of 4096 bytes led to a command.
  EXPECT_EQ(SKF_SetDevSn(dev, nullptr, 4), SAR_INVALIDPARAMERR);
  Bytes big(4096);
  EXPECT_EQ(SKF_SetDevSn(dev, big.data(), 4096), SAR_INDATALENERR);
  EXPECT_TRUE(key.log().empty());
  EXPECT_EQ(SKF_GetDevLastErr(), 0);
}

TEST_F(Maintenance, EnumDevListsHidKeysOnlyWhenThereAreAny) {
  sim::KeyModel cd;
  scsi.devices.emplace_back(&cd);
  char paths[16][260];
  // A pattern in the whole table shows which slots are written: slot 1 must keep 0x7F although a
  // second device is attached.
  std::memset(paths, 0x7F, sizeof paths);
  INT32 count = -1;
  ASSERT_EQ(JOV_EnumDev(paths, &count), SAR_OK);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(paths[0], "hid#sim/key0");
  EXPECT_EQ(paths[1][0], 0x7F);

  // With no HID key left, the same call falls back to the storage device and reuses slot 0.
  hid.devices.clear();
  ASSERT_EQ(JOV_EnumDev(paths, &count), SAR_OK);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(paths[0], "usbstor#sim/key0");
  DEVHANDLE other = nullptr;
  ASSERT_EQ(JOV_OpenKey(paths[0], &other), SAR_OK);
  EXPECT_EQ(JOV_CloseKey(other), SAR_OK);
  EXPECT_EQ(SKF_Z32SS(other), SAR_FAIL);  // closed: nothing reaches a key
  EXPECT_TRUE(cd.log().empty());

  scsi.devices.clear();
  // A value that no listing here would give, to show that a failed listing leaves the count alone.
  count = 9;
  EXPECT_EQ(JOV_EnumDev(paths, &count), SAR_FAIL);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(JOV_CloseKey(nullptr), SAR_FAIL);
  EXPECT_EQ(JOV_CloseKey(reinterpret_cast<DEVHANDLE>(-1)), SAR_FAIL);
}

TEST_F(Maintenance, NameListsSplitIntoSlots) {
  char names[4][64];
  // The count goes in as the table's size and comes out as the number of names. 0 on entry sets no
  // limit: two names are accepted with it, while 1 is refused below.
  INT32 count = 0;
  // Two names, each ended by 0, the list by a second 0: A1, 0, B2, 0, 0.
  key.answerFor[0x22] = FromHex("41 31 00 42 32 00 00 00 90");
  ASSERT_EQ(JOV_EnumApp(dev, names, &count), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 22 00 00 00 00 00");
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(names[0], "A1");
  EXPECT_STREQ(names[1], "B2");
  // A table said to hold one name; a name of 64 characters fits no slot.
  count = 1;
  EXPECT_EQ(JOV_EnumApp(dev, names, &count), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2);
  // 64 letters, the 0 that ends the name, the 0 that ends the list, and the status 00 90, low byte
  // first. A slot of 64 has room for 63 characters and the terminator.
  Bytes longName(64 + 4, 'N');
  longName[64] = longName[65] = longName[66] = 0;
  longName[67] = 0x90;
  key.answerFor[0x22] = longName;
  count = 0;
  EXPECT_EQ(JOV_EnumApp(dev, names, &count), SAR_NAMELENERR);
  key.answerFor.clear();
  EXPECT_EQ(JOV_EnumApp(dev, names, &count), SAR_APPLICATION_NOT_EXISTS);  // the key holds none
  EXPECT_EQ(JOV_EnumApp(nullptr, names, &count), SAR_FAIL);

  HAPPLICATION app = createApp("APP1");
  HCONTAINER rsa = nullptr, sm2 = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("R"), &rsa), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(app, S("S"), &sm2), SAR_OK);
  // The types are set straight in the model, with no key pair generated. They decide below whether
  // JOV_GetConIndex goes on to open the container.
  key.apps.at("APP1").containers.at("R").type = 1;
  key.apps.at("APP1").containers.at("S").type = 2;
  const uint16_t appId = key.apps.at("APP1").id;
  key.clearLog();

  UINT16 index = 0;
  ASSERT_EQ(JOV_GetAppIndex(dev, S("APP1"), &index), SAR_OK);
  EXPECT_EQ(index, appId);
  EXPECT_EQ(lastApdu(), "80 26 00 00 00 00 04 41 50 50 31 00 0A");
  count = 0;
  ASSERT_EQ(JOV_EnumCon(dev, appId, names, &count), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 46 00 00 00 00 02 00 01");
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(names[0], "R");
  EXPECT_STREQ(names[1], "S");

  key.clearLog();
  ASSERT_EQ(JOV_GetConIndex(dev, appId, S("R"), &index), SAR_OK);
  EXPECT_EQ(index, key.apps.at("APP1").containers.at("R").id);
  // Two commands: 4A asks about the container by application number and name, then 42 opens it and
  // returns its number. For type 2 the call stops after the first.
  EXPECT_EQ(apdus(), (std::vector<std::string>{"80 4A 00 00 00 00 03 00 01 52 00 0B", "80 42 00 00 00 00 03 00 01 52 00 02"}));
  key.clearLog();
  EXPECT_EQ(JOV_GetConIndex(dev, appId, S("S"), &index), SAR_FAIL);  // SM2: no open command
  EXPECT_EQ(apdus(), (std::vector<std::string>{"80 4A 00 00 00 00 03 00 01 53 00 0B"}));

  // Certificates by numbers.
  BYTE cert[] = {0x30, 0x03, 0x02, 0x01, 0x07};
  ASSERT_EQ(SKF_ImportCertificate(rsa, TRUE, cert, sizeof cert), SAR_OK);
  key.clearLog();
  const uint16_t conId = key.apps.at("APP1").containers.at("R").id;
  INT32 len = 0;
  // A null buffer asks for the length alone; the next read passes the size of its buffer in the
  // same variable.
  ASSERT_EQ(JOV_ReadCert(dev, appId, conId, 1, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 5);
  unsigned char out[16] = {};
  len = sizeof out;
  ASSERT_EQ(JOV_ReadCert(dev, appId, conId, 1, out, &len), SAR_OK);
  EXPECT_EQ(Hex(Bytes(out, out + len)), "30 03 02 01 07");
  // The container number is written as one digit after a 0, so the string is right only for
  // numbers up to 9.
  EXPECT_EQ(lastApdu(), "80 4E 01 00 00 00 04 00 01 00 0" + std::to_string(conId) + " 00 00");
  EXPECT_EQ(JOV_ReadCert(dev, appId, conId, 0, out, &len), SAR_CERTNOTFOUNTERR);

  // Refusals before any command.
  key.clearLog();
  EXPECT_EQ(JOV_GetAppIndex(nullptr, S("APP1"), &index), SAR_DEVICE_REMOVED);
  // The name has 33 characters and is refused for its length on a good handle.
  EXPECT_EQ(JOV_GetAppIndex(dev, S("A23456789012345678901234567890123"), &index), SAR_NAMELENERR);
  EXPECT_EQ(JOV_EnumCon(reinterpret_cast<DEVHANDLE>(-1), appId, names, &count), SAR_FAIL);
  EXPECT_EQ(JOV_EnumCon(dev, appId, nullptr, &count), SAR_FAIL);
  EXPECT_EQ(JOV_GetConIndex(dev, appId, nullptr, &index), SAR_FAIL);
  EXPECT_EQ(JOV_ReadCert(reinterpret_cast<DEVHANDLE>(-1), appId, conId, 1, out, &len), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());
  SKF_CloseContainer(rsa);
  SKF_CloseContainer(sm2);
  SKF_CloseApplication(app);
}

}  // namespace
