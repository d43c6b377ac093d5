// AES-256-GCM with a PBKDF2 key; see cryvel.h for the layout.
#include "cryvel.h"
#include "qv_export.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>


namespace {

constexpr int kSaltSize = 16;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;
constexpr int kIterations = 10000;
// 16 + 12 + 16 = 44, so a size changed here without the header's constant stops the build.
static_assert(kSaltSize + kNonceSize + kTagSize == CRYVEL_OVERHEAD);

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wipes the derived key on every path.
struct DerivedKey {
  unsigned char bytes[kKeySize];
  ~DerivedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// False for an empty key text, one above 1024 bytes, or a failed derivation. The salt size and
// iteration count are not stored in the cipher text, so changing either makes existing texts
// undecipherable.
bool Derive(const char* key, const unsigned char* salt, DerivedKey& out) {
  size_t n = std::strlen(key);
  if (n == 0 || n > 1024) return false;
  return PKCS5_PBKDF2_HMAC(key, static_cast<int>(n), salt, kSaltSize, kIterations, EVP_sha256(), kKeySize,
                           out.bytes) == 1;
}

// A GCM context keyed from the key text and salt, ready for data.
Ctx Begin(bool encrypt, const char* key, const unsigned char* salt, const unsigned char* nonce) {
  DerivedKey dk;
  if (!Derive(key, salt, dk)) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, because the nonce is read at the length set by then.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, dk.bytes, nonce, encrypt) != 1)
    return nullptr;
  return ctx;
}

}  // namespace

QV_EXPORT int des3_decrypt_data(const char* key, const unsigned char* in, int inLen, unsigned char* out,
                                  int* outLen) {
  if (outLen) *outLen = 0;
  if (!key || !in || !out || !outLen || inLen < CRYVEL_OVERHEAD) return -1;
  const unsigned char* salt = in;
  const unsigned char* nonce = in + kSaltSize;
  const unsigned char* data = nonce + kNonceSize;
  // With inLen 100, the salt is at 0, the nonce at 16, 56 data bytes at 28 and the tag at 84. An
  // inLen of 44 is valid and means an empty plain text.
  int dataLen = inLen - CRYVEL_OVERHEAD;
  const unsigned char* tag = data + dataLen;

  Ctx ctx = Begin(false, key, salt, nonce);
  int n = 0, tail = 0;
  // The update writes plain text to out before anything is authenticated; the final call does the
  // tag check, so the tag must be set before it.
  bool ok = ctx && (dataLen == 0 || EVP_DecryptUpdate(ctx.get(), out, &n, data, dataLen) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
  if (!ok || n + tail != dataLen) {
    // Nothing of an unauthenticated text may be taken for plain text.
    OPENSSL_cleanse(out, static_cast<size_t>(dataLen));
    return -2;
  }
  *outLen = dataLen;
  return 0;
}

QV_EXPORT int des3_encrypt_data(const char* key, const unsigned char* in, int inLen, unsigned char* out,
                                  int outCapacity, int* outLen) {
  if (outLen) *outLen = 0;
  // The limit on inLen is tested before the capacity, so inLen + CRYVEL_OVERHEAD cannot overflow.
  // A null in is accepted only with inLen 0.
  if (!key || (!in && inLen != 0) || !out || !outLen || inLen < 0 || inLen > 0x7fffffff - CRYVEL_OVERHEAD ||
      outCapacity < inLen + CRYVEL_OVERHEAD)
    return -1;
  unsigned char* salt = out;
  unsigned char* nonce = out + kSaltSize;
  unsigned char* data = nonce + kNonceSize;
  // A fresh salt and nonce per call keep a key and nonce pair from recurring, which GCM depends
  // on. They are written before in is read, so in must not overlap out.
  if (RAND_bytes(salt, kSaltSize) != 1 || RAND_bytes(nonce, kNonceSize) != 1) return -1;

  Ctx ctx = Begin(true, key, salt, nonce);
  int n = 0, tail = 0;
  // The tag exists only after the final call. For inLen 5 it lands at offset 33 of out, giving 49
  // bytes in total.
  bool ok = ctx && (inLen == 0 || EVP_EncryptUpdate(ctx.get(), data, &n, in, inLen) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), data + n, &tail) == 1 && n + tail == inLen &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, data + inLen) == 1;
  if (!ok) return -1;
  *outLen = inLen + CRYVEL_OVERHEAD;
  return 0;
}
