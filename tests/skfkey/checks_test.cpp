// Arguments refused before anything reaches the key.
#include <functional>

#include "fixture.h"

namespace {

using namespace keytest;

// Runs one table of SKF calls with bad handles, user types, PIN lengths, null buffers and sizes,
// each held as a callable next to its expected code. Locking and unlocking an open device are in
// the table too, as the successes that likewise send nothing. One log check after the loop covers
// every row, so the log is cleared once all setup commands are done.
class Checks : public SimKeyContainer {};

TEST_F(Checks, RefusedBeforeAnyCommand) {
  HAPPLICATION other = createApp("APP2");
  // A handle that was valid once: connected, then disconnected. It must be refused just like the
  // made-up one.
  DEVHANDLE stale = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &stale), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(stale), SAR_OK);
  key.clearLog();
  ECCSIGNATUREBLOB* noSignature = nullptr;
  BYTE digest[32] = {};
  // Stays 99 unless one of the refused PIN calls writes a try count.
  ULONG tries = 99;
  const DEVHANDLE madeUp = reinterpret_cast<DEVHANDLE>(0x1234);
  // A handle of the wrong kind, such as an application passed as a device, gives SAR_FAIL, but a
  // null handle gives SAR_DEVICE_REMOVED. The calls capture by reference and run only in the loop
  // below.
  struct Case {
    const char* name;
    std::function<ULONG()> call;
    ULONG expected;
  } cases[] = {
      {"LockDev made up", [&] { return SKF_LockDev(madeUp, 0); }, SAR_FAIL},
      {"LockDev stale", [&] { return SKF_LockDev(stale, 0); }, SAR_FAIL},
      {"LockDev application", [&] { return SKF_LockDev(other, 0); }, SAR_FAIL},
      {"LockDev removed", [&] { return SKF_LockDev(nullptr, 0); }, SAR_DEVICE_REMOVED},
      {"LockDev open", [&] { return SKF_LockDev(dev, 0); }, SAR_OK},
      {"UnlockDev made up", [&] { return SKF_UnlockDev(madeUp); }, SAR_FAIL},
      {"UnlockDev stale", [&] { return SKF_UnlockDev(stale); }, SAR_FAIL},
      {"UnlockDev container", [&] { return SKF_UnlockDev(con); }, SAR_FAIL},
      {"UnlockDev open", [&] { return SKF_UnlockDev(dev); }, SAR_OK},
      {"VerifyPIN type 2", [&] { return SKF_VerifyPIN(app, 2, S("user1234"), &tries); }, SAR_USER_TYPE_INVALID},
      {"ChangePIN type 7", [&] { return SKF_ChangePIN(app, 7, S("user1234"), S("user5678"), &tries); },
       SAR_USER_TYPE_INVALID},
      {"VerifyPIN empty", [&] { return SKF_VerifyPIN(app, USER_TYPE, S(""), &tries); }, SAR_PIN_LEN_RANGE},
      {"ChangePIN empty old", [&] { return SKF_ChangePIN(app, USER_TYPE, S(""), S("user5678"), &tries); },
       SAR_PIN_LEN_RANGE},
      {"UnblockPIN empty admin", [&] { return SKF_UnblockPIN(app, S(""), S("user5678"), &tries); },
       SAR_PIN_LEN_RANGE},
      {"GenRandom null", [&] { return SKF_GenRandom(dev, nullptr, 8); }, SAR_INVALIDPARAMERR},
      {"ECCSignData null", [&] { return SKF_ECCSignData(con, digest, 32, noSignature); }, SAR_INVALIDPARAMERR},
      // A length far beyond the text: refused before its last characters are read.
      {"SetVerifyData huge", [&] { return SKF_SetVerifyData(app, digest, "QUJD", 0x7FFFFFFF); }, SAR_INDATALENERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(apdus(), std::vector<std::string>{});
  EXPECT_EQ(tries, 99u);
  ULONG max = 0, left = 0;
  BOOL isDefault = FALSE;
  // This query may talk to the key, so it comes after the log check.
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  EXPECT_EQ(left, max);  // no try spent
  SKF_CloseApplication(other);
}

}  // namespace
