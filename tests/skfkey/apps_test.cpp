// Applications, files, containers and certificates against the simulated
// key's state, with the exact commands they send.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture.h"

namespace {

using namespace keytest;

// Drives the SKF calls from application down to container and certificate, and compares three
// things: the return code, the bytes of the logged commands and the state held in the key model.
// Tests clear the log just before a call whose command they check, since setup calls are logged
// too. Some set model fields directly, such as userIn, to reach a state without sending a command,
// and others put a fixed answer in answerFor, keyed by the instruction byte, to feed the library
// replies the model would not give. Application handles come from createApp or an open call, and
// containers are opened from them.
class Apps : public SimKey {};

// Each zero brings its own leading space, so the result is appended straight after a hex byte:
// "31" + Zeros(2) gives "31 00 00".
std::string Zeros(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += " 00";
  return s;
}

TEST_F(Apps, CreateApplicationSendsItsRecordAndOpensIt) {
  HAPPLICATION app = createApp("APP1", SECURE_USER_ACCOUNT);
  ASSERT_NE(app, nullptr);
  auto cmds = apdus();
  // Creation takes two exchanges: instruction 20 stores the record, then 26 opens the application
  // by name. The record is 32 + 16 + 4 + 16 + 4 + 4 + 4 = 80 bytes, hence the length 00 00 50. The
  // second command carries the four name bytes without padding and ends with a two-byte Le of 10.
  ASSERT_EQ(cmds.size(), 2u);
  // Name 32, admin PIN 16, tries 5, user PIN 16, tries 3, rights 0x10, 4 zero bytes.
  EXPECT_EQ(cmds[0], "80 20 00 00 00 00 50 41 50 50 31" + Zeros(28) + " 61 64 6D 69 6E 31 32 33" + Zeros(8) +
                         " 00 00 00 05 75 73 65 72 31 32 33 34" + Zeros(8) + " 00 00 00 03 00 00 00 10" + Zeros(4));
  EXPECT_EQ(cmds[1], "80 26 00 00 00 00 04 41 50 50 31 00 0A");
  const sim::KeyApp& a = key.apps.at("APP1");
  EXPECT_EQ(a.adminMax, 5u);
  EXPECT_EQ(a.userMax, 3u);
  EXPECT_EQ(a.createFileRights, SECURE_USER_ACCOUNT);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(Apps, CreateApplicationChecksItsArgumentsBeforeAnyCommand) {
  // Both lie one past the limit: names may have 32 characters and PINs 16. The PINs of five
  // characters are one below the lower limit of 6.
  const std::string name33(33, 'n'), pin17(17, '1');
  struct Case {
    const char* what;
    const char *name, *admin, *user;
    ULONG rc;
  } cases[] = {
      {"null name", nullptr, "123456", "123456", SAR_FAIL},
      {"null admin PIN", "A", nullptr, "123456", SAR_FAIL},
      {"null user PIN", "A", "123456", nullptr, SAR_FAIL},
      {"name of 33", name33.c_str(), "123456", "123456", SAR_INDATALENERR},
      {"admin PIN of 5", "A", "12345", "123456", SAR_INDATALENERR},
      {"user PIN of 5", "A", "123456", "12345", SAR_INDATALENERR},
      {"admin PIN of 17", "A", pin17.c_str(), "123456", SAR_INDATALENERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A handle that is not null on entry shows that a refused call clears it.
    HAPPLICATION app = reinterpret_cast<HAPPLICATION>(1);
    EXPECT_EQ(SKF_CreateApplication(dev, S(c.name), S(c.admin), 3, S(c.user), 3, 0xFF, &app), c.rc);
    EXPECT_EQ(app, nullptr);
  }
  // Checked once after the loop, so a command sent by any row fails here.
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Apps, KeyRefusalsMapToTheirCodes) {
  HAPPLICATION app = nullptr;
  // The model refuses creation while the device is not authenticated. The flag is set back at once
  // because the steps below need creation to work.
  key.deviceAuthenticated = false;
  EXPECT_EQ(SKF_CreateApplication(dev, S("A"), S("123456"), 3, S("123456"), 3, 0xFF, &app), SAR_USER_NOT_LOGGED_IN);
  key.deviceAuthenticated = true;
  app = createApp("A");
  EXPECT_EQ(SKF_CreateApplication(dev, S("A"), S("123456"), 3, S("123456"), 3, 0xFF, &app), SAR_APPLICATION_EXISTS);
  EXPECT_EQ(app, nullptr);
  EXPECT_EQ(SKF_OpenApplication(dev, S("B"), &app), SAR_APPLICATION_NOT_EXISTS);
  // These seven and "A" make eight applications, which fills the key. The next one, "Z", is
  // refused for lack of room.
  for (char c = '1'; c <= '7'; ++c) createApp(std::string(1, c).c_str());
  EXPECT_EQ(SKF_CreateApplication(dev, S("Z"), S("123456"), 3, S("123456"), 3, 0xFF, &app), SAR_NO_ROOM);
}

TEST_F(Apps, EnumOpenAndDeleteApplications) {
  // Starts at 99 so that the 0 below must have been written by the call. An empty key counts as
  // success with length 0, not as an error.
  ULONG size = 99;
  ASSERT_EQ(SKF_EnumApplication(dev, nullptr, &size), SAR_OK);  // none: the key answers 6A8B
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(lastApdu(), "80 22 00 00 00 00 00");
  createApp("APP1");
  createApp("APP2");
  // Each name ends in a zero and one more zero closes the list: 5 + 5 + 1 = 11. The explicit
  // length is needed because the text holds zeros.
  const std::string list("APP1\0APP2\0\0", 11);
  ASSERT_EQ(SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, list.size());
  std::string out(list.size(), 'x');
  // Too small for 11 bytes: the call must leave the buffer alone and put the needed size into the
  // variable. The next call relies on that, as it passes size on without setting it again.
  size = 5;
  EXPECT_EQ(SKF_EnumApplication(dev, out.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, list.size());
  EXPECT_EQ(out[0], 'x');
  ASSERT_EQ(SKF_EnumApplication(dev, out.data(), &size), SAR_OK);
  EXPECT_EQ(out, list);

  HAPPLICATION app = reinterpret_cast<HAPPLICATION>(1);
  // Opening and deleting report an over-long name as SAR_NAMELENERR, while creating reports
  // SAR_INDATALENERR for the same length. Callers can tell the two apart, so the codes must not be
  // merged.
  EXPECT_EQ(SKF_OpenApplication(dev, S(std::string(33, 'A').c_str()), &app), SAR_NAMELENERR);
  EXPECT_EQ(app, nullptr);
  EXPECT_EQ(SKF_DeleteApplication(dev, S(std::string(33, 'A').c_str())), SAR_NAMELENERR);
  key.clearLog();
  ASSERT_EQ(SKF_DeleteApplication(dev, S("APP1")), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 24 00 00 00 00 04 41 50 50 31");
  EXPECT_EQ(SKF_OpenApplication(dev, S("APP1"), &app), SAR_APPLICATION_NOT_EXISTS);
  ASSERT_EQ(SKF_OpenApplication(dev, S("APP2"), &app), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);

  // A name of exactly 32 characters has no terminator anywhere.
  const std::string name32(32, 'L');
  createApp(name32.c_str());
  ASSERT_EQ(SKF_OpenApplication(dev, S(name32.c_str()), &app), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(Apps, MalformedListAnswersAreRefused) {
  HAPPLICATION app = createApp();
  ULONG size = 64;
  char out[64];
  // Once 00 90 is taken off, the data are 41 42 and 41. Neither ends in the zeros that close a
  // name list, so a reader looking for a terminator would run past the data.
  for (const char* answer : {"41 42 00 90", "41 00 90"}) {
    SCOPED_TRACE(answer);
    key.answerFor[0x34] = FromHex(answer);
    EXPECT_EQ(SKF_EnumFile(app, out, &size), SAR_FAIL);
  }
  key.answerFor[0x34] = FromHex("41 00 00 00 90 1F");  // one trailing byte after 00 90 is tolerated
  EXPECT_EQ(SKF_EnumFile(app, out, &size), SAR_OK);
  EXPECT_EQ(size, 3u);
  SKF_CloseApplication(app);
}

TEST_F(Apps, FileRoundTrip) {
  HAPPLICATION app = createApp();
  // The model assigns the id, so the expected command is built from it. Creating a file carries
  // the id in the third and fourth header bytes, while reading and writing put it at the start of
  // the data.
  uint16_t id = key.apps.at("APP1").id;
  key.clearLog();
  ASSERT_EQ(SKF_CreateFile(app, S("f"), 16, SECURE_USER_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  // Name 32, size big-endian, rights as the caller gave them.
  EXPECT_EQ(lastApdu(), "80 30 00 0" + std::to_string(id) + " 00 00 2C 66" + Zeros(31) +
                            " 00 00 00 10 10 00 00 00 FF 00 00 00");
  EXPECT_EQ(SKF_CreateFile(app, S("f"), 16, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);
  ASSERT_EQ(SKF_CreateFile(app, S("g"), 4, 0xFF, SECURE_NEVER_ACCOUNT), SAR_OK);

  BYTE data[] = {1, 2, 3};
  key.clearLog();
  ASSERT_EQ(SKF_WriteFile(app, S("f"), 2, data, 3), SAR_OK);
  // The data are application id 1, offset 2, name length 1, the name itself, byte count 3 and the
  // bytes: 2 + 2 + 2 + 1 + 2 + 3 = 12, or 0C.
  EXPECT_EQ(lastApdu(), "80 3A 00 00 00 00 0C 00 01 00 02 00 01 66 00 03 01 02 03");
  // Offset 15 plus 3 bytes reaches 18 in a file of 16.
  EXPECT_EQ(SKF_WriteFile(app, S("f"), 15, data, 3), SAR_FILEERR);  // past the file's end
  // "g" was created with SECURE_NEVER_ACCOUNT as its write right, and the key reports that refusal
  // with the same code as a missing login.
  EXPECT_EQ(SKF_WriteFile(app, S("g"), 0, data, 3), SAR_USER_NOT_LOGGED_IN);

  BYTE out[16] = {};
  ULONG n = sizeof out;
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 1, 4, out, &n), SAR_USER_NOT_LOGGED_IN);  // user rights, no login
  // Logs the user in on the model itself, so no PIN command is involved.
  key.apps.at("APP1").userIn = true;
  key.clearLog();
  ASSERT_EQ(SKF_ReadFile(app, S("f"), 1, 4, out, &n), SAR_OK);
  // Unlike a write, a read pads the name to 32 bytes although its length 1 is sent as well: 2 + 2
  // + 2 + 2 + 32 = 40, or 28 in hex. The closing 00 04 is the Le, equal to the count asked for.
  EXPECT_EQ(lastApdu(), "80 38 00 00 00 00 28 00 01 00 01 00 04 00 01 66" + Zeros(31) + " 00 04");
  EXPECT_EQ(n, 4u);
  // The write began at offset 2, so the byte at offset 1 is still the zero from creation and 01 02
  // 03 follow it.
  EXPECT_EQ(Hex({out, out + 4}), "00 01 02 03");

  FILEATTRIBUTE info;
  // Filled with a visible character, so any name byte the call fails to clear shows up.
  memset(&info, 'x', sizeof info);
  ASSERT_EQ(SKF_GetFileInfo(app, S("f"), &info), SAR_OK);
  EXPECT_EQ(info.FileName[0], 'f');
  EXPECT_EQ(info.FileName[1], '\0');  // terminated, the rest cleared
  EXPECT_EQ(info.FileName[31], '\0');
  EXPECT_EQ(info.FileSize, 16u);
  EXPECT_EQ(info.ReadRights, SECURE_USER_ACCOUNT);
  EXPECT_EQ(info.WriteRights, SECURE_ANYONE_ACCOUNT);
  EXPECT_EQ(SKF_GetFileInfo(app, S("f"), nullptr), 14u);

  char list[16];
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumFile(app, list, &size), SAR_OK);
  // Two names of one letter, each with its zero, and the closing zero make 5 bytes.
  EXPECT_EQ(std::string(list, size), std::string("f\0g\0\0", 5));
  ASSERT_EQ(SKF_DeleteFile(app, S("f")), SAR_OK);
  EXPECT_EQ(SKF_DeleteFile(app, S("f")), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 0, 1, out, &n), SAR_FILE_NOT_EXIST);
  SKF_CloseApplication(app);
}

TEST_F(Apps, FileArgumentsAreCheckedBeforeAnyCommand) {
  HAPPLICATION app = createApp();
  // Opening the application was logged, so the log has to be emptied before it can prove that the
  // refusals below sent nothing.
  key.clearLog();
  const std::string name33(33, 'f');
  BYTE buf[8] = {};
  ULONG n = 0;
  FILEATTRIBUTE info{};
  EXPECT_EQ(SKF_CreateFile(app, S(name33.c_str()), 1, 0xFF, 0xFF), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DeleteFile(app, S(name33.c_str())), SAR_INDATALENERR);
  EXPECT_EQ(SKF_GetFileInfo(app, S(name33.c_str()), &info), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ReadFile(app, S(name33.c_str()), 0, 1, buf, &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, S(name33.c_str()), 0, buf, 1), SAR_INDATALENERR);
  // 16-bit fields: 70000 would travel as 4464 and touch other bytes.
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 0, 70000, buf, &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 70000, 1, buf, &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, S("f"), 70000, buf, 1), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, S("f"), 0, buf, 70000), SAR_INDATALENERR);
  // A null buffer is refused here because the count is 1.
  EXPECT_EQ(SKF_WriteFile(app, S("f"), 0, nullptr, 1), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 0, 1, buf, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CreateFile(app, nullptr, 1, 0xFF, 0xFF), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(key.log().empty());
  // A write whose command would pass 4096 bytes is refused by the exchange.
  std::vector<BYTE> big(4096);
  EXPECT_EQ(SKF_WriteFile(app, S("f"), 0, big.data(), static_cast<ULONG>(big.size())), SAR_INDATALENERR);
  EXPECT_TRUE(key.log().empty());
  SKF_CloseApplication(app);
}

TEST_F(Apps, ReadFileRefusesMoreBytesThanAsked) {
  HAPPLICATION app = createApp();
  // Four data bytes for a request of three. The answer must be refused before copying, which the
  // untouched 7 in the buffer confirms.
  key.answerFor[0x38] = FromHex("01 02 03 04 00 90");
  BYTE out[3] = {7, 7, 7};
  ULONG n = sizeof out;
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 0, 3, out, &n), SAR_FAIL);
  EXPECT_EQ(out[0], 7);
  // Fewer bytes than asked is a normal result, and the length then reports how many came.
  key.answerFor[0x38] = FromHex("01 02 00 90");
  EXPECT_EQ(SKF_ReadFile(app, S("f"), 0, 3, out, &n), SAR_OK);
  EXPECT_EQ(n, 2u);
  SKF_CloseApplication(app);
}

TEST_F(Apps, ContainerRoundTrip) {
  HAPPLICATION app = createApp();
  uint16_t id = key.apps.at("APP1").id;
  key.clearLog();
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_OK);
  // The two-byte application id followed by the name "C1". The commands below that address a
  // container by name all carry this same data.
  const std::string data = "00 0" + std::to_string(id) + " 43 31";
  // Instruction 40 creates the container and 42 opens it. Both take the same data and ask for a
  // two-byte answer.
  EXPECT_EQ(apdus(), (std::vector<std::string>{"80 40 00 00 00 00 04 " + data + " 00 02",
                                               "80 42 00 00 00 00 04 " + data + " 00 02"}));
  HCONTAINER other = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, S("C1"), &other), SAR_OBJERR);
  EXPECT_EQ(other, nullptr);
  ASSERT_EQ(SKF_CreateContainer(app, S("C2"), &other), SAR_OK);

  ULONG type = 9;
  // Set on the model so that the value read back can only come from the key's answer.
  key.apps.at("APP1").containers.at("C1").type = 2;
  key.clearLog();
  ASSERT_EQ(SKF_GetContainerType(con, &type), SAR_OK);
  EXPECT_EQ(type, 2u);
  // The query sends the application id and the container's name, so the handle has to keep the
  // name for as long as it is open.
  EXPECT_EQ(lastApdu(), "80 4A 00 00 00 00 04 " + data + " 00 0B");

  char list[32];
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumContainer(app, list, &size), SAR_OK);
  EXPECT_EQ(std::string(list, size), std::string("C1\0C2\0\0", 7));
  EXPECT_EQ(lastApdu(), "80 46 00 00 00 00 02 00 0" + std::to_string(id));

  ASSERT_EQ(SKF_CloseContainer(con), SAR_OK);
  // Opened again before the deletion, so that a live handle is left for the check after it.
  ASSERT_EQ(SKF_OpenContainer(app, S("C1"), &con), SAR_OK);
  ASSERT_EQ(SKF_DeleteContainer(app, S("C1")), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 48 00 00 00 00 04 " + data);
  EXPECT_EQ(SKF_OpenContainer(app, S("C1"), &other), SAR_OBJERR);
  EXPECT_EQ(SKF_GetContainerType(con, &type), SAR_OBJERR);  // the handle lives on; the key has no such container

  // 65 is one past the limit and 64 is the longest name accepted.
  const std::string name65(65, 'c'), name64(64, 'c');
  key.clearLog();
  EXPECT_EQ(SKF_CreateContainer(app, S(name65.c_str()), &other), SAR_NAMELENERR);
  EXPECT_EQ(SKF_OpenContainer(app, S(name65.c_str()), &other), SAR_NAMELENERR);
  EXPECT_EQ(SKF_DeleteContainer(app, S(name65.c_str())), SAR_NAMELENERR);
  EXPECT_TRUE(key.log().empty());
  HCONTAINER longName = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S(name64.c_str()), &longName), SAR_OK);
  ASSERT_EQ(SKF_GetContainerType(longName, &type), SAR_OK);  // the stored 64-byte name goes back whole
  EXPECT_EQ(SKF_CloseContainer(longName), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(con), SAR_OK);
  SKF_CloseApplication(app);
}

TEST_F(Apps, ContainerNumberAnswerTooShort) {
  HAPPLICATION app = createApp();
  // One data byte where the container number takes two. The fixed answer stays in place, so
  // creating and opening both meet it. Creating fails at its second command, the one that fetches
  // the number.
  key.answerFor[0x42] = FromHex("01 00 90");
  HCONTAINER con = reinterpret_cast<HCONTAINER>(1);
  EXPECT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_FAIL);
  EXPECT_EQ(con, nullptr);
  EXPECT_EQ(SKF_OpenContainer(app, S("C1"), &con), SAR_FAIL);
  EXPECT_EQ(con, nullptr);
  SKF_CloseApplication(app);
}

TEST_F(Apps, CertificateRoundTrip) {
  HAPPLICATION app = createApp();
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_OK);
  uint16_t appId = key.apps.at("APP1").id, conId = key.apps.at("APP1").containers.at("C1").id;
  const std::string prefix = "00 0" + std::to_string(appId) + " 00 0" + std::to_string(conId);
  std::vector<BYTE> sign(300), exchange = {0x30, 0x03, 0x02, 0x01, 0x07};
  // A running pattern, cut to a byte at each step, so that a shifted or shortened copy differs
  // from the original. Index 37 gives 259, stored as 3.
  for (size_t i = 0; i < sign.size(); ++i) sign[i] = static_cast<BYTE>(i * 7);
  ULONG n = 0;
  // Nothing has been imported yet, so even a request for the size alone reports the missing
  // certificate.
  EXPECT_EQ(SKF_ExportCertificate(con, TRUE, nullptr, &n), SAR_CERTNOTFOUNTERR);
  key.clearLog();
  ASSERT_EQ(SKF_ImportCertificate(con, TRUE, sign.data(), static_cast<ULONG>(sign.size())), SAR_OK);
  // The data are two ids of 2 bytes, the flag 01 for the signing certificate, a four-byte length
  // of 300 and the certificate: 2 + 2 + 1 + 4 + 300 = 309, or 01 35.
  const std::string head = "80 4C 00 00 00 01 35 " + prefix + " 01 00 00 01 2C";
  EXPECT_EQ(lastApdu().substr(0, head.size()), head);
  // The other certificate goes into a slot of its own. The reads below prove that it did not
  // replace the first.
  ASSERT_EQ(SKF_ImportCertificate(con, FALSE, exchange.data(), static_cast<ULONG>(exchange.size())), SAR_OK);

  key.clearLog();
  ASSERT_EQ(SKF_ExportCertificate(con, TRUE, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, sign.size());
  auto log = key.log();
  // On export the signing flag moves from the data to the third header byte, and the Le is two
  // zero bytes.
  EXPECT_EQ(Hex(log.back().apdu), "80 4E 01 00 00 00 04 " + prefix + " 00 00");
  EXPECT_EQ(log.back().sendTimeoutMs, 10000);
  EXPECT_EQ(log.back().recvTimeoutMs, 10000);
  std::vector<BYTE> out(sign.size());
  // One byte short, 299 for a certificate of 300. The refusal writes 300 into n, which the next
  // call uses as its buffer size.
  n = static_cast<ULONG>(out.size() - 1);
  EXPECT_EQ(SKF_ExportCertificate(con, TRUE, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, sign.size());
  ASSERT_EQ(SKF_ExportCertificate(con, TRUE, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, sign);
  out.assign(16, 0);
  // The buffer is larger than the certificate, so n must drop from 16 to the real length of 5
  // before it bounds the comparison.
  n = 16;
  ASSERT_EQ(SKF_ExportCertificate(con, FALSE, out.data(), &n), SAR_OK);
  EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + n), exchange);

  // Without a certificate the data ends after the length field.
  key.clearLog();
  EXPECT_EQ(SKF_ImportCertificate(con, FALSE, nullptr, 5), SAR_INDATALENERR);  // the key sees 5 announced, none sent
  EXPECT_EQ(lastApdu(), "80 4C 00 00 00 00 09 " + prefix + " 00 00 00 00 05");
  std::vector<BYTE> huge(70000);
  key.clearLog();
  // The two lengths fail at different checks: 70000 does not fit in 16 bits and gives 14, while
  // 5000 does fit but would make the command longer than 4096 bytes.
  EXPECT_EQ(SKF_ImportCertificate(con, TRUE, huge.data(), static_cast<ULONG>(huge.size())), 14u);
  EXPECT_EQ(SKF_ImportCertificate(con, TRUE, huge.data(), 5000), SAR_INDATALENERR);
  EXPECT_TRUE(key.log().empty());
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
}

TEST_F(Apps, CertificateAnswersAreBounded) {
  HAPPLICATION app = createApp();
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_OK);
  // An export answer is a four-byte length followed by the certificate, and the length field must
  // not claim more than what follows it. The last row claims 0xFFFFFFFF: adding the 4 bytes of the
  // field in 32 bits would wrap to 3 and pass a careless comparison.
  struct Case {
    const char* answer;
    ULONG rc;
    ULONG length;
  } cases[] = {
      {"00 00 00 02 AA BB 00 90", SAR_OK, 2},
      {"00 00 00 01 AA BB 00 90", SAR_OK, 1},   // only what the field claims
      {"00 00 00 03 AA BB 00 90", SAR_FAIL, 0},  // more than the answer holds
      {"00 00 00 00 00 90", SAR_FAIL, 0},       // under 5 bytes
      {"FF FF FF FF AA 00 90", SAR_FAIL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    key.answerFor[0x4E] = FromHex(c.answer);
    BYTE out[4] = {};
    ULONG n = sizeof out;
    EXPECT_EQ(SKF_ExportCertificate(con, TRUE, out, &n), c.rc);
    // The length is compared only on success, so the zeros in the refused rows are fillers.
    if (c.rc == SAR_OK) {
      EXPECT_EQ(n, c.length);
    }
  }
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
}

TEST_F(Apps, CdRomKeyServesTheSameCommands) {
  // The same model now sits behind the SCSI side as well, so both transports would reach the same
  // applications and files.
  scsi.devices.emplace_back(&key);
  hid.devices[0].vendorId = 0x1111;  // the CD-ROM interface is the only key
  DEVHANDLE cd = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S("usbstor#sim/key0"), &cd), SAR_OK);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(cd, S("CD"), S("123456"), 3, S("123456"), 3, 0xFF, &app), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app, S("f"), 8, 0xFF, 0xFF), SAR_OK);
  BYTE data[] = {9, 8, 7}, out[3] = {};
  ULONG n = sizeof out;
  ASSERT_EQ(SKF_WriteFile(app, S("f"), 0, data, 3), SAR_OK);
  ASSERT_EQ(SKF_ReadFile(app, S("f"), 0, 3, out, &n), SAR_OK);
  EXPECT_EQ(Hex({out, out + 3}), "09 08 07");
  // The log tells the transports apart: a command over this route has a command block and no
  // packets.
  EXPECT_TRUE(key.log().back().packets.empty());
  EXPECT_FALSE(key.log().back().cdb.empty());
  SKF_CloseApplication(app);
  SKF_DisConnectDev(cd);
}

TEST_F(Apps, KeyStateOutlivesTheModel) {
  HAPPLICATION app = createApp("APP1", SECURE_ANYONE_ACCOUNT);
  HCONTAINER con = nullptr;
  // Zero, 0xFF, a space and a newline are the bytes a text-based save file would most easily lose,
  // and the file name contains a space for the same reason.
  BYTE data[] = {0, 1, 2, 0xFF, ' ', '\n'}, cert[] = {0x30, 0x00};
  ASSERT_EQ(SKF_CreateFile(app, S("f g"), 6, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  // The file's write right asks for the user, so the write below needs this login.
  key.apps.at("APP1").userIn = true;
  ASSERT_EQ(SKF_WriteFile(app, S("f g"), 0, data, 6), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_OK);
  ASSERT_EQ(SKF_ImportCertificate(con, TRUE, cert, 2), SAR_OK);
  // mkstemp replaces the six X characters in place, so the path has to be a writable array. Only
  // the name is needed afterwards, which is why the descriptor is closed before saving.
  char path[] = "/tmp/keysim-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(key.save(path));
  sim::KeyModel other;
  ASSERT_TRUE(other.load(path));
  unlink(path);
  hid.devices[0].model = &other;  // the same key, plugged in again
  BYTE back[6] = {};
  ULONG n = sizeof back;
  // The handles were opened against the first model. They keep working because the ids and names
  // they send are found again in the loaded one.
  ASSERT_EQ(SKF_ReadFile(app, S("f g"), 0, 6, back, &n), SAR_OK);
  EXPECT_EQ(Hex({back, back + 6}), Hex({data, data + 6}));
  EXPECT_EQ(SKF_WriteFile(app, S("f g"), 0, data, 1), SAR_USER_NOT_LOGGED_IN);  // rights kept, login not
  BYTE out[2] = {};
  n = 2;
  ASSERT_EQ(SKF_ExportCertificate(con, TRUE, out, &n), SAR_OK);
  EXPECT_EQ(Hex({out, out + 2}), "30 00");
  const sim::KeyApp& a = other.apps.at("APP1");
  // The stored PIN key and the count of tries left must survive too, or the user's PIN would stop
  // working after a reload.
  EXPECT_EQ(a.userPinKey, key.apps.at("APP1").userPinKey);
  EXPECT_EQ(a.userLeft, 3u);
  // The loaded model is local to this test, so the device must point back at the fixture's key
  // before it goes away.
  hid.devices[0].model = &key;
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
}

}  // namespace
