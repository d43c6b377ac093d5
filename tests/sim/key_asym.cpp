// The key's RSA and SM2 key pairs and the operations with them or with keys
// the host sends, on OpenSSL 3. RSA signing and verification are raw
// operations on the host's padded block; SM2 signs and verifies the 32-byte
// digest it is given.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "key_bytes.h"
#include "key_model.h"
#include "key_ossl.h"

namespace sim {

namespace {

using namespace ossl;

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kBadData = 0x6984;
constexpr uint16_t kBadParam = 0x6A80;
constexpr uint16_t kBadHandle = 0x6A88;
constexpr uint16_t kNoKey = 0x6A8C;
constexpr uint16_t kNoIns = 0x6D00;
// Besides a failed verification, this is what asymCommand answers while failFirst still holds a
// count for the instruction.
constexpr uint16_t kVerifyFailed = 0x6F00;
// Values of a container's type field: 0x58 goes on only with kRsa, 0x72 and 0x74 only with kSm2,
// and a mismatch answers kNoKey.
constexpr uint8_t kRsa = 1, kSm2 = 2;

// Sole owner of a key handle, freed on every return path of the command cases. Null is allowed,
// since EVP_PKEY_free ignores it, so a failed key creation can be wrapped first and tested through
// k afterwards. Copying is deleted because two owners would free the same handle twice.
struct Pkey {
  EVP_PKEY* k = nullptr;
  explicit Pkey(EVP_PKEY* key) : k(key) {}
  ~Pkey() { EVP_PKEY_free(k); }
  Pkey(const Pkey&) = delete;
  Pkey& operator=(const Pkey&) = delete;
};

// Writes the private key unencrypted (no cipher, no passphrase) into a memory BIO. p points into
// the BIO's own buffer, so the string has to be copied out before BIO_free.
std::string Pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string pem(p, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// Modulus and public exponent of an RSA key.
bool RsaParts(EVP_PKEY* k, Bytes* n, Bytes* e) {
  // Both start null so that OpenSSL allocates them; BN_free accepts null, which covers a failure
  // of either read.
  BIGNUM *bn = nullptr, *be = nullptr;
  bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &bn) == 1 &&
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &be) == 1;
  if (ok) {
    // The modulus takes its natural width, 128 bytes for 1024 bits, while the exponent is padded
    // to four: 65537 becomes 00 01 00 01. Callers rely on that fixed width when they append e to
    // n.
    n->assign(static_cast<size_t>(BN_num_bytes(bn)), 0);
    BN_bn2bin(bn, n->data());
    e->assign(4, 0);
    BN_bn2binpad(be, e->data(), 4);
  }
  BN_free(bn);
  BN_free(be);
  return ok;
}

// One raw RSA operation: private (sign) or public (verify-recover), no padding.
bool RsaRaw(EVP_PKEY* k, bool priv, const Bytes& in, Bytes* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  // n goes in as the room in out and comes back as the length written; out ends up empty on
  // failure.
  size_t n = static_cast<size_t>(EVP_PKEY_get_size(k));
  out->assign(n, 0);
  // The order matters: padding can only be set on a context already initialised for its operation.
  // Without padding, a block to sign must be exactly as long as the modulus, so other lengths fail
  // here.
  bool ok = ctx && (priv ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_recover_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            (priv ? EVP_PKEY_sign(ctx, out->data(), &n, in.data(), in.size())
                  : EVP_PKEY_verify_recover(ctx, out->data(), &n, in.data(), in.size())) == 1;
  out->resize(ok ? n : 0);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// An SM2 key from its private scalar (32 bytes), with its public point.
EVP_PKEY* Sm2FromScalar(const uint8_t* d32) {
  // Computes the public point as d times the curve's generator, so the caller supplies only the
  // scalar. A zero scalar has no usable point and yields null.
  Group gr;
  Bn d(d32, 32);
  Point P(gr);
  if (BN_is_zero(d.p) || EC_POINT_mul(gr.g, P.p, d.p, nullptr, nullptr, gr.ctx) != 1) return nullptr;
  // 0x04 marks an uncompressed point: the octet string is 1 + 32 + 32 = 65 bytes.
  Bytes pub = {0x04};
  Bytes xy = PointBytes(gr, P);
  pub.insert(pub.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d.p);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  return KeyFromParams("SM2", b, EVP_PKEY_KEYPAIR);
}

// r || s (32 bytes each) of a signature over the digest e.
bool Sm2Sign(EVP_PKEY* k, const Bytes& e, Bytes* rs) {
  // No digest is configured, so e is signed as it stands, without hashing or Z. Both callers turn
  // a failure into kWrongLength.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  // Ample for the DER form, which needs at most 72 bytes: a 2-byte sequence header and two
  // integers of up to 2 + 33 bytes.
  Bytes der(128);
  size_t n = der.size();
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der.data(), &n, e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  // d2i advances the pointer it is given, hence the separate variable.
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (!sig) return false;
  rs->assign(64, 0);
  // DER drops leading zero bytes, so each number is padded back to 32; otherwise a short r would
  // shift s. The get0 pointers still belong to sig and must be read before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs->data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs->data() + 32, 32);
  ECDSA_SIG_free(sig);
  return true;
}

// The reverse of Sm2Sign's unpacking: the two raw 32-byte halves are packed into the DER form that
// EVP_PKEY_verify expects.
bool Sm2Verify(EVP_PKEY* k, const Bytes& e, const uint8_t* r, const uint8_t* s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(s, 32, nullptr));
  // Null makes i2d allocate the buffer, which is why it is released with OPENSSL_free below.
  uint8_t* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  bool ok = n > 0 && ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(n), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// RSA private key blob (1164 bytes) as the key sends and takes it: AlgID and
// BitLen big-endian, every number from the first byte of its field.
constexpr size_t kRsaBlob = 1164;
// Where one number sits in the blob and how wide it is; RsaBlob and RsaFromBlob walk the same
// table, so writing and reading cannot drift apart.
struct BlobField {
  const char* name;
  size_t at;
  bool half;  // primes and their exponents: BitLen/16 bytes
};
// Fields are sized for 2048 bits: N fills 8 to 263, the 4-byte public exponent sits at 264, D
// fills 268 to 523, and five 128-byte fields follow, the last ending at 1036 + 128 = 1164. The
// exponent is not in the table because its width does not depend on BitLen.
constexpr BlobField kRsaFields[] = {
    {OSSL_PKEY_PARAM_RSA_N, 8, false},           {OSSL_PKEY_PARAM_RSA_D, 268, false},
    {OSSL_PKEY_PARAM_RSA_FACTOR1, 524, true},    {OSSL_PKEY_PARAM_RSA_FACTOR2, 652, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, 780, true},  {OSSL_PKEY_PARAM_RSA_EXPONENT2, 908, true},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1036, true},
};

// Smaller keys leave the tail of each field zero: with 1024 bits, N takes bytes 8 to 135 and 136
// to 263 stay zero.
Bytes RsaBlob(EVP_PKEY* k) {
  Bytes b(kRsaBlob, 0), n, e;
  RsaParts(k, &n, &e);
  size_t bytes = n.size();
  Bytes head;
  Put32(head, 0x00010000);
  Put32(head, static_cast<uint32_t>(bytes * 8));
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(e.begin(), e.end(), b.begin() + 264);
  for (const auto& f : kRsaFields) {
    // Null on each round, so OpenSSL allocates a fresh number; most of these are private values,
    // hence the clearing free.
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(k, f.name, &v);
    BN_bn2binpad(v, &b[f.at], static_cast<int>(f.half ? bytes / 2 : bytes));
    BN_clear_free(v);
  }
  return b;
}

// Rebuilds a key from RsaBlob's layout; the caller must have checked that all 1164 bytes are
// there. Returns null for a refused BitLen.
EVP_PKEY* RsaFromBlob(const uint8_t* b) {
  size_t bytes = U32(b + 4) / 8;
  // The upper bound keeps each read inside its field, and the size must be even because the primes
  // and their exponents take half of it: 1024 bits give 128 and 64 bytes.
  if (bytes < 64 || bytes > 256 || bytes % 2) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The parameter builder refers to pushed numbers without copying them, so they must all stay
  // alive until KeyFromParams has built the key.
  std::vector<std::unique_ptr<Bn>> nums;
  nums.push_back(std::make_unique<Bn>(b + 264, 4));
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, nums.back()->p);
  for (const auto& f : kRsaFields) {
    nums.push_back(std::make_unique<Bn>(b + f.at, f.half ? bytes / 2 : bytes));
    OSSL_PARAM_BLD_push_BN(bld, f.name, nums.back()->p);
  }
  return KeyFromParams("RSA", bld, EVP_PKEY_KEYPAIR);
}

// Bits (4), X, Y, HASH, CipherLen (4), Cipher: the key's cipher layout.
Bytes CipherAnswer(const Bytes& parts) {
  // Expects at least 96 bytes of X, Y and HASH before the cipher bytes. With a 16-byte cipher,
  // parts is 112 bytes, CipherLen is 16 and the answer is 120 bytes.
  Bytes out;
  Put32(out, 256);
  out.insert(out.end(), parts.begin(), parts.begin() + 96);
  Put32(out, static_cast<uint32_t>(parts.size() - 96));
  out.insert(out.end(), parts.begin() + 96, parts.end());
  return out;
}

}  // namespace

// Dispatches on the instruction; what it does not know goes on to vendorPairCommand and from there
// to maintenanceCommand. The first four data bytes are looked up as application and container
// before the switch, but for commands that start with a key or a length they mean something else,
// so only cases that work on a container test k.
std::vector<uint8_t> KeyModel::asymCommand(const KeyApdu& c) {
  const Bytes& d = c.data;
  KeyApp* a = d.size() >= 4 ? appById(U16(d.data())) : nullptr;
  KeyContainer* k = a ? container(*a, U16(&d[2])) : nullptr;
  // Injected failures come before all checks and change nothing in the key: with a count of 2, two
  // commands answer kVerifyFailed and the third is processed. This covers the instructions
  // forwarded by the default case too.
  if (auto it = failFirst.find(c.ins); it != failFirst.end() && it->second > 0) {
    --it->second;
    return Answer(kVerifyFailed);
  }
  switch (c.ins) {
    case 0x54: {  // a new signature RSA key pair
      if (!k) return Answer(kBadHandle);
      if (d.size() != 6) return Answer(kWrongLength);
      uint16_t bits = U16(&d[4]);
      if (bits < 512 || bits % 8 || !c.hasLe || c.le != bits + 4) return Answer(kBadParam);
      Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}));
      Bytes n, e;
      // The container is changed only after this, so a failed generation leaves its old pair in
      // place.
      if (!key.k || !RsaParts(key.k, &n, &e)) return Answer(kBadParam);
      k->type = kRsa;
      k->signKeyPem = Pem(key.k);
      n.insert(n.end(), e.begin(), e.end());
      return Answer(kOk, n);
    }
    case 0x56: {  // an encryption key pair under the signature key: the layout is checked
      if (!k) return Answer(kBadHandle);
      if (d.size() < 12) return Answer(kWrongLength);
      uint32_t wrapped = U32(&d[8]);
      // Needed before the two reads behind the wrapped key; 12ull makes the sum 64-bit, so a huge
      // length cannot wrap round. With wrapped = 128, bits is read at 140 and must be 1024, the
      // encrypted length at 144, and the data starts at 148.
      if (d.size() < 12ull + wrapped + 8) return Answer(kWrongLength);
      uint32_t bits = U32(&d[12 + wrapped]), encrypted = U32(&d[16 + wrapped]);
      if (bits != wrapped * 8 || d.size() != 20ull + wrapped + encrypted) return Answer(kWrongLength);
      // Nothing is decrypted or stored; the outcome depends only on whether a signature key
      // exists.
      return Answer(k->signKeyPem.empty() ? kNoKey : kOk);
    }
    case 0x58: {  // a raw private operation on the padded block
      if (!k) return Answer(kBadHandle);
      // Two 2-byte ids and a 128-byte block, so only a 1024-bit key can succeed; other sizes fail
      // in RsaRaw and answer kBadParam.
      if (c.p1 != 2 || c.p2 != 2 || d.size() != 4 + 128) return Answer(kWrongLength);
      Pkey key(PrivateFromPem(k->signKeyPem));
      Bytes sig;
      if (!key.k || k->type != kRsa) return Answer(kNoKey);
      if (!RsaRaw(key.k, true, Sub(d, 4, 128), &sig)) return Answer(kBadParam);
      return Answer(kOk, sig);
    }
    case 0x5E: {  // the public operation on the signature must give the block back
      if (d.size() < 4) return Answer(kWrongLength);
      size_t n = U32(d.data()) / 8;
      if (n == 0 || n > 256 || d.size() < 4 + n + 8 + 128 + 2) return Answer(kWrongLength);
      // Position of the block's length. For a 128-byte modulus it is 136, the block starts at 140,
      // the 2-byte signature length is at 268 and the signature at 270. The minimum size checked
      // above makes both lengths readable.
      size_t at = 4 + n + 4;
      if (U32(&d[at]) != 128 || d.size() != at + 4 + 128 + 2 + U16(&d[at + 132])) return Answer(kWrongLength);
      Pkey key(RsaPublic(&d[4], n, &d[4 + n], 4));
      Bytes recovered;
      bool ok = key.k && RsaRaw(key.k, false, Sub(d, at + 134, U16(&d[at + 132])), &recovered) &&
                recovered == Sub(d, at + 4, 128);
      return Answer(ok ? kOk : kVerifyFailed);
    }
    case 0x88: {  // a public key: P1 0 the signature pair, 1 the encryption pair
      if (!k) return Answer(kBadHandle);
      if (d.size() != 4) return Answer(kWrongLength);
      Pkey key(PrivateFromPem(c.p1 == 0 ? k->signKeyPem : k->exchangeKeyPem));
      if (!key.k) return Answer(kNoKey);
      Bytes out, n, e, xy;
      // The algorithm is taken from the key itself, not from k->type, so either pair answers in
      // its own format: 4 + 128 + 4 bytes for RSA with 1024 bits, 4 + 64 for SM2.
      if (EVP_PKEY_is_a(key.k, "RSA")) {
        if (!RsaParts(key.k, &n, &e)) return Answer(kNoKey);
        Put32(out, static_cast<uint32_t>(n.size() * 8));
        out.insert(out.end(), n.begin(), n.end());
        out.insert(out.end(), e.begin(), e.end());
      } else {
        if (!Sm2Parts(key.k, nullptr, &xy)) return Answer(kNoKey);
        Put32(out, 256);
        out.insert(out.end(), xy.begin(), xy.end());
      }
      return Answer(kOk, out);
    }
    case 0x70: {  // a new signature SM2 key pair
      if (!k) return Answer(kBadHandle);
      if (d.size() != 8 || U32(&d[4]) != 256) return Answer(kBadParam);
      Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
      Bytes xy;
      if (!key.k || !Sm2Parts(key.k, nullptr, &xy)) return Answer(kBadParam);
      k->type = kSm2;
      k->signKeyPem = Pem(key.k);
      // X and Y alone, without the bit length that 0x88 puts in front.
      return Answer(kOk, xy);
    }
    case 0x72: {  // an encryption key pair in an envelope: the SM4 key under the signature key
      if (!k) return Answer(kBadHandle);
      // Everything before the wrapped SM4 key's cipher bytes, 116 in all; their length n is the
      // last four. With n = 16, the public key's bits are at 132, X and Y at 136, the length 64 at
      // 200 and the encrypted private key at 204, for a total of 268.
      const size_t fixed = 4 + 4 + 4 + 4 + 64 + 32 + 4;
      if (d.size() < fixed || U32(&d[4]) != 0x00040200 || U32(&d[12]) != 256) return Answer(kBadParam);
      size_t n = U32(&d[fixed - 4]);
      if (d.size() != fixed + n + 4 + 64 + 4 + 64 || U32(&d[fixed + n]) != 256 || U32(&d[fixed + n + 68]) != 64)
        return Answer(kWrongLength);
      Pkey sign(PrivateFromPem(k->signKeyPem));
      if (!sign.k || k->type != kSm2) return Answer(kNoKey);
      Bytes symm, field;
      if (!PkeyCrypt(sign.k, false, 0, Sm2CipherDer(&d[16], &d[48], &d[80], &d[fixed], n), &symm) || symm.size() != 16)
        return Answer(kBadData);
      field = Ecb(symm.data(), Sub(d, fixed + n + 72, 64), false);
      // The scalar is the second half of the decrypted 64-byte field.
      Pkey pair(field.size() == 64 ? Sm2FromScalar(&field[32]) : nullptr);
      Bytes xy;
      // ECB decryption cannot tell a wrong key, so the point computed from the scalar is compared
      // with the X and Y sent along. Only a matching pair is stored.
      if (!pair.k || !Sm2Parts(pair.k, nullptr, &xy) || xy != Sub(d, fixed + n + 4, 64)) return Answer(kBadData);
      k->exchangeKeyPem = Pem(pair.k);
      return Answer(kOk);
    }
    case 0x74: {  // the signature key pair signs a digest
      if (!k) return Answer(kBadHandle);
      if (c.p1 != 2) return Answer(kBadParam);
      Pkey key(PrivateFromPem(k->signKeyPem));
      if (!key.k || k->type != kSm2) return Answer(kNoKey);
      Bytes rs, out;
      // A container was found, so d holds at least four bytes and the subtraction cannot wrap.
      if (!Sm2Sign(key.k, Sub(d, 4, d.size() - 4), &rs)) return Answer(kWrongLength);
      Put32(out, 256);
      out.insert(out.end(), rs.begin(), rs.end());
      return Answer(kOk, out);
    }
    case 0x76: {  // a given public key verifies
      if (d.size() < 72 || U32(d.data()) != 256) return Answer(kBadParam);
      size_t n = U32(&d[68]);
      if (d.size() != 72 + n + 64) return Answer(kWrongLength);
      Pkey key(Sm2Public(&d[4]));
      // The signature follows the digest: with n = 32, r is at 104, s at 136 and the data ends at
      // 168.
      bool ok = key.k && Sm2Verify(key.k, Sub(d, 72, n), &d[72 + n], &d[72 + n + 32]);
      return Answer(ok ? kOk : kVerifyFailed);
    }
    case 0x7A: {  // encryption for a given public key
      if (d.size() < 72 || U32(d.data()) != 256) return Answer(kBadParam);
      size_t n = U32(&d[68]);
      if (d.size() != 72 + n || n == 0) return Answer(kWrongLength);
      Pkey key(Sm2Public(&d[4]));
      Bytes der, parts;
      if (!key.k || !PkeyCrypt(key.k, true, 0, Sub(d, 72, n), &der) || !Sm2CipherParts(der, &parts))
        return Answer(kBadParam);
      return Answer(kOk, CipherAnswer(parts));
    }
    case 0xE9: case 0xEA: {  // signing and decryption with a private key the host sends
      // 68, the blob as the host holds it (BitLen little-endian, 64-byte field), then the rest.
      if (d.size() < 76 || U32(d.data()) != 68 || U32(&d[4]) != 0x00010000) return Answer(kBadParam);
      // The scalar fills the last 32 bytes of the 64-byte field, d[40] to d[71]. The constant
      // checked above is 256 stored little-endian, 00 01 00 00, as U32 reads it.
      Pkey key(Sm2FromScalar(&d[4 + 4 + 32]));
      if (!key.k) return Answer(kBadParam);
      size_t n = U32(&d[72]);
      if (c.ins == 0xE9) {
        if (d.size() != 76 + n) return Answer(kWrongLength);
        Bytes rs, out;
        if (!Sm2Sign(key.k, Sub(d, 76, n), &rs)) return Answer(kWrongLength);
        Put32(out, 256);
        out.insert(out.end(), rs.begin(), rs.end());
        return Answer(kOk, out);
      }
      // CipherLen + 100, X, Y, HASH, CipherLen, Cipher
      if (d.size() < 76 + 100 || n < 100 || d.size() != 76 + n || U32(&d[76 + 96]) != n - 100)
        return Answer(kWrongLength);
      // In the record at 76, Y is at 108, HASH at 140, CipherLen at 172 and the cipher at 176; 16
      // cipher bytes make n = 116. The test for n < 100 above keeps n - 100 from wrapping.
      Bytes plain;
      if (!PkeyCrypt(key.k, false, 0, Sm2CipherDer(&d[76], &d[108], &d[140], &d[176], n - 100), &plain))
        return Answer(kBadData);
      return Answer(kOk, plain);
    }
    case 0x60: case 0xEB: {  // raw RSA with a key the host sends: public (60) or private (EB)
      Pkey key(nullptr);
      // Both branches leave here the position of the data's length: 136 for a public key with a
      // 128-byte modulus, 1168 after a private blob. Their size checks ensure that four bytes can
      // be read there.
      size_t at = 0;
      if (c.ins == 0x60) {
        size_t n = d.size() >= 4 ? U32(d.data()) / 8 : 0;
        if (n == 0 || n > 256 || d.size() < 4 + n + 8) return Answer(kWrongLength);
        key.k = RsaPublic(&d[4], n, &d[4 + n], 4);
        at = 4 + n + 4;
      } else {
        if (d.size() < 4 + kRsaBlob + 4 || U32(d.data()) != kRsaBlob) return Answer(kWrongLength);
        key.k = RsaFromBlob(&d[4]);
        at = 4 + kRsaBlob;
      }
      if (!key.k) return Answer(kBadParam);
      if (d.size() != at + 4 + U32(&d[at])) return Answer(kWrongLength);
      Bytes r;
      if (!RsaRaw(key.k, c.ins == 0xEB, Sub(d, at + 4, U32(&d[at])), &r)) return Answer(kBadData);
      // The public result goes out bare; the private one gets a 4-byte length in front.
      if (c.ins == 0x60) return Answer(kOk, r);
      Bytes out;
      Put32(out, static_cast<uint32_t>(r.size()));
      out.insert(out.end(), r.begin(), r.end());
      return Answer(kOk, out);
    }
    case 0xEC: {  // a new RSA key handed out whole
      if (d.size() != 4) return Answer(kWrongLength);
      uint32_t bits = U32(d.data());
      // RsaBlob has room for 2048 bits, and its half-width fields need an even number of modulus
      // bytes, hence the multiple of 16.
      if (bits < 512 || bits > 2048 || bits % 16) return Answer(kBadParam);
      Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}));
      if (!key.k) return Answer(kBadParam);
      Bytes out;
      Put32(out, kRsaBlob);
      Bytes b = RsaBlob(key.k);
      out.insert(out.end(), b.begin(), b.end());
      return Answer(kOk, out);
    }
    case 0xF4: {  // e = SM3(Z || second string), Z from the first string and the key
      // The length is compared with what remains rather than added to an offset, so a huge value
      // cannot overflow. With strings of 16 and 5 bytes, the second length is at 20, the second
      // string at 24, the key's bits at 29 and X at 33, 97 bytes in all.
      if (d.size() < 4 || d.size() - 4 < U32(d.data())) return Answer(kWrongLength);
      size_t n1 = U32(d.data());
      if (d.size() < 8 + n1 || d.size() - 8 - n1 < U32(&d[4 + n1])) return Answer(kWrongLength);
      size_t n2 = U32(&d[4 + n1]), at = 8 + n1 + n2;
      if (d.size() != at + 68 || U32(&d[at]) != 256) return Answer(kBadParam);
      Group gr;
      Bytes z = Sm2Z(gr, Sub(d, 4, n1), &d[at + 4]), m = Sub(d, 8 + n1, n2);
      z.insert(z.end(), m.begin(), m.end());
      return Answer(kOk, Digest(EVP_sm3(), z));
    }
    default:
      return vendorPairCommand(c);
  }
}

// Commands that name a key pair first: selector, application, container.
std::vector<uint8_t> KeyModel::vendorPairCommand(const KeyApdu& c) {
  const Bytes& d = c.data;
  // Keeps F9 to FE and ED to EF; other instructions move on with their data untouched.
  if (c.ins != 0xF9 && (c.ins < 0xFA || c.ins > 0xFE) && (c.ins < 0xED || c.ins > 0xEF)) return maintenanceCommand(c);
  KeyApp* a = d.size() >= 5 ? appById(U16(&d[1])) : nullptr;
  KeyContainer* k = a ? container(*a, U16(&d[3])) : nullptr;
  // A null k also covers data shorter than five bytes, so d[0] is read only when it exists.
  if (!k || d[0] > 1) return Answer(kBadHandle);
  // A reference into the container: assigning to pem below replaces the stored pair.
  std::string& pem = d[0] == 0 ? k->signKeyPem : k->exchangeKeyPem;
  Bytes rest = Sub(d, 5, d.size() - 5), out;
  switch (c.ins) {
    case 0xF9: {  // a new RSA key pair of the one named
      if (rest.size() != 2) return Answer(kWrongLength);
      uint16_t bits = U16(rest.data());
      if (bits < 512 || bits % 8 || !c.hasLe || c.le != bits + 4) return Answer(kBadParam);
      Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits}));
      Bytes n, e;
      if (!key.k || !RsaParts(key.k, &n, &e)) return Answer(kBadParam);
      k->type = kRsa;
      pem = Pem(key.k);
      n.insert(n.end(), e.begin(), e.end());
      return Answer(kOk, n);
    }
    case 0xFA: case 0xFB: case 0xFE: case 0xEF: {  // raw RSA: public FA and EF, private FB and FE
      if (rest.size() < 4 || rest.size() != 4 + U32(rest.data())) return Answer(kWrongLength);
      // The stored private key includes the public half, so the same PEM serves both directions.
      Pkey key(PrivateFromPem(pem));
      if (!key.k || !EVP_PKEY_is_a(key.k, "RSA")) return Answer(kNoKey);
      Bytes r;
      if (!RsaRaw(key.k, c.ins == 0xFB || c.ins == 0xFE, Sub(rest, 4, rest.size() - 4), &r)) return Answer(kBadData);
      Put32(out, static_cast<uint32_t>(r.size()));
      out.insert(out.end(), r.begin(), r.end());
      return Answer(kOk, out);
    }
    case 0xEE: case 0xFC: {  // a key pair out: the RSA blob, or X, Y and d of SM2
      Pkey key(PrivateFromPem(pem));
      if (!key.k) return Answer(kNoKey);
      Bytes pair;
      if (c.ins == 0xEE) {
        if (!EVP_PKEY_is_a(key.k, "RSA")) return Answer(kNoKey);
        pair = RsaBlob(key.k);
      } else {
        Bn priv;
        if (!Sm2Parts(key.k, &priv, &pair)) return Answer(kNoKey);
        // Fixed at 32 bytes, so the SM2 pair is always 96 and d starts at 64, where FD reads it.
        Bytes dd = priv.bytes(32);
        pair.insert(pair.end(), dd.begin(), dd.end());
      }
      Put32(out, static_cast<uint32_t>(pair.size()));
      out.insert(out.end(), pair.begin(), pair.end());
      return Answer(kOk, out);
    }
    default: {  // ED, FD: a key pair in, in the layouts above
      // The same length-prefixed form that EE and FC answer with, so an exported pair can be sent
      // back as it is.
      if (rest.size() < 4 || rest.size() != 4 + U32(rest.data())) return Answer(kWrongLength);
      Bytes pair = Sub(rest, 4, rest.size() - 4);
      Pkey key(nullptr);
      if (c.ins == 0xED) {
        if (pair.size() != kRsaBlob || Sub(pair, 264, 4) != Bytes{0, 1, 0, 1}) return Answer(kBadData);
        key.k = RsaFromBlob(pair.data());
      } else {
        if (pair.size() != 96) return Answer(kWrongLength);
        key.k = Sm2FromScalar(&pair[64]);
        Bytes xy;
        // A scalar that does not belong to the X and Y before it is refused, and the old pair
        // stays.
        if (key.k && (!Sm2Parts(key.k, nullptr, &xy) || xy != Sub(pair, 0, 64))) return Answer(kBadData);
      }
      if (!key.k) return Answer(kBadData);
      pem = Pem(key.k);
      k->type = c.ins == 0xED ? kRsa : kSm2;
      return Answer(kOk);
    }
  }
}

// The security chip's switches, the serial number and formatting: each
// takes its fixed operand and no Le.
std::vector<uint8_t> KeyModel::maintenanceCommand(const KeyApdu& c) {
  const Bytes& d = c.data;
  if (c.hasLe) return Answer(kWrongLength);
  switch (c.ins) {
    case 0xF0:
      return Answer(d == Bytes{0x5A, 0xA5} || d == Bytes{0xA5, 0x5A} ? kOk : kBadParam);
    case 0xF1:
      // Judged by the length of the raw command, not by its data field.
      return Answer(c.raw && c.raw->size() == 4 ? kOk : kWrongLength);
    case 0xF2:
      if (d.empty() || d.size() > 32) return Answer(kWrongLength);
      serial.assign(d.begin(), d.end());
      return Answer(kOk);
    case 0xF3:
      // Without exactly these two bytes, the applications are left alone.
      if (d != Bytes{0xC3, 0x3C}) return Answer(kBadParam);
      apps.clear();
      return Answer(kOk);
    default:
      // End of the chain: none of the three methods knows the instruction.
      return Answer(kNoIns);
  }
}

}  // namespace sim
