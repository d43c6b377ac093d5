// Device state, label and information, device authentication and the PIN
// functions. PIN comparisons happen on the key: the host sends the key's own
// digest of the PIN back as key bytes for the key's encryption of a challenge
// or of the new PIN, and never keeps a PIN or a digest past the call.
#include <algorithm>
#include <cstdint>

#include "crypto.h"
#include "qv_export.h"

using namespace tessik;

namespace {

constexpr uint8_t kInsSetLabel = 0x02;
constexpr uint8_t kInsDevInfo = 0x04;
constexpr uint8_t kInsDevAuth = 0x10;
constexpr uint8_t kInsChangeDevKey = 0x12;
constexpr uint8_t kInsPinInfo = 0x14;
constexpr uint8_t kInsChangePin = 0x15;
constexpr uint8_t kInsVerifyPin = 0x18;
constexpr uint8_t kInsUnblockPin = 0x1A;
constexpr uint8_t kInsClearSecureState = 0x1C;

constexpr size_t kLabelMax = 32;
constexpr size_t kPinMax = 16;
constexpr size_t kChallenge = 8;
constexpr size_t kDevInfoRead = 224;  // the fields read end at byte 224
constexpr int kTransmitRecvMs = 20000;
constexpr uint8_t kAdminSelector = 0;

struct AppUse {
  std::shared_ptr<AppRecord> app;
  std::shared_ptr<KeyDevice> dev;
};

// The PIN functions' handle check: each names its answer to a bad handle and
// to a removed device.
Rc UsePinApp(HAPPLICATION h, Rc bad, Rc removed, AppUse* u) {
  u->app = Check<AppRecord>(h, HandleType::Application);
  if (!u->app) {
    if (bad == SAR_FAIL) SetLastError(kLastErrorBadHandle);
    return bad;
  }
  if (DeviceRemoved(u->app->device)) return removed;
  u->dev = Device(u->app->device);
  return SAR_OK;
}

bool IsDigestCommand(uint8_t ins) {
  return ins == ins::kDigestInit || ins == ins::kDigest || ins == ins::kDigestUpdate || ins == ins::kDigestFinal;
}

Rc UseDevice(DEVHANDLE hDev, std::shared_ptr<KeyDevice>* dev) {
  if (DeviceRemoved(hDev)) return SAR_DEVICE_REMOVED;
  *dev = Device(hDev);
  return SAR_OK;
}

// The PIN type is also the key selector of the device encryption and MAC:
// another value would work with some other key than the PIN's.
bool KnownPinType(ULONG type) { return type == ADMIN_TYPE || type == USER_TYPE; }

// A PIN text as the key digests it: 1 to 16 characters, zero-padded. An
// empty PIN is never right and would cost a try.
Rc PaddedPin(const char* pin, uint8_t out[kPinMax]) {
  if (!pin) return SAR_INVALIDPARAMERR;
  size_t n = strnlen(pin, kPinMax + 1);
  if (n == 0 || n > kPinMax) return SAR_PIN_LEN_RANGE;
  std::memset(out, 0, kPinMax);
  std::memcpy(out, pin, n);
  return SAR_OK;
}

// The key's digest of a PIN; its first 16 bytes are the key bytes of the
// PIN's encryptions and MACs.
Rc PinKey(KeyChannel& ch, KeyDevice* dev, const uint8_t padded[kPinMax], uint8_t key[kKeyBytes]) {
  if (Rc rc = DeviceDigestInit(ch, dev, kHashKindSha1, nullptr); rc != SAR_OK) return rc;
  SecretBytes digest;
  if (Rc rc = DeviceDigest(ch, dev, padded, kPinMax, &digest); rc != SAR_OK) return rc;
  if (digest.size() < kKeyBytes) return SAR_FAIL;
  std::memcpy(key, digest.data(), kKeyBytes);
  return SAR_OK;
}

Rc Challenge(KeyChannel& ch, KeyDevice* dev, uint8_t out[kChallenge]) {
  std::vector<uint8_t> answer;
  Rc rc = RunCommand(ch, dev, Command(ins::kRandom, nullptr, kChallenge), &answer);
  if (rc != SAR_OK) return rc;
  if (answer.size() != kChallenge) return SAR_FAIL;
  std::memcpy(out, answer.data(), kChallenge);
  return SAR_OK;
}

// Status 63Cx tells the tries left.
void RetriesLeft(const KeyChannel& ch, ULONG* pulRetryCount) {
  if (pulRetryCount && (ch.lastStatus & 0xFFF0) == 0x63C0) *pulRetryCount = ch.lastStatus & 0x0F;
}

// A command with CLA 84 whose data is `head`, the enciphered bytes and a MAC
// that the key computes over the command up to the MAC.
Rc SendWithMac(KeyChannel& ch, KeyDevice* dev, uint8_t ins, uint8_t p2, const std::vector<uint8_t>& head,
               const std::vector<uint8_t>& enciphered, uint8_t selector, const uint8_t* key16) {
  SecretBytes data(head.size() + enciphered.size() + 4);
  PutBytes(data, head.data(), head.size());
  PutBytes(data, enciphered.data(), enciphered.size());
  data.resize(data.size() + 4, 0);
  ApduSpec spec = Command(ins, &data, -1, 0, p2);
  spec.cla = kClaMac;
  SecretBytes cmd(kMaxCommand);
  cmd.resize(kMaxCommand);
  uint16_t length = 0;
  if (Rc rc = CheckCommandData(data.size(), false); rc != SAR_OK) return rc;
  if (Rc rc = BuildApdu(&spec, cmd.data(), &length); rc != SAR_OK) return rc;
  uint8_t mac[4];
  if (Rc rc = DeviceMac(ch, dev, selector, cmd.data(), length - 4u, key16, mac); rc != SAR_OK) return rc;
  std::memcpy(data.data() + data.size() - 4, mac, 4);
  return RunCommand(ch, dev, spec, nullptr);
}

}  // namespace

QV_EXPORT ULONG SKF_WaitForDevEvent(LPSTR, ULONG*, ULONG*) {
  CancelFlag() = false;
  return SAR_OK;
}

QV_EXPORT ULONG SKF_CancelWaitForDevEvent() {
  CancelFlag() = true;
  return SAR_OK;
}

// Connects and closes again at once; the handle never outlives the call.
QV_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return Guarded([&]() -> Rc {
    if (!szDevName) return SAR_DEVICE_REMOVED;
    std::shared_ptr<KeyDevice> dev;
    Rc rc = ConnectKey(szDevName, &dev);
    if (pulDevState && (rc == SAR_OK || rc == SAR_FAIL)) *pulDevState = rc == SAR_OK ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return rc;
  });
}

QV_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    if (!szLabel) return SAR_INVALIDPARAMERR;
    size_t n = strnlen(szLabel, kLabelMax + 1);
    if (n > kLabelMax) return SAR_INDATALENERR;  // the label field holds 32
    std::vector<uint8_t> data(szLabel, szLabel + n);
    KeyChannel ch;
    return RunCommand(ch, dev.get(), Command(kInsSetLabel, &data), nullptr);
  });
}

QV_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    KeyChannel ch;
    std::vector<uint8_t> a;
    Rc rc = RunCommand(ch, dev.get(), Command(kInsDevInfo, nullptr, 0), &a);
    if (rc != SAR_OK) return rc;
    if (a.size() < kDevInfoRead) return SAR_FAIL;
    DEVINFO& d = *pDevInfo;
    d.Version = {a[2], a[3]};
    std::memcpy(d.Manufacturer, &a[4], 64);
    std::memcpy(d.Issuer, &a[68], 64);
    std::memcpy(d.Label, &a[132], 32);
    std::memcpy(d.SerialNumber, &a[164], 32);
    d.HWVersion = {a[196], a[197]};
    d.FirmwareVersion = {a[198], a[199]};
    d.AlgSymCap = GetU32(&a[200]);
    d.AlgAsymCap = GetU32(&a[204]);
    d.AlgHashCap = GetU32(&a[208]);
    d.DevAuthAlgId = GetU32(&a[212]);
    d.TotalSpace = GetU32(&a[216]);
    d.FreeSpace = GetU32(&a[220]);
    d.MaxECCBufferSize = 64;
    d.MaxBufferSize = 128;
    return SAR_OK;
  });
}

namespace {

constexpr ULONG kWaitForever = 0xFFFFFFFF;

// An open key of this library, or the device function's answer.
Rc OpenDevice(DEVHANDLE hDev, std::shared_ptr<KeyDevice>* dev) {
  if (Rc rc = UseDevice(hDev, dev); rc != SAR_OK) return rc;
  return *dev && (*dev)->gate ? SAR_OK : SAR_FAIL;
}

}  // namespace

// The key is this handle's (its own functions and those of the applications,
// containers and objects opened through it) until SKF_UnlockDev, until the
// handle is closed or its process ends; every other handle, of any process,
// waits meanwhile. ulTimeOut bounds the wait for the key, in milliseconds
// (0xFFFFFFFF: none).
QV_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = OpenDevice(hDev, &dev); rc != SAR_OK) return rc;
    int timeout = ulTimeOut == kWaitForever ? -1 : static_cast<int>(std::min<ULONG>(ulTimeOut, INT32_MAX));
    return dev->gate->lockDevice(timeout);
  });
}

QV_EXPORT ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = OpenDevice(hDev, &dev); rc != SAR_OK) return rc;
    dev->gate->unlockDevice();
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    if (!pbCommand || !pulDataLen) return SAR_INVALIDPARAMERR;
    // The whole answer is received, so that a caller's area too small for it
    // learns the length it needs.
    uint16_t n = static_cast<uint16_t>(kAnswerArea);
    SecretBytes answer(n);
    answer.resize(n);
    KeyChannel ch;
    KeyHold hold(dev.get());
    if (hold.rc() != SAR_OK) return hold.rc();
    // A raw digest command replaces or feeds the key's one digest, whoever
    // began it: that digest is nobody's from here on.
    if (ulCommandLen >= 2 && ulCommandLen <= kMaxCommand && IsDigestCommand(pbCommand[1]))
      if (Rc rc = MarkDigest(dev.get(), nullptr); rc != SAR_OK) return rc;
    Rc rc = KeyExchange(ch, dev.get(), pbCommand, ulCommandLen, kDefaultTimeoutMs, answer.data(), &n,
                        kTransmitRecvMs);
    if (rc != SAR_OK) return rc;
    answer.resize(n);
    return DeliverBytes(answer, 0, pbData, pulDataLen);
  });
}

QV_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return Guarded([&]() -> Rc {
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    if (!pbAuthData && ulLen) return SAR_INVALIDPARAMERR;
    if (Rc rc = CheckCommandData(ulLen, false); rc != SAR_OK) return rc;
    SecretBytes data(ulLen);
    PutBytes(data, pbAuthData, ulLen);
    KeyChannel ch;
    return RunCommand(ch, dev.get(), Command(kInsDevAuth, &data), nullptr);
  });
}

QV_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return Guarded([&]() -> Rc {
    if (ulKeyLen == 0) return SAR_PIN_LEN_RANGE;
    std::shared_ptr<KeyDevice> dev;
    if (Rc rc = UseDevice(hDev, &dev); rc != SAR_OK) return rc;
    if (!pbKeyValue) return SAR_INVALIDPARAMERR;
    uint8_t block[kKeyBytes] = {};
    std::memcpy(block, pbKeyValue, std::min<size_t>(ulKeyLen, kKeyBytes));
    KeyChannel ch;
    KeyHold hold(dev.get());  // the challenge is the key's until its answer is in
    if (hold.rc() != SAR_OK) return Wipe(block, sizeof block), hold.rc();
    uint8_t challenge[kChallenge];
    Rc rc = Challenge(ch, dev.get(), challenge);
    SecretBytes enciphered;
    if (rc == SAR_OK) rc = DeviceEncrypt(ch, dev.get(), kSelectorOwnKey, block, nullptr, &enciphered);
    Wipe(block, sizeof block);
    if (rc != SAR_OK) return rc;
    if (enciphered.size() < kKeyBytes) return SAR_FAIL;
    enciphered.resize(kKeyBytes);
    return SendWithMac(ch, dev.get(), kInsChangeDevKey, 0, {}, enciphered, kSelectorOwnKey, nullptr);
  });
}

QV_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                               ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UsePinApp(hApplication, SAR_FAIL, SAR_INVALIDHANDLEERR, &u); rc != SAR_OK) return rc;
    std::vector<uint8_t> data, answer;
    PutU16(data, u.app->applicationId);
    KeyChannel ch;
    Rc rc = RunCommand(ch, u.dev.get(), Command(kInsPinInfo, &data, 3, 0, static_cast<uint8_t>(ulPINType)), &answer);
    if (rc != SAR_OK) return rc;
    if (answer.size() < 3) return SAR_FAIL;
    if (pulMaxRetryCount) *pulMaxRetryCount = answer[0];
    if (pulRemainRetryCount) *pulRemainRetryCount = answer[1];
    if (pbDefaultPin) *pbDefaultPin = answer[2];
    return SAR_OK;
  });
}

QV_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UsePinApp(hApplication, SAR_FAIL, SAR_DEVICE_REMOVED, &u); rc != SAR_OK) return rc;
    if (!KnownPinType(ulPINType)) return SAR_USER_TYPE_INVALID;
    uint8_t pin[kPinMax], key[kKeyBytes] = {};
    if (Rc rc = PaddedPin(szPIN, pin); rc != SAR_OK) return rc;
    const uint8_t selector = static_cast<uint8_t>(ulPINType);
    KeyChannel ch;
    uint8_t block[kKeyBytes] = {};
    SecretBytes response;
    // The key keeps one digest and one challenge: another caller's commands
    // between these would make a right PIN look wrong and cost a try.
    KeyHold hold(u.dev.get());
    if (hold.rc() != SAR_OK) return Wipe(pin, sizeof pin), hold.rc();
    Rc rc = PinKey(ch, u.dev.get(), pin, key);
    Wipe(pin, sizeof pin);
    if (rc == SAR_OK) rc = Challenge(ch, u.dev.get(), block);
    if (rc == SAR_OK) rc = DeviceEncrypt(ch, u.dev.get(), selector, block, key, &response);
    Wipe(key, sizeof key);
    if (rc != SAR_OK) return rc;
    if (response.size() < kKeyBytes) return SAR_FAIL;
    SecretBytes data(2 + kKeyBytes);
    PutU16(data, u.app->applicationId);
    PutBytes(data, response.data(), kKeyBytes);
    rc = RunCommand(ch, u.dev.get(), Command(kInsVerifyPin, &data, -1, 0, selector), nullptr);
    RetriesLeft(ch, pulRetryCount);
    return rc;
  });
}

namespace {

// Change and unblock: the new PIN enciphered with the old (or the
// administrator's) PIN key, sent with the key's MAC under the same key.
Rc SendNewPin(KeyChannel& ch, const AppUse& u, uint8_t ins, uint8_t p2, uint8_t selector, const char* oldPin,
              const char* newPin, bool challenge, ULONG* pulRetryCount) {
  uint8_t oldPad[kPinMax], newPad[kPinMax], key[kKeyBytes] = {};
  if (Rc rc = PaddedPin(oldPin, oldPad); rc != SAR_OK) return rc;
  if (Rc rc = PaddedPin(newPin, newPad); rc != SAR_OK) return Wipe(oldPad, sizeof oldPad), rc;
  KeyHold hold(u.dev.get());  // digest, challenge, encryption and MAC as one unit
  if (hold.rc() != SAR_OK) return Wipe(oldPad, sizeof oldPad), Wipe(newPad, sizeof newPad), hold.rc();
  Rc rc = PinKey(ch, u.dev.get(), oldPad, key);
  Wipe(oldPad, sizeof oldPad);
  uint8_t random[kChallenge];
  if (rc == SAR_OK && challenge) rc = Challenge(ch, u.dev.get(), random);
  SecretBytes enciphered;
  if (rc == SAR_OK) rc = DeviceEncrypt(ch, u.dev.get(), selector, newPad, key, &enciphered);
  Wipe(newPad, sizeof newPad);
  if (rc == SAR_OK) {
    std::vector<uint8_t> head;
    PutU16(head, u.app->applicationId);
    rc = SendWithMac(ch, u.dev.get(), ins, p2, head, enciphered, selector, key);
    RetriesLeft(ch, pulRetryCount);
  }
  Wipe(key, sizeof key);
  return rc;
}

}  // namespace

QV_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPIN, LPSTR szNewPIN,
                              ULONG* pulRetryCount) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UsePinApp(hApplication, SAR_APPLICATION_NOT_EXISTS, SAR_INVALIDHANDLEERR, &u); rc != SAR_OK) return rc;
    if (!KnownPinType(ulPINType)) return SAR_USER_TYPE_INVALID;
    KeyChannel ch;
    const uint8_t type = static_cast<uint8_t>(ulPINType);
    return SendNewPin(ch, u, kInsChangePin, type, type, szOldPIN, szNewPIN, true, pulRetryCount);
  });
}

QV_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UsePinApp(hApplication, SAR_FAIL, SAR_DEVICE_REMOVED, &u); rc != SAR_OK) return rc;
    KeyChannel ch;
    return SendNewPin(ch, u, kInsUnblockPin, 0, kAdminSelector, szAdminPIN, szNewUserPIN, false, pulRetryCount);
  });
}

QV_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  return Guarded([&]() -> Rc {
    AppUse u;
    if (Rc rc = UsePinApp(hApplication, SAR_FAIL, SAR_DEVICE_REMOVED, &u); rc != SAR_OK) return rc;
    std::vector<uint8_t> data;
    PutU16(data, u.app->applicationId);
    KeyChannel ch;
    return RunCommand(ch, u.dev.get(), Command(kInsClearSecureState, &data), nullptr);
  });
}
