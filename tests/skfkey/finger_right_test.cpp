// Verify data, the access right by finger or PIN, and the PIN dialog's
// logic.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "finger_extract.h"
#include "finger_fixture.h"
#include "finger_right.h"
#include "finger_verify.h"
#include "pin_dialog.h"
#include "support.h"

namespace {

using namespace keytest;

// Tests verify data, which is the 512-byte verify store encrypted and written as Base64, and the
// right granted by finger or PIN. The first tests fill the store directly; the Right tests fill it
// by a verification on the simulated key, fetch the text with SKF_GetVerifyData and hand it back
// to SKF_SetVerifyData or SKF_DevVerifyRight. The store belongs to no handle, so a test sets or
// resets it before relying on it. The key's command log shows how far a call got and is cleared
// before the calls it judges. The PIN dialog is driven through callbacks, without a key.
const BYTE kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const BYTE kOtherKey[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                            0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

// 31 is odd, so 256 steps pass through each byte value once before the pattern repeats: 7, 38, 69
// and so on. A shifted or lost byte shows in a comparison.
std::vector<uint8_t> Pattern512() {
  std::vector<uint8_t> v(512);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

// The length goes in as the room available and comes back as the characters written, and the
// string is cut to that. A failed call gives 0 and so an empty string; the max keeps a negative
// length from becoming a huge size.
std::string GetText(const BYTE* key, INT32 room = 700, ULONG* rc = nullptr) {
  std::string text(static_cast<size_t>(room), '\0');
  INT32 length = room;
  ULONG r = SKF_GetVerifyData(nullptr, key, text.data(), &length);
  if (rc) *rc = r;
  text.resize(static_cast<size_t>(std::max(length, 0)));
  return text;
}

TEST(VerifyData, TheStoreBecomesSixHundredNinetySixCharacters) {
  tessik::PutVerifyStore(Pattern512().data(), 512);
  ULONG rc = 0;
  std::string text = GetText(kKey, 700, &rc);
  EXPECT_EQ(rc, SAR_OK);
  // The 512 bytes are padded to the next full 8-byte block, 520, and Base64 turns each started
  // group of three into four characters: 174 * 4 = 696.
  EXPECT_EQ(text.size(), 696u);
  // One character short: nothing, and a length of 0.
  std::string shortText = GetText(kKey, 695, &rc);
  EXPECT_EQ(rc, SAR_FAIL);
  EXPECT_TRUE(shortText.empty());
  INT32 length = 700;
  EXPECT_EQ(SKF_GetVerifyData(nullptr, kKey, nullptr, &length), SAR_FAIL);
  // After a failed verification the zeros are handed out all the same.
  tessik::ResetVerifyStore();
  std::string zeros = GetText(kKey, 700, &rc);
  EXPECT_EQ(rc, SAR_OK);
  EXPECT_EQ(zeros.size(), 696u);
  // Zeros give a text of the same length and the same SAR_OK, so a caller cannot tell from either
  // that the verification failed. The refusal comes from the key when the text is loaded.
  EXPECT_NE(zeros, text);
}

TEST(VerifyData, TheCipherIsTripleDesWithTheKeyAndEightZeros) {
  // Checked with the openssl command: Base64 off, then decrypted.
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  tessik::PutVerifyStore(Pattern512().data(), 512);
  std::string text = GetText(kKey);
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "vd.b64") << text << "\n";
  // The key is the 16 bytes of kKey followed by eight zero bytes, which makes the 24 bytes of
  // three DES keys. des-ede3 is ECB mode, so no IV is given. -A reads the 696 characters as a
  // single line.
  std::string cmd = "openssl base64 -d -A -in " + dir + "vd.b64 -out " + dir + "vd.bin && openssl enc -d -des-ede3 -K " +
                    "0102030405060708090a0b0c0d0e0f100000000000000000 -in " + dir + "vd.bin -out " + dir + "vd.out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir + "vd.out", std::ios::binary);
  std::vector<uint8_t> plain((std::istreambuf_iterator<char>(in)), {});
  // openssl strips the padding itself, so equality also shows that the padding is the standard
  // one.
  EXPECT_EQ(plain, Pattern512());
}

// The first argument is 0 to encrypt and 1 to decrypt. Padding adds at least one byte, so 2047 is
// the longest input and fills exactly 2048; decryption accepts up to that size and refuses 2049.
TEST(VerifyData, CipherLimitsAndWrongKeys) {
  std::vector<uint8_t> in(2048, 1), out(2200);
  int n = 0;
  EXPECT_EQ(tessik::VerifyDataCipher(0, kKey, in.data(), 2048, out.data(), &n), SAR_INDATALENERR);
  ASSERT_EQ(tessik::VerifyDataCipher(0, kKey, in.data(), 2047, out.data(), &n), SAR_OK);
  EXPECT_EQ(n, 2048);
  std::vector<uint8_t> back(2200);
  int m = 0;
  EXPECT_EQ(tessik::VerifyDataCipher(1, kKey, out.data(), 2049, back.data(), &m), SAR_INDATALENERR);
  ASSERT_EQ(tessik::VerifyDataCipher(1, kKey, out.data(), 2048, back.data(), &m), SAR_OK);
  EXPECT_EQ(m, 2047);
  // A wrong key has its own code, distinct from the length error; SKF_SetVerifyData answers with
  // the same one below.
  EXPECT_EQ(tessik::VerifyDataCipher(1, kOtherKey, out.data(), 2048, back.data(), &m), SAR_INVALIDPARAMERR);
}

// ---- on the simulated key, after a real verification ----

class Right : public SensorKey {
 protected:
  // Puts the template of the first impression straight into the sensor's slot 0, so enrolling
  // sends no commands. The second impression of the same finger is kept for the tests to present.
  // Without the shared data the skip here also keeps the test bodies from running.
  void SetUp() override {
    SensorKey::SetUp();
    const char* names[] = {"fvc2002-db1b/101_1", "fvc2002-db1b/101_2"};
    for (int i = 0; i < 2; ++i)
      if (!fpalgo_test::LoadRealPrint(names[i], prints[i])) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
    std::vector<uint8_t> t(512);
    tessik::ExtractorFlag() = 1;
    tessik::ExtractKeyTemplate(prints[0].image.data(), t.data());
    tessik::ExtractorFlag() = 0;
    sensor.store(appId, 0, t);
  }
  // Leaves the accepted template in the verify store and the log empty, so a test sees only its
  // own commands.
  void Verified() {
    sensor.push({256, 360, prints[1].image, std::nullopt});
    ASSERT_EQ(SKF_VerifyFinger(app, 0, 3, 0), SAR_OK);
    key.clearLog();
  }
  fpalgo_test::RealPrint prints[2];
};

TEST_F(Right, VerifyDataLoadsTheAcceptedTemplateAgain) {
  Verified();
  const auto accepted = tessik::VerifyStoreBytes();
  std::string text = GetText(kKey);
  ASSERT_EQ(text.size(), 696u);
  EXPECT_EQ(SKF_SetVerifyData(app, kKey, text.c_str(), 696), SAR_OK);
  EXPECT_EQ(sensor.loaded(), accepted);
  // The load and then the comparison, in that order; the key decides on the template it has just
  // been given.
  EXPECT_EQ(insSent(), (std::vector<std::string>{"D4", "D5"}));
  key.clearLog();
  // From here to the check of the empty log, each call has to be refused before a command is sent:
  // a wrong key, 695 characters that do not make whole groups of four, a character outside the
  // Base64 alphabet, too much data and a null text.
  EXPECT_EQ(SKF_SetVerifyData(app, kOtherKey, text.c_str(), 696), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetVerifyData(app, kKey, text.c_str(), 695), SAR_FAIL);
  std::string bad = text;
  bad[10] = '*';
  EXPECT_EQ(SKF_SetVerifyData(app, kKey, bad.c_str(), 696), SAR_FAIL);
  // Valid Base64, but 2740 / 4 * 3 = 2055 bytes, more than the 2048 that the cipher accepts.
  std::string big(2740, 'A');
  EXPECT_EQ(SKF_SetVerifyData(app, kKey, big.c_str(), 2740), SAR_INDATALENERR);
  EXPECT_EQ(SKF_SetVerifyData(app, kKey, nullptr, 696), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());
  // Zeros from a failed verification are refused by the key.
  tessik::ResetVerifyStore();
  std::string zeros = GetText(kKey);
  // This text decrypts properly under kKey, so unlike the cases above it gets as far as the key.
  EXPECT_EQ(SKF_SetVerifyData(app, kKey, zeros.c_str(), 696), SAR_FAIL);
}

// The key keeps one loaded template: another caller's load between the
// verify data's load and its comparison would have the key decide on that
// one. Zeros, which the key refuses, stay refused while another caller keeps
// loading the enrolled template.
TEST_F(Right, AnotherCallersTemplateNeverDecidesOnVerifyData) {
  const auto enrolled = sensor.stored(appId, 0);
  ASSERT_TRUE(enrolled);
  tessik::ResetVerifyStore();
  const std::string zeros = GetText(kKey);
  int accepted = 0;
  // The load count must be above 0, or the other caller never got in and the zero acceptances
  // below would prove nothing.
  EXPECT_GT(WhileAnotherCallerLoads(*enrolled,
                                    [&] {
                                      for (int round = 0; round < 20; ++round)
                                        if (SKF_SetVerifyData(app, kKey, zeros.c_str(), 696) == SAR_OK) ++accepted;
                                    }),
            0);
  EXPECT_EQ(accepted, 0) << "zeros passed on another caller's template";
}

TEST_F(Right, FingerRightByVerifyDataOrByTheFinger) {
  Verified();
  std::string text = GetText(kKey);
  std::vector<char> data(700, 0);
  std::copy(text.begin(), text.end(), data.begin());
  INT32 length = 696;
  // A writable copy, because the call may put a new key into this buffer, as it does for empty
  // data.
  BYTE secret[16];
  std::copy(kKey, kKey + 16, secret);
  EXPECT_EQ(SKF_DevVerifyRight(app, 1, 0, data.data(), &length, secret), SAR_OK);
  // The text was enough: the right is decided by load and comparison, with no finger image taken.
  EXPECT_EQ(insSent(), (std::vector<std::string>{"E3", "D4", "D5"}));
  // Verify data under another key fails: the finger is asked for, with the
  // dialog, and new verify data replaces the old text.
  key.clearLog();
  std::copy(kOtherKey, kOtherKey + 16, secret);
  // The image must be waiting before the call, which turns to the sensor once the old text fails.
  sensor.push({256, 360, prints[1].image, std::nullopt});
  length = 696;
  EXPECT_EQ(SKF_DevVerifyRight(app, 1, 0, data.data(), &length, secret), SAR_OK);
  EXPECT_EQ(length, 696);
  std::string fresh(data.data(), 696);
  EXPECT_NE(fresh, text);
  // The new text opens with kOtherKey, so it was encrypted under the key passed in.
  EXPECT_EQ(SKF_SetVerifyData(app, kOtherKey, fresh.c_str(), 696), SAR_OK);
}

TEST_F(Right, OtherModesAndPinArguments) {
  std::vector<char> data(32, 0);
  INT32 length = 0;
  BYTE secret[16] = {};
  // The unknown handle is refused before a command goes out, whereas the bad mode below is refused
  // only after E3.
  EXPECT_EQ(SKF_DevVerifyRight(reinterpret_cast<HAPPLICATION>(0x55), 0, 0, data.data(), &length, secret), 14u);
  EXPECT_TRUE(key.log().empty());
  EXPECT_EQ(SKF_DevVerifyRight(app, 2, 0, data.data(), &length, secret), SAR_FAIL);
  EXPECT_EQ(insSent(), std::vector<std::string>{"E3"});
  key.clearLog();
  // One character over the limit of 16. The log holds E3 alone, so the PIN itself was not sent.
  std::string pin17(17, '1');
  std::copy(pin17.begin(), pin17.end(), data.begin());
  EXPECT_EQ(SKF_DevVerifyRight(app, 0, 0, data.data(), &length, secret), SAR_FAIL);
  EXPECT_EQ(insSent(), std::vector<std::string>{"E3"});
  // Without a stored finger mode 1 is refused.
  data.assign(32, 0);
  data[0] = 'x';
  EXPECT_EQ(SKF_DevVerifyRight(app, 1, 0, data.data(), &length, secret), SAR_FAIL);
  // A five-character PIN given as an argument goes to the key as it is.
  key.clearLog();
  std::fill(data.begin(), data.end(), 0);
  // Shorter than the six characters that the dialog demands, so this also shows that the dialog's
  // lower limit does not apply to a PIN passed as an argument.
  std::string pin5 = "12345";
  std::copy(pin5.begin(), pin5.end(), data.begin());
  ULONG retries = 0;
  // The key is asked directly first and the two answers are compared, so the test holds whether or
  // not the key accepts this PIN.
  const ULONG direct = SKF_VerifyPIN(app, 1, S("12345"), &retries);
  key.clearLog();
  EXPECT_EQ(SKF_DevVerifyRight(app, 0, 0, data.data(), &length, secret), direct);
  if (direct == SAR_OK) {
    EXPECT_EQ(length, 5);
  }
}

TEST_F(Right, FingerRightWithEmptyDataMakesANewKey) {
  BYTE random[16];
  if (SKF_GenRandom(dev, random, 16) == SAR_NOTSUPPORTYETERR) GTEST_SKIP() << "random numbers of the key not built";
  std::vector<char> data(700, 0);
  INT32 length = 700;
  BYTE secret[16] = {};
  // A finger on the key: verified with the dialog, verify data under the new key.
  sensor.push({256, 360, prints[1].image, std::nullopt});
  EXPECT_EQ(SKF_DevVerifyRight(app, 1, 0, data.data(), &length, secret), SAR_OK);
  // secret went in as zeros, so other bytes here mean that the call wrote its new key back to the
  // caller. The text must then load under that key.
  EXPECT_NE(std::vector<BYTE>(secret, secret + 16), std::vector<BYTE>(16, 0));
  EXPECT_EQ(length, 696);
  EXPECT_EQ(SKF_SetVerifyData(app, secret, data.data(), length), SAR_OK);
  // No finger stored: a new key all the same, then refused.
  ASSERT_EQ(SKF_DeleteTz(app, 0), SAR_OK);
  // The data is emptied again so that the call takes the new-key path once more.
  std::fill(data.begin(), data.end(), 0);
  BYTE again[16] = {};
  EXPECT_EQ(SKF_DevVerifyRight(app, 1, 0, data.data(), &length, again), SAR_FAIL);
  // The key is made before the refusal, so a filled secret is no sign of success; only the return
  // code is.
  EXPECT_NE(std::vector<BYTE>(again, again + 16), std::vector<BYTE>(16, 0));
}

// ---- the PIN dialog's logic ----

struct PinCase {
  const char* typed;
  // What the verify callback answers; it plays no part in the rows where the length is refused,
  // since nothing is sent.
  tessik::Rc keyAnswer;
  tessik::PinDialog::Step step;
  const char* message;
  int result;
  // Whether the dialog called clearSecureState, expected only after the key refused the PIN.
  bool cleared;
};

// Lengths 5 and 17 are just outside the limits, 6 and 16 just inside. A bad length keeps the
// dialog open with SAR_FAIL as its result, even though the key would have said yes; a refusal by
// the key ends it with the key's own code.
TEST(PinDialogLogic, LengthVerificationAndOutcome) {
  const PinCase cases[] = {
      {"12345", SAR_OK, tessik::PinDialog::Step::kStay, "请输入6~16位数的PIN码!", static_cast<int>(SAR_FAIL), false},
      {"12345678901234567", SAR_OK, tessik::PinDialog::Step::kStay, "请输入6~16位数的PIN码!", static_cast<int>(SAR_FAIL), false},
      {"123456", SAR_PIN_INCORRECT, tessik::PinDialog::Step::kCancelled, "登录设备失败!", static_cast<int>(SAR_PIN_INCORRECT), true},
      {"1234567890123456", SAR_OK, tessik::PinDialog::Step::kAccepted, "", 0, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    bool cleared = false;
    tessik::PinDialog::Ops ops;
    ops.verify = [&](HAPPLICATION, const char* pin) {
      sent.push_back(pin);
      return c.keyAnswer;
    };
    ops.clearSecureState = [&](HAPPLICATION) { cleared = true; };
    tessik::PinDialog dlg(nullptr, ops);
    std::string message;
    EXPECT_EQ(dlg.Verify(c.typed, &message), c.step) << c.typed;
    EXPECT_EQ(message, c.message) << c.typed;
    EXPECT_EQ(dlg.Result(), c.result) << c.typed;
    EXPECT_EQ(cleared, c.cleared) << c.typed;
    // A PIN of the wrong length must not reach the key, where a wrong try could count against the
    // retries.
    EXPECT_EQ(sent.size(), c.step == tessik::PinDialog::Step::kStay ? 0u : 1u) << c.typed;
    // The typed PIN is kept only once the key has accepted it, and Forget then has to empty it.
    EXPECT_EQ(dlg.Pin(), c.result == 0 ? c.typed : "") << c.typed;
    dlg.Forget();
    EXPECT_TRUE(dlg.Pin().empty());
  }
  // Cancelling works with no callbacks set and gives SAR_FAIL, so closing the dialog never reads
  // as success.
  tessik::PinDialog cancelled(nullptr, {});
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Result(), static_cast<int>(SAR_FAIL));
}

}  // namespace
