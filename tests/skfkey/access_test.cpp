// Device information, label, state, raw commands, device authentication and
// the PIN functions against the simulated key, with the commands they send.
#include <cstring>
#include <string>

#include "crypto.h"
#include "fixture.h"
#include "key_codes.h"

namespace {

using namespace keytest;

// The helpers work out the expected cryptograms with the openssl command instead of the library
// under test, so a mistake in the library's own cipher or padding cannot cancel itself out.
class Access : public SimKey {
 protected:
  // SM4-ECB of whole blocks, by the command line.
  static std::vector<uint8_t> Sm4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    // Padding is off, so data must be a multiple of 16 bytes.
    return OpenSsl("enc -sm4-ecb -nopad -K " + HexKey(key), data);
  }
  // The key bytes of a PIN: SHA-1 of the PIN padded to 16, first 16 bytes.
  static std::vector<uint8_t> PinKeyOf(const std::string& pin) {
    // The PIN must not exceed 16 bytes, since it is copied into a fixed buffer. The 20-byte SHA-1
    // digest then loses its last four bytes.
    std::vector<uint8_t> padded(16, 0);
    std::memcpy(padded.data(), pin.data(), pin.size());
    auto d = OpenSsl("dgst -sha1 -binary", padded);
    d.resize(16);
    return d;
  }
  // The key's MAC: SM4-CBC from a zero IV over the data padded with 80 and
  // zeros; the first 4 bytes of the last block.
  static std::vector<uint8_t> CbcMac(const std::vector<uint8_t>& key, std::vector<uint8_t> data) {
    // The 80 byte is added even to data that already fills its blocks. The 23-byte command head in
    // ChangeDeviceKey becomes 32 bytes: 23, the 80 and eight zeros.
    data.push_back(0x80);
    while (data.size() % 16) data.push_back(0);
    auto c = OpenSsl("enc -sm4-cbc -nopad -iv 00000000000000000000000000000000 -K " + HexKey(key), data);
    // A failed openssl run yields short output, which is returned as it is, so the comparison
    // fails instead of reading before the start of the vector.
    return c.size() >= 16 ? std::vector<uint8_t>(c.end() - 16, c.end() - 12) : c;
  }
  ULONG verify(HAPPLICATION app, ULONG type, const char* pin, ULONG* retry) {
    return SKF_VerifyPIN(app, type, S(pin), retry);
  }
};

// A handle that is not null yet belongs to no device. The calls below must answer it with
// SAR_DEVICE_REMOVED.
const DEVHANDLE kRemoved = reinterpret_cast<DEVHANDLE>(-1);

TEST_F(Access, DeviceInformationFieldByField) {
  DEVINFO info;
  // The fill pattern makes a field the library never wrote stand out from one it set to zero.
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  EXPECT_EQ(apdus(), std::vector<std::string>{"80 04 00 00 00 00 00"});
  EXPECT_EQ(info.Version.major, 1);
  EXPECT_STREQ(info.Manufacturer, "QV Simulated Keys");
  EXPECT_STREQ(info.Label, "QV KEY");
  EXPECT_STREQ(info.SerialNumber, "QV-SIM-0001");
  EXPECT_EQ(info.HWVersion.major, 2);
  EXPECT_EQ(info.FirmwareVersion.minor, 4);
  EXPECT_EQ(ULONG{info.AlgSymCap}, 0x400u);
  EXPECT_EQ(ULONG{info.AlgAsymCap}, 0x30700u);
  EXPECT_EQ(ULONG{info.AlgHashCap}, 7u);
  EXPECT_EQ(ULONG{info.DevAuthAlgId}, SGD_SMS4_ECB);
  EXPECT_EQ(ULONG{info.TotalSpace}, 0x100000u);
  EXPECT_EQ(ULONG{info.FreeSpace}, 0xC0000u);
  EXPECT_EQ(ULONG{info.MaxECCBufferSize}, 64u);
  EXPECT_EQ(ULONG{info.MaxBufferSize}, 128u);
  EXPECT_EQ(info.Reserved[0], 0x5A);  // left as the caller had it

  // 224 bytes carry every field read; one less is refused, the record untouched.
  key.devInfoLength = 224;
  EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
  key.devInfoLength = 223;
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_FAIL);
  EXPECT_EQ(info.Version.major, 0x5A);
  // Cleared here so that the empty log below speaks for the two bad handles alone.
  key.clearLog();
  EXPECT_EQ(SKF_GetDevInfo(kRemoved, &info), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Access, LabelStateLockAndEvents) {
  ASSERT_EQ(SKF_SetLabel(dev, S("NEW1")), SAR_OK);
  // Four header bytes are followed by a three-byte length, 00 00 04, and the label's letters
  // without a terminating zero.
  EXPECT_EQ(lastApdu(), "80 02 00 00 00 00 04 4E 45 57 31");
  EXPECT_EQ(key.label, "NEW1");
  // The log stays uncleared until it is checked after the lock calls, so that check also proves
  // the three refused labels sent nothing.
  key.clearLog();
  EXPECT_EQ(SKF_SetLabel(dev, S(std::string(33, 'L').c_str())), SAR_INDATALENERR);
  EXPECT_EQ(SKF_SetLabel(dev, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetLabel(kRemoved, S("x")), SAR_DEVICE_REMOVED);

  // Locking and unlocking send nothing to the key.
  EXPECT_EQ(SKF_LockDev(dev, 100), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
  EXPECT_EQ(SKF_LockDev(kRemoved, 100), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_UnlockDev(nullptr), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(key.log().empty());

  ULONG state = 9;
  EXPECT_EQ(SKF_GetDevState(S("hid#sim/key0"), &state), SAR_OK);
  EXPECT_EQ(state, DEV_PRESENT_STATE);
  // An absent device fails the call and still gets its state written, so both results are checked.
  EXPECT_EQ(SKF_GetDevState(S("hid#sim/key7"), &state), SAR_FAIL);
  EXPECT_EQ(state, DEV_ABSENT_STATE);
  EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_DEVICE_REMOVED);

  tessik::CancelFlag() = false;
  // Cancelling comes before the wait because both run on this thread. The flag has to last until
  // the wait sees it, ends and resets it; the event keeps its 77 since none occurred.
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  EXPECT_TRUE(tessik::CancelFlag());
  ULONG event = 77, length = 77;
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &length, &event), SAR_OK);
  EXPECT_FALSE(tessik::CancelFlag());
  EXPECT_EQ(event, 77u);
}

TEST_F(Access, TransmitSendsTheBytesAsTheyAre) {
  BYTE cmd[] = {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41};
  BYTE out[8];
  std::memset(out, 0xEE, sizeof out);
  ULONG n = sizeof out;
  ASSERT_EQ(SKF_Transmit(dev, cmd, sizeof cmd, out, &n), SAR_OK);
  EXPECT_EQ(n, 2u);  // the status word, as the key sent it
  // The key sends the status word low byte first, so 0x9000 arrives as 00 90. The canned answers
  // in this file use the same order.
  EXPECT_EQ(Hex({out, out + 2}), "00 90");
  auto log = key.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Hex(log[0].apdu), "80 02 00 00 00 00 01 41");
  EXPECT_EQ(log[0].sendTimeoutMs, 5000);
  EXPECT_EQ(log[0].recvTimeoutMs, 20000);

  // No status mapping: a refusal is an answer like any other.
  key.statusFor[0x02] = 0x6A80;
  // n still holds 2 from the first answer and now serves as the buffer size, which is just enough
  // for a status word.
  ASSERT_EQ(SKF_Transmit(dev, cmd, sizeof cmd, out, &n), SAR_OK);
  EXPECT_EQ(Hex({out, out + 2}), "80 6A");

  // An answer longer than the caller's buffer is never written past it;
  // the caller learns the length it needs.
  key.answerFor[0x02] = std::vector<uint8_t>(10, 0x11);
  std::memset(out, 0xEE, sizeof out);
  n = 4;
  EXPECT_EQ(SKF_Transmit(dev, cmd, sizeof cmd, out, &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(out[0], 0xEE);
  std::vector<BYTE> big(4097, 0x80);
  n = sizeof out;
  EXPECT_EQ(SKF_Transmit(dev, big.data(), 4097, out, &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Transmit(kRemoved, cmd, sizeof cmd, out, &n), SAR_DEVICE_REMOVED);
}

TEST_F(Access, DeviceAuthenticationWithRightAndWrongKey) {
  const std::vector<uint8_t> devKey = FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  std::copy(devKey.begin(), devKey.end(), key.devAuthKey.begin());
  // Starts out false so that the first case shows authentication being gained.
  key.deviceAuthenticated = false;
  struct Case {
    const char* what;
    std::vector<uint8_t> key;
    ULONG rc;
  } cases[] = {
      {"right key", devKey, SAR_OK},
      {"wrong key", FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), SAR_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key.clearLog();
    // The key supplies eight random bytes, and the other eight stay zero to fill one cipher block.
    std::vector<uint8_t> block(16, 0);
    ASSERT_EQ(SKF_GenRandom(dev, block.data(), 8), SAR_OK);
    auto auth = Sm4(c.key, block);
    ASSERT_EQ(auth.size(), 16u);
    EXPECT_EQ(SKF_DevAuth(dev, auth.data(), 16), c.rc);
    EXPECT_EQ(apdus(), (std::vector<std::string>{"80 50 00 00 00 00 08", "80 10 00 00 00 00 10 " + Hex(auth)}));
    // The flag is not reset between cases. The wrong key comes second, so this also shows that a
    // failed attempt takes away the authentication gained before it.
    EXPECT_EQ(key.deviceAuthenticated, c.rc == SAR_OK);
  }
  EXPECT_EQ(SKF_DevAuth(kRemoved, nullptr, 0), SAR_DEVICE_REMOVED);
}

// Follows a key change through four commands: a challenge, the new key encrypted under the old
// one, a MAC over the final command's head, and that command with its MAC appended.
TEST_F(Access, ChangeDeviceKey) {
  const std::vector<uint8_t> oldKey(16, 0x42), newKey = FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  std::copy(oldKey.begin(), oldKey.end(), key.devAuthKey.begin());
  key.deterministicRandom = true;
  key.deviceAuthenticated = false;
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev, const_cast<BYTE*>(newKey.data()), 0), SAR_PIN_LEN_RANGE);
  EXPECT_TRUE(key.log().empty());
  // The key encrypts under its own key only after device authentication.
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev, const_cast<BYTE*>(newKey.data()), 16), SAR_USER_NOT_LOGGED_IN);
  key.deviceAuthenticated = true;
  key.clearLog();
  ASSERT_EQ(SKF_ChangeDevAuthKey(dev, const_cast<BYTE*>(newKey.data()), 16), SAR_OK);
  auto cmds = apdus();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "80 50 00 00 00 00 08");
  // The length 0x18 is 24: two four-byte fields and the 16 key bytes. No key is sent along, unlike
  // in the PIN tests, since the device key is already inside.
  EXPECT_EQ(cmds[1], "80 F7 00 02 00 00 18 00 00 04 01 00 00 00 10 " + Hex(newKey) + " 00 00");
  auto enc = Sm4(oldKey, newKey);
  // The head announces 0x14, or 20 bytes, though it holds only the 16 encrypted ones: the four MAC
  // bytes still to come are counted, and the MAC covers that length.
  const std::string head = "84 12 00 00 00 00 14 " + Hex(enc);
  // The inner length 0x17 is the 23-byte head, and 0x1F adds the two four-byte fields before it.
  EXPECT_EQ(cmds[2], "80 F6 00 02 00 00 1F 00 00 04 01 00 00 00 17 " + head + " 00 00");
  EXPECT_EQ(cmds[3], head + " " + Hex(CbcMac(oldKey, FromHex(head))));
  EXPECT_TRUE(std::equal(newKey.begin(), newKey.end(), key.devAuthKey.begin()));
  // A key longer than 16 bytes is cut to 16.
  std::vector<uint8_t> longKey(20, 0x33);
  ASSERT_EQ(SKF_ChangeDevAuthKey(dev, longKey.data(), 20), SAR_OK);
  EXPECT_TRUE(std::equal(longKey.begin(), longKey.begin() + 16, key.devAuthKey.begin()));
}

TEST_F(Access, VerifyPinSendsTheKeysOwnEncryptionOfTheChallenge) {
  HAPPLICATION app = createApp();
  uint16_t id = key.apps.at("APP1").id;
  key.deterministicRandom = true;
  // Cleared after the application is created, so that the indexes below count the commands of the
  // verification alone.
  key.clearLog();
  ULONG retry = 99;
  ASSERT_EQ(verify(app, USER_TYPE, "user1234", &retry), SAR_OK);
  EXPECT_EQ(retry, 99u);  // untouched on success
  auto log = key.log();
  ASSERT_EQ(log.size(), 5u);
  auto pinKey = PinKeyOf("user1234");
  const std::string challenge = "01 02 03 04 05 06 07 08";
  EXPECT_EQ(Hex(log[0].apdu), "80 B4 00 02");
  // The PIN travels zero-padded to 16 bytes, the same input PinKeyOf hashes, and the key returns
  // the digest.
  EXPECT_EQ(Hex(log[1].apdu), "80 B6 00 00 00 00 10 75 73 65 72 31 32 33 34 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(log[2].apdu), "80 50 00 00 00 00 08");
  // The length 0x28 is 40: two four-byte fields, the challenge padded to 16 and the 16-byte PIN
  // key. The fourth command byte selects whose key is meant: 01 for the user, 00 for the
  // administrator in the unblock test, 02 for the device key.
  EXPECT_EQ(Hex(log[3].apdu), "80 F7 00 01 00 00 28 00 00 04 01 00 00 00 10 " + challenge +
                                  " 00 00 00 00 00 00 00 00 " + Hex(pinKey) + " 00 00");
  auto response = Sm4(pinKey, FromHex(challenge + " 00 00 00 00 00 00 00 00"));
  // The length 0x12 covers two bytes of application id and the 16-byte response. The id is written
  // as a single decimal digit, so this text is right for ids below 10.
  EXPECT_EQ(Hex(log[4].apdu), "80 18 00 01 00 00 12 00 0" + std::to_string(id) + " " + Hex(response));
  EXPECT_TRUE(key.apps.at("APP1").userIn);
  SKF_CloseApplication(app);
}

// Takes one user PIN from full tries to locked and back, so each step depends on the counts left
// by the one before.
TEST_F(Access, WrongPinCountsDownLocksAndUnblocks) {
  HAPPLICATION app = createApp();  // user PIN with 3 tries, admin with 5
  ULONG max = 0, left = 0, retry = 99;
  BOOL isDefault = 0;
  key.clearLog();
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 14 00 01 00 00 02 00 01 00 03");
  EXPECT_EQ(max, 3u);
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(isDefault, 1);

  // The try that uses up the last chance still reports a wrong PIN, with 0 left. SAR_PIN_LOCKED
  // first appears on the call after it.
  for (ULONG expect : {2u, 1u, 0u}) {
    EXPECT_EQ(verify(app, USER_TYPE, "wrong-pin", &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, expect);
  }
  // Locked: even the right PIN is refused, with no count.
  retry = 99;
  EXPECT_EQ(verify(app, USER_TYPE, "user1234", &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 99u);
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, 0u);

  // A wrong administrator PIN does not unblock and costs an administrator try.
  EXPECT_EQ(SKF_UnblockPIN(app, S("admin999"), S("fresh-01"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
  key.deterministicRandom = true;
  key.clearLog();
  ASSERT_EQ(SKF_UnblockPIN(app, S("admin123"), S("fresh-01"), &retry), SAR_OK);
  auto cmds = apdus();
  ASSERT_EQ(cmds.size(), 5u);  // no challenge
  EXPECT_EQ(cmds[0], "80 B4 00 02");
  // 44 characters are 15 bytes in hex with spaces between them; the check stops before the data.
  EXPECT_EQ(cmds[2].substr(0, 44), "80 F7 00 00 00 00 28 00 00 04 01 00 00 00 10");
  auto enc = Sm4(PinKeyOf("admin123"), FromHex("66 72 65 73 68 2D 30 31 00 00 00 00 00 00 00 00"));
  // The inner length 0x19 is 25: a seven-byte head, two bytes of application id and 16 of
  // encrypted PIN. With two four-byte fields and the 16-byte PIN key the total is 49, or 0x31.
  EXPECT_EQ(cmds[3].substr(0, 45), "80 F6 00 00 00 00 31 00 00 04 01 00 00 00 19 ");
  // Nine head bytes take 27 characters and the encrypted PIN 48. The four MAC bytes behind them,
  // counted in the length 0x16, are not compared here.
  EXPECT_EQ(cmds[4].substr(0, 27 + 48), "84 1A 00 00 00 00 16 00 01 " + Hex(enc) + " ");
  EXPECT_EQ(verify(app, USER_TYPE, "fresh-01", &retry), SAR_OK);
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(isDefault, 0);
  SKF_CloseApplication(app);
}

TEST_F(Access, ChangePin) {
  HAPPLICATION app = createApp();
  ULONG retry = 99;
  key.clearLog();
  // The new PIN has 16 characters, the longest these tests show accepted; 17 are refused below.
  ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, S("user1234"), S("9876543210abcdef"), &retry), SAR_OK);
  auto cmds = apdus();
  // One command more than an unblock, because changing a PIN also fetches a challenge.
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[0], "80 B4 00 02");
  EXPECT_EQ(cmds[2], "80 50 00 00 00 00 08");
  EXPECT_EQ(cmds[3].substr(0, 44), "80 F7 00 01 00 00 28 00 00 04 01 00 00 00 10");
  EXPECT_EQ(cmds[4].substr(0, 45), "80 F6 00 01 00 00 31 00 00 04 01 00 00 00 19 ");
  EXPECT_EQ(cmds[5].substr(0, 26), "84 15 00 01 00 00 16 00 01");
  EXPECT_EQ(verify(app, USER_TYPE, "9876543210abcdef", &retry), SAR_OK);
  EXPECT_EQ(verify(app, USER_TYPE, "user1234", &retry), SAR_PIN_INCORRECT);
  // The failed check with the old PIN has used one of three tries, and the failed change below
  // uses another.
  EXPECT_EQ(retry, 2u);
  // A wrong old PIN: the key refuses the MAC and counts a try.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, S("user1234"), S("other-99"), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 1u);
  SKF_CloseApplication(app);
}

TEST_F(Access, PinArgumentsAndHandlesAreCheckedBeforeAnyCommand) {
  HAPPLICATION app = createApp();
  HCONTAINER con = nullptr;
  // A container handle is valid but of the wrong kind, which tests more than a null handle would.
  ASSERT_EQ(SKF_CreateContainer(app, S("C"), &con), SAR_OK);
  key.clearLog();
  const std::string pin17(17, '1');
  ULONG retry = 0, max = 0;
  EXPECT_EQ(verify(app, USER_TYPE, pin17.c_str(), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(verify(app, USER_TYPE, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, S("user1234"), S(pin17.c_str()), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_UnblockPIN(app, S(pin17.c_str()), S("123456"), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_TRUE(key.log().empty());

  struct Case {
    const char* what;
    ULONG rc;
    ULONG expect;
    bool lastError;
  } cases[] = {
      {"verify", verify(con, USER_TYPE, "user1234", &retry), SAR_FAIL, true},
      {"info", SKF_GetPINInfo(con, USER_TYPE, &max, &max, nullptr), SAR_FAIL, true},
      {"change", SKF_ChangePIN(con, USER_TYPE, S("a"), S("b"), &retry), SAR_APPLICATION_NOT_EXISTS, false},
      {"unblock", SKF_UnblockPIN(nullptr, S("a"), S("b"), &retry), SAR_FAIL, true},
      {"clear", SKF_ClearSecureState(con), SAR_FAIL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, c.expect);
  }
  // Reset first, so the code read back must come from the call in between.
  tessik::SetLastError(0);
  EXPECT_EQ(SKF_ClearSecureState(con), SAR_FAIL);
  EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
  EXPECT_TRUE(key.log().empty());

  // Logging in gives the clearing call a state to clear; without it userIn could be false from the
  // start.
  ASSERT_EQ(verify(app, USER_TYPE, "user1234", &retry), SAR_OK);
  key.clearLog();
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 1C 00 00 00 00 02 00 01");
  EXPECT_FALSE(key.apps.at("APP1").userIn);
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
}

TEST_F(Access, AFailingStepEndsThePinOperation) {
  HAPPLICATION app = createApp();
  ULONG retry = 99;
  // sent counts the commands up to and including the one that fails, so a larger log would mean
  // the operation went on after an error.
  struct Case {
    uint8_t ins;
    std::vector<uint8_t> answer;
    ULONG rc;
    size_t sent;
  } cases[] = {
      {0xB4, FromHex("82 69"), SAR_USER_NOT_LOGGED_IN, 1},
      {0xB6, FromHex("01 02 00 90"), SAR_FAIL, 2},        // a digest too short for 16 key bytes
      {0x50, FromHex("01 02 03 04 00 90"), SAR_FAIL, 3},  // a challenge of other than 8 bytes
      {0xF7, FromHex("00 00 00 20 01 02 00 90"), SAR_FAIL, 4},  // L past the answer
      {0xF7, FromHex("00 00 00 02 01 02 00 90"), SAR_FAIL, 4},  // fewer than 16 bytes to answer with
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ins);
    // Removes the previous row's fault, which would otherwise stop the sequence at an earlier
    // command.
    key.answerFor.clear();
    key.answerFor[c.ins] = c.answer;
    key.clearLog();
    EXPECT_EQ(verify(app, USER_TYPE, "user1234", &retry), c.rc);
    EXPECT_EQ(key.log().size(), c.sent);
  }
  // None of the failures reached the verify command itself, so no retry count was ever reported.
  EXPECT_EQ(retry, 99u);
  SKF_CloseApplication(app);
}

}  // namespace
