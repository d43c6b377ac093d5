// SKF_GetVerifyData, SKF_SetVerifyData and SKF_DevVerifyRight: the verify
// data, and the access right by finger or by PIN.
#include "finger_right.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "finger_verify.h"
#include "pin_dialog.h"
#include "qv_export.h"
#include "sensor.h"

using namespace tessik;

namespace tessik {

namespace {

constexpr size_t kKeyGiven = 16;
constexpr size_t kKeyLength = 24;
constexpr int kModePin = 0;
constexpr int kModeFinger = 1;
constexpr uint32_t kRightAttempts = 50;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Rc VerifyDataCipher(int direction, const uint8_t key[16], const uint8_t* in, size_t inLength, uint8_t* out,
                    int* outLength) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
  if (direction == kVerifyDataEncrypt ? inLength >= kVerifyDataLimit : inLength > kVerifyDataLimit)
    return SAR_INDATALENERR;
  if (!key || (!in && inLength) || !out || !outLength) return SAR_INVALIDPARAMERR;
  uint8_t full[kKeyLength] = {};
  std::memcpy(full, key, kKeyGiven);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(OBJ_nid2sn(NID_des_ede3_ecb));
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  const bool ok = cipher && ctx &&
                  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, full, nullptr, direction == kVerifyDataEncrypt) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(inLength)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out + n, &last) == 1;
  OPENSSL_cleanse(full, sizeof full);
  if (!ok) return SAR_INVALIDPARAMERR;
  *outLength = n + last;
  return SAR_OK;
}

}  // namespace tessik

QV_EXPORT ULONG SKF_GetVerifyData(HAPPLICATION, const BYTE key[16], char* text, INT32* length) {
  return Guarded([&]() -> Rc {
    if (!text || !length) return SAR_FAIL;
    auto store = VerifyStoreBytes();
    uint8_t sealed[kVerifyDataCipherArea];
    int sealedLength = 0;
    Rc rc = VerifyDataCipher(kVerifyDataEncrypt, key, store.data(), store.size(), sealed, &sealedLength);
    Wipe(store);
    if (rc != SAR_OK) return rc;
    const size_t room = *length > 0 ? static_cast<size_t>(*length) : 0;
    const size_t n = KeyBase64Encode(text, room, sealed, static_cast<size_t>(sealedLength));
    Wipe(sealed, sizeof sealed);
    *length = static_cast<INT32>(n);
    return n ? SAR_OK : SAR_FAIL;
  });
}

QV_EXPORT ULONG SKF_SetVerifyData(HAPPLICATION hApplication, const BYTE key[16], const char* text, INT32 textLength) {
  return Guarded([&]() -> Rc {
    if (!text || textLength <= 0) return SAR_FAIL;
    const size_t chars = static_cast<size_t>(textLength);
    // Padding takes at most two bytes off: a text too long even then is
    // refused before any of its characters is read.
    if (chars / 4 * 3 > kVerifyDataLimit + 2) return SAR_INDATALENERR;
    size_t pad = 0;
    for (size_t i = 1; i <= 2 && i <= chars && text[chars - i] == '='; ++i) ++pad;
    if (chars / 4 * 3 > kVerifyDataLimit + pad) return SAR_INDATALENERR;
    uint8_t sealed[kVerifyDataLimit], plain[kVerifyDataLimit + 8];
    const size_t n = KeyBase64Decode(chars, text, sealed, sizeof sealed);
    if (n == 0) return SAR_FAIL;
    int plainLength = 0;
    Rc rc = VerifyDataCipher(kVerifyDataDecrypt, key, sealed, n, plain, &plainLength);
    Wipe(sealed, sizeof sealed);
    FingerApp u;
    if (rc == SAR_OK) rc = UseFingerApp(hApplication, &u);
    if (rc == SAR_OK) {
      // The key keeps one loaded template: another caller's load before the
      // comparison would have the key decide on that one.
      KeyHold hold(u.dev.get());
      KeyChannel ch;
      rc = hold.rc();
      if (rc == SAR_OK)
        rc = LoadTemplate(ch, u.dev.get(), 1, 0, plain, static_cast<uint32_t>(std::max(plainLength, 0)), u.app->applicationId);
      if (rc == SAR_OK) rc = VerifyLoadedTemplate(ch, u.dev.get(), 0, u.app->applicationId);
    }
    Wipe(plain, sizeof plain);
    return rc;
  });
}

namespace {

// The right by PIN: typed into the dialog, or given.
Rc PinRight(HAPPLICATION hApplication, int pinDialog, char* data, INT32* length) {
  if (pinDialog == 1) {
    PinDialog dialog(hApplication);
    const int result = RunPinDialog(dialog);
    if (result == SAR_OK) {
      // The dialog takes at most 16 characters: the text and its zero.
      const std::string& pin = dialog.Pin();
      *length = static_cast<INT32>(pin.size());
      std::memcpy(data, pin.c_str(), pin.size() + 1);
    }
    dialog.Forget();
    return static_cast<Rc>(result);
  }
  const size_t n = strnlen(data, kPinLongest + 1);
  if (n == 0 || n > kPinLongest) return SAR_FAIL;
  ULONG retries = 0;
  Rc rc = SKF_VerifyPIN(hApplication, kUserPin, data, &retries);
  if (rc == SAR_OK) *length = static_cast<INT32>(n);
  return rc;
}

}  // namespace

QV_EXPORT ULONG SKF_DevVerifyRight(HAPPLICATION hApplication, INT32 mode, INT32 pinDialog, char* data, INT32* length,
                                   BYTE key[16]) {
  return Guarded([&]() -> Rc {
    FingerApp u;
    if (Rc rc = UseFingerApp(hApplication, &u); rc != SAR_OK) return rc;
    if (!data || !length) return SAR_FAIL;
    const bool empty = data[0] == 0;
    if (mode == kModeFinger && empty) {
      // A new key for the new verify data; without one the caller's bytes
      // would stay the key.
      if (!key) return SAR_INVALIDPARAMERR;
      if (Rc rc = SKF_GenRandom(u.app->device, key, kKeyGiven); rc != SAR_OK) return rc;
    }
    const bool finger = SKF_HasFinger(hApplication, 0) == 1;
    if (finger && mode == kModeFinger) {
      if (!empty && SKF_SetVerifyData(hApplication, key, data, *length) == SAR_OK) return SAR_OK;
      if (Rc rc = SKF_VerifyFinger(hApplication, 0, kRightAttempts, 1); rc != SAR_OK) return rc;
      // The right is granted; the new verify data replaces the old text.
      SKF_GetVerifyData(hApplication, key, data, length);
      return SAR_OK;
    }
    if (mode != kModePin) return SAR_FAIL;
    return PinRight(hApplication, pinDialog, data, length);
  });
}
