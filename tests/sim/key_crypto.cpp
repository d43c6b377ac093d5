// The key's cryptographic commands on OpenSSL 3: device information and
// authentication, PINs, digests, the device MAC and encryption, session keys
// with SM4 in every mode, MACs, random numbers, key wrapping and SM2 key
// agreement.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "key_bytes.h"
#include "key_model.h"
#include "key_ossl.h"

namespace sim {

namespace {

// Turns one parsed command into answer bytes that end in a status word. KeyModel::processCrypto
// switches on the instruction byte: it handles device-level commands and digests itself, passes
// PIN, cipher and key set-up commands to pinCommand, cipherCommand and sessionCommand, and leaves
// the rest to asymCommand. The ossl helpers do the arithmetic on plain byte vectors. State lives
// in the model between commands: a pending challenge, a running digest, sessions by number and
// open key agreements. Order therefore matters: an 8-byte random request before an authentication,
// a set-up before its updates and final, and a session before any cipher command that names it.
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kNotLoggedIn = 0x6982;
constexpr uint16_t kLocked = 0x6983;
constexpr uint16_t kBadData = 0x6984;
// Covers more than a missing challenge: digest, cipher and MAC steps that arrive without their
// set-up get this word too.
constexpr uint16_t kNoChallenge = 0x6985;
constexpr uint16_t kBadParam = 0x6A80;
constexpr uint16_t kUnsupported = 0x6A81;
constexpr uint16_t kBadHandle = 0x6A88;
// Stands for an unknown session or agreement number as well as a container whose exchange key does
// not load.
constexpr uint16_t kNoKey = 0x6A8C;
constexpr uint16_t kNoIns = 0x6D00;
constexpr uint16_t kAuthFailed = 0x6300;

}  // namespace

namespace ossl {

// Does no range check, so callers must first make sure that at + n stays within d.
Bytes Sub(const Bytes& d, size_t at, size_t n) { return Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n)); }

// The null for an unknown identifier is what cipherCommand turns into kUnsupported.
const EVP_CIPHER* Sm4Mode(uint32_t alg) {
  switch (alg) {
    case 0x401: return EVP_sm4_ecb();
    case 0x402: return EVP_sm4_cbc();
    case 0x404: return EVP_sm4_cfb128();
    case 0x408: return EVP_sm4_ofb();
    default: return nullptr;
  }
}

// One whole SM4 operation; false on a length the mode refuses.
bool Sm4(const EVP_CIPHER* c, const uint8_t* key, const uint8_t* iv, bool enc, bool pad, const Bytes& in, Bytes* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding can lengthen the output by up to a block: 16 bytes in give 32 out. The 32 spare bytes
  // cover that.
  out->assign(in.size() + 32, 0);
  int n = 0, m = 0;
  // The chain stops at the first failure. The final call writes behind the n bytes that the update
  // produced.
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out->data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A failed run leaves the output empty, so partial text does not reach the caller.
  out->resize(ok ? static_cast<size_t>(n + m) : 0);
  return ok;
}

// Runs without padding, so the input must be whole 16-byte blocks; any other length makes Sm4 fail
// and gives an empty result.
Bytes Ecb(const uint8_t* key, const Bytes& in, bool enc) {
  Bytes out;
  Sm4(EVP_sm4_ecb(), key, nullptr, enc, false, in, &out);
  return out;
}

// SM4 CBC-MAC from a zero IV, data padded with 0x80 and zeros: the device MAC.
Bytes CbcMac(const uint8_t* key, const uint8_t* data, size_t n) {
  Bytes in(data, data + n);
  // The 0x80 is added even to whole blocks, which keeps data that ends in zeros distinct from
  // shorter data. 23 bytes become 32, and 16 bytes also become 32.
  in.push_back(0x80);
  while (in.size() % 16) in.push_back(0);
  uint8_t iv[16] = {};
  Bytes out;
  Sm4(EVP_sm4_cbc(), key, iv, true, false, in, &out);
  // The last cipher block is the MAC. Padding guarantees at least one block, even for empty data.
  return Bytes(out.end() - 16, out.end());
}

// The buffer starts at the largest digest size and is then cut to the length OpenSSL reports, 32
// for SM3.
Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Anything but 1 and 3 falls through to SHA-1. The digest set-up admits 1 to 3, so there that
// means 2.
const EVP_MD* KindMd(uint8_t kind) { return kind == 1 ? EVP_sm3() : kind == 3 ? EVP_sha256() : EVP_sha1(); }


// ---- SM2 ----

bool SetPoint(const Group& gr, Point& pt, const uint8_t* xy) {
  // OpenSSL refuses coordinates that are not on the curve, so this is also the check on points
  // received from the other side.
  Bn x(xy, 32), y(xy + 32, 32);
  return EC_POINT_set_affine_coordinates(gr.g, pt.p, x.p, y.p, gr.ctx) == 1;
}

// Both coordinates are written at a fixed 32 bytes with leading zeros kept, so X || Y is 64 bytes
// long and Y starts at 32.
Bytes PointBytes(const Group& gr, const Point& pt) {
  Bn x, y;
  EC_POINT_get_affine_coordinates(gr.g, pt.p, x.p, y.p, gr.ctx);
  Bytes out = x.bytes(32), yb = y.bytes(32);
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

// Takes over the builder b and frees it on success and failure alike, so callers must not free it.
// The caller owns the returned key, which is null if a step failed.
EVP_PKEY* KeyFromParams(const char* type, OSSL_PARAM_BLD* b, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &k, selection, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return k;
}

EVP_PKEY* RsaPublic(const uint8_t* n, size_t nLen, const uint8_t* e, size_t eLen) {
  Bn bn(n, nLen), be(e, eLen);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn.p);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be.p);
  // The builder holds pointers to the big numbers until it is converted, so bn and be must stay
  // alive during this call.
  return KeyFromParams("RSA", b, EVP_PKEY_PUBLIC_KEY);
}

// Returns null when the text holds no readable private key; otherwise the caller must free the
// key.
EVP_PKEY* PrivateFromPem(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// Private scalar and public X || Y of an SM2 key.
bool Sm2Parts(EVP_PKEY* k, Bn* d, Bytes* xy) {
  BIGNUM* priv = nullptr;
  // Room for an uncompressed point: the 0x04 prefix, then 32 bytes each of X and Y. A compressed
  // key has another length and is refused below.
  uint8_t pub[65];
  size_t n = 0;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1 ||
      EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n) != 1 || n != 65) {
    // priv is still null if the first query failed, which BN_clear_free accepts.
    BN_clear_free(priv);
    return false;
  }
  // d may be null when just the public half is wanted, as in exchangePublic.
  if (d) BN_copy(d->p, priv);
  BN_clear_free(priv);
  xy->assign(pub + 1, pub + 65);
  return true;
}

EVP_PKEY* Sm2Public(const uint8_t* xy) {
  // 0x04 marks an uncompressed point, the form in which both coordinates follow in full.
  uint8_t pub[65] = {0x04};
  std::memcpy(pub + 1, xy, 64);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
  return KeyFromParams("SM2", b, EVP_PKEY_PUBLIC_KEY);
}

// OpenSSL's SM2 cipher text is SEQUENCE {x, y, hash, cipher}: the blob's
// order. These turn it into X || Y || HASH || cipher and back.
bool Sm2CipherParts(const Bytes& der, Bytes* out) {
  // The parser moves this pointer forward, so it gets a copy and not the vector's own.
  const uint8_t* p = der.data();
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  if (!seq) return false;
  bool ok = sk_ASN1_TYPE_num(seq) == 4;
  out->clear();
  for (int i = 0; ok && i < 4; ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
    if (i < 2) {
      ok = t->type == V_ASN1_INTEGER;
      if (!ok) break;
      BIGNUM* bn = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
      // A DER integer drops leading zeros and may gain a sign byte. Padding to 32 bytes puts the
      // hash at offset 64 and the cipher at 96 whatever the values are.
      Bytes b(32);
      BN_bn2binpad(bn, b.data(), 32);
      BN_free(bn);
      out->insert(out->end(), b.begin(), b.end());
    } else {
      ok = t->type == V_ASN1_OCTET_STRING;
      // Leaving by break, not return, still reaches the call that frees the sequence.
      if (!ok) break;
      const uint8_t* d = ASN1_STRING_get0_data(t->value.octet_string);
      out->insert(out->end(), d, d + ASN1_STRING_length(t->value.octet_string));
    }
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

Bytes Sm2CipherDer(const uint8_t* x, const uint8_t* y, const uint8_t* hash, const uint8_t* c, size_t n) {
  STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
  for (const uint8_t* v : {x, y}) {
    Bn bn(v, 32);
    ASN1_TYPE* t = ASN1_TYPE_new();
    // The type object takes over the integer and the stack takes over the type object, so the
    // single pop_free at the end releases everything.
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.p, nullptr));
    sk_ASN1_TYPE_push(seq, t);
  }
  for (auto [d, len] : {std::pair{hash, size_t(32)}, std::pair{c, n}}) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, d, static_cast<int>(len));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(seq, t);
  }
  uint8_t* der = nullptr;
  int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  // A failed encoding reports a negative length, which becomes an empty result here.
  Bytes out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

// A padding of 0 skips the RSA setting and is what SM2 callers pass.
bool PkeyCrypt(EVP_PKEY* k, bool enc, int padding, const Bytes& in, Bytes* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  size_t n = 0;
  bool ok = ctx && (enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1) &&
            (enc ? EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size())
                 : EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size())) == 1;
  // The first call yields an upper bound and the second the true length. Unwrapping a 16-byte key
  // with RSA-2048 sizes the buffer at 256 bytes and then cuts it to 16.
  if (ok) {
    out->assign(n, 0);
    ok = (enc ? EVP_PKEY_encrypt(ctx, out->data(), &n, in.data(), in.size())
              : EVP_PKEY_decrypt(ctx, out->data(), &n, in.data(), in.size())) == 1;
    out->resize(ok ? n : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Bytes Sm2Z(const Group& gr, const Bytes& id, const uint8_t* xy) {
  Bn p, a, b, gx, gy;
  EC_GROUP_get_curve(gr.g, p.p, a.p, b.p, gr.ctx);
  EC_POINT_get_affine_coordinates(gr.g, EC_GROUP_get0_generator(gr.g), gx.p, gy.p, gr.ctx);
  Bytes m;
  // The length counts bits in two bytes: a 16-byte ID gives 128, written 00 80. The field can hold
  // IDs of up to 8191 bytes.
  Put16(m, static_cast<uint16_t>(id.size() * 8));
  m.insert(m.end(), id.begin(), id.end());
  // p is fetched with the curve but is not part of Z. The fixed width matters, since a dropped
  // leading zero would change the hash.
  for (const Bn* v : {&a, &b, &gx, &gy}) {
    Bytes e = v->bytes(32);
    m.insert(m.end(), e.begin(), e.end());
  }
  m.insert(m.end(), xy, xy + 64);
  return Digest(EVP_sm3(), m);
}

// x' = 2^127 + (x mod 2^127) of a point's X.
void XBar(const Group& gr, const Point& pt, Bn* out) {
  Bn x, y;
  EC_POINT_get_affine_coordinates(gr.g, pt.p, x.p, y.p, gr.ctx);
  // Clears bit 127 and everything above, then sets bit 127 again: 2^128 + 5 becomes 2^127 + 5. If
  // x is already shorter than 127 bits the mask call changes nothing, and the result is still
  // right.
  BN_mask_bits(x.p, 127);
  BN_set_bit(x.p, 127);
  BN_copy(out->p, x.p);
}

// Hashes z with a 32-bit counter that starts at 1, 32 bytes a round, and cuts the surplus. 16
// bytes need one round; 40 would need two, trimmed from 64.
Bytes Kdf(const Bytes& z, size_t n) {
  Bytes out;
  for (uint32_t ct = 1; out.size() < n; ++ct) {
    Bytes m = z;
    Put32(m, ct);
    Bytes h = Digest(EVP_sm3(), m);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(n);
  return out;
}

// The shared key of one side: [d + x'(own R) * r](P + [x'(R)]R) of the other
// side, then KDF over its coordinates and both Z values (sponsor's first).
bool AgreedKey(const Group& gr, const Bn& d, const Bn& r, const Point& ownR, const uint8_t* peerP,
               const uint8_t* peerR, const Bytes& zSponsor, const Bytes& zResponder, Bytes* key) {
  Point P(gr), R(gr), V(gr);
  // A peer point that is off the curve ends the agreement before any secret is used.
  if (!SetPoint(gr, P, peerP) || !SetPoint(gr, R, peerR)) return false;
  Bn order, x1, x2, t;
  EC_GROUP_get_order(gr.g, order.p, gr.ctx);
  // Each side uses its own temporary point for the scalar and the peer's for the point, which is
  // why both reach the same V.
  XBar(gr, ownR, &x1);
  XBar(gr, R, &x2);
  // t becomes (x1 * r + d) mod the group order, the scalar applied to the combined peer point.
  BN_mod_mul(t.p, x1.p, r.p, order.p, gr.ctx);
  BN_mod_add(t.p, t.p, d.p, order.p, gr.ctx);
  // Builds [x2]R, adds P, then multiplies by t. The null generator scalar keeps G out of the
  // products. The point at infinity has no coordinates to derive from, so it counts as failure.
  if (EC_POINT_mul(gr.g, V.p, nullptr, R.p, x2.p, gr.ctx) != 1 || EC_POINT_add(gr.g, V.p, V.p, P.p, gr.ctx) != 1 ||
      EC_POINT_mul(gr.g, V.p, nullptr, V.p, t.p, gr.ctx) != 1 || EC_POINT_is_at_infinity(gr.g, V.p))
    return false;
  // Both sides must hash V, the sponsor's Z and the responder's Z in this same order, or their
  // keys differ.
  Bytes z = PointBytes(gr, V);
  z.insert(z.end(), zSponsor.begin(), zSponsor.end());
  z.insert(z.end(), zResponder.begin(), zResponder.end());
  *key = Kdf(z, 16);
  return true;
}

// A fresh temporary key pair r, R = [r]G.
void TempKey(const Group& gr, Bn* r, Point* R) {
  Bn order;
  EC_GROUP_get_order(gr.g, order.p, gr.ctx);
  // The random value lies in 0 to order - 1, and the loop rejects 0, for which R would be the
  // point at infinity.
  do BN_rand_range(r->p, order.p);
  while (BN_is_zero(r->p));
  EC_POINT_mul(gr.g, R->p, r->p, nullptr, nullptr, gr.ctx);
}

}  // namespace ossl

using namespace ossl;

// State of one session key. The cipher operation and the MAC have separate fields, so one of each
// can be open at once. Sessions are held by shared_ptr; a copy would free ctx twice.
struct KeySession {
  uint32_t alg = 0;
  Bytes key;
  EVP_CIPHER_CTX* ctx = nullptr;  // encryption or decryption in progress
  bool macOn = false;
  // MAC input is collected here until the final command, and the whole MAC is computed then.
  Bytes macIv, macData;
  bool macPad = false;
  ~KeySession() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// What the sponsor must remember between command 82, which makes the temporary key, and 86, which
// uses it. R is kept as bytes because a Point is built on a Group, and that lives for one command.
struct KeyAgreement {
  Bn r;
  Bytes R;  // X || Y
  Bytes id;
  uint16_t app = 0, con = 0;
  uint32_t alg = 0;
};

// In deterministic mode the bytes come from a running counter, raised before use: at 0 it gives 1,
// 2, 3. Later calls go on from there, so results depend on the order of earlier requests.
std::vector<uint8_t> KeyModel::randomBytes(size_t n) {
  Bytes b(n);
  if (deterministicRandom) {
    for (auto& x : b) x = ++randomCounter_;
  } else if (n) {
    RAND_bytes(b.data(), static_cast<int>(n));
  }
  return b;
}

// Stores its own copy of the key, so callers may wipe theirs afterwards. The number returned is
// what later cipher commands carry.
uint16_t KeyModel::addSession(uint32_t alg, const Bytes& key) {
  auto s = std::make_shared<KeySession>();
  s->alg = alg;
  s->key = key;
  uint16_t n = nextSession_++;
  sessions_[n] = std::move(s);
  return n;
}

// Takes m_ itself, so it must not be called by code that already holds it. An unknown number gives
// an empty vector.
std::vector<uint8_t> KeyModel::sessionKey(uint16_t number) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = sessions_.find(number);
  return it == sessions_.end() ? Bytes() : it->second->key;
}

// An unknown application or container name makes at() throw, and the guard then releases the lock.
// A key that does not load gives an empty result.
std::vector<uint8_t> KeyModel::exchangePublic(const std::string& app, const std::string& container) {
  std::lock_guard<std::mutex> lock(m_);
  Bytes xy;
  EVP_PKEY* k = PrivateFromPem(apps.at(app).containers.at(container).exchangeKeyPem);
  if (k) Sm2Parts(k, nullptr, &xy);
  EVP_PKEY_free(k);
  return xy;
}

std::vector<uint8_t> KeyModel::processCrypto(const KeyApdu& c) {
  const Bytes& d = c.data;
  switch (c.ins) {
    case 0x02:  // set label
      // 32 bytes is also the width of the label field in the device information.
      if (d.size() > 32) return Answer(kWrongLength);
      label.assign(d.begin(), d.end());
      return Answer(kOk);
    case 0x04: {  // device information
      // Building at least 224 bytes keeps the fixed offsets in range whatever length is
      // configured; the cut to devInfoLength comes last.
      Bytes out(std::max<size_t>(devInfoLength, 224), 0);
      out[2] = 1;
      out[3] = 0;
      // Copies at most n bytes and adds no terminator; the rest of the field stays zero.
      auto text = [&](size_t at, const std::string& s, size_t n) { std::memcpy(&out[at], s.data(), std::min(n, s.size())); };
      text(4, "QV Simulated Keys", 64);
      text(68, "QV Test Issuer", 64);
      text(132, label, 32);
      text(164, serial, 32);
      out[196] = 2;
      out[197] = 1;
      out[198] = 3;
      out[199] = 4;
      Bytes caps;
      // Six 32-bit values make 24 bytes, filling offsets 200 to 223.
      for (uint32_t v : {0x00000400u, 0x00030700u, 0x00000007u, 0x00000401u, 0x00100000u, 0x000C0000u}) Put32(caps, v);
      std::copy(caps.begin(), caps.end(), out.begin() + 200);
      out.resize(devInfoLength);
      return Answer(kOk, out);
    }
    case 0x50: {  // random numbers; the last 8 are a pending challenge
      Bytes r = randomBytes(c.le);
      // Exactly 8 bytes replace the pending challenge. Requests of other lengths leave an earlier
      // one in place.
      if (r.size() == 8) {
        challenge_.emplace();
        std::copy(r.begin(), r.end(), challenge_->begin());
      }
      return Answer(kOk, r);
    }
    case 0x10: {  // device authentication: SM4 of the challenge and 8 zeros
      if (!challenge_) return Answer(kNoChallenge);
      Bytes block(challenge_->begin(), challenge_->end());
      block.resize(16, 0);
      // The challenge is dropped before the comparison, so it serves one attempt, right or wrong.
      challenge_.reset();
      // The comparison includes the length, so an answer that is not 16 bytes fails like a wrong
      // one. A failure also cancels an earlier authentication.
      bool ok = d == Ecb(devAuthKey.data(), block);
      deviceAuthenticated = ok;
      return Answer(ok ? kOk : kAuthFailed);
    }
    case 0x12: {  // change the device-authentication key
      // The data is the new key encrypted, 16 bytes, and a 4-byte MAC. The raw command adds 7
      // bytes in front, hence 27.
      if (c.cla != 0x84 || d.size() != 20 || !c.raw || c.raw->size() < 27) return Answer(kWrongLength);
      if (!deviceAuthenticated) return Answer(kNotLoggedIn);
      challenge_.reset();
      // Covers the 7 leading bytes and the encrypted key, 23 in all, and stops short of the MAC
      // itself.
      Bytes mac = CbcMac(devAuthKey.data(), c.raw->data(), 23);
      if (!std::equal(mac.begin(), mac.begin() + 4, d.begin() + 16)) return Answer(kBadData);
      // The new key is decrypted under the old one, so this must happen before devAuthKey is
      // overwritten.
      Bytes key = Ecb(devAuthKey.data(), Sub(d, 0, 16), false);
      std::copy(key.begin(), key.end(), devAuthKey.begin());
      return Answer(kOk);
    }
    case 0x14: case 0x15: case 0x18: case 0x1A: case 0x1C:
      return pinCommand(c);
    case 0xB4: {  // digest set-up: P2 the hash, optionally a public key and an ID for SM3
      if (c.p2 < 1 || c.p2 > 3) return Answer(kBadParam);
      Bytes z;
      if (!d.empty()) {
        // The layout is bit length (4), X || Y (64), ID length (4), ID. A 16-byte ID makes 88
        // bytes in total.
        if (c.p2 != 1 || d.size() < 72 || U32(d.data()) != 256 || U32(&d[68]) != d.size() - 72) return Answer(kBadParam);
        Group gr;
        z = Sm2Z(gr, Sub(d, 72, d.size() - 72), &d[4]);
      }
      // Starting again discards a digest in progress. The deleter casts back because digest_ holds
      // an untyped pointer.
      digest_.reset(EVP_MD_CTX_new(), [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
      auto* ctx = static_cast<EVP_MD_CTX*>(digest_.get());
      EVP_DigestInit_ex(ctx, KindMd(c.p2), nullptr);
      // Z goes in first, so the final value is SM3(Z || message). With no key given, z is empty
      // and this adds nothing.
      EVP_DigestUpdate(ctx, z.data(), z.size());
      return Answer(kOk);
    }
    case 0xB6: case 0xB8: case 0xBA: {
      if (!digest_) return Answer(kNoChallenge);
      auto* ctx = static_cast<EVP_MD_CTX*>(digest_.get());
      // B6 updates and finishes, B8 updates, and BA finishes and ignores any data it carries.
      if (c.ins != 0xBA) EVP_DigestUpdate(ctx, d.data(), d.size());
      if (c.ins == 0xB8) return Answer(kOk);
      Bytes h(EVP_MAX_MD_SIZE);
      unsigned n = 0;
      EVP_DigestFinal_ex(ctx, h.data(), &n);
      h.resize(n);
      // A finished digest is dropped, so another one needs a new set-up.
      digest_.reset();
      return Answer(kOk, h);
    }
    case 0xF6: case 0xF7: {  // device MAC and device encryption
      if (d.size() < 4 || U32(d.data()) != 0x401) return Answer(kUnsupported);
      size_t n = d.size() >= 8 ? U32(&d[4]) : 0;
      // Comparing by subtraction keeps a huge length field from being added to an offset.
      if (d.size() < 8 || d.size() - 8 < n) return Answer(kWrongLength);
      const uint8_t* key = devAuthKey.data();
      // With P2 = 2 the device key is used, which needs an authenticated device. Otherwise a
      // 16-byte key follows the data.
      if (c.p2 == 2) {
        if (d.size() != 8 + n) return Answer(kWrongLength);
        if (!deviceAuthenticated) return Answer(kNotLoggedIn);
      } else {
        if (d.size() != 8 + n + 16) return Answer(kWrongLength);
        key = &d[8 + n];
      }
      if (c.ins == 0xF6) return Answer(kOk, CbcMac(key, &d[8], n));
      // CbcMac pads for itself, so this block rule applies to encryption alone.
      if (n % 16) return Answer(kWrongLength);
      Bytes out;
      Put32(out, static_cast<uint32_t>(n));
      Bytes e = Ecb(key, Sub(d, 8, n));
      out.insert(out.end(), e.begin(), e.end());
      return Answer(kOk, out);
    }
    case 0xA4: case 0xA6: case 0xA8: case 0xAA: case 0xAC: case 0xAE: case 0xB0: case 0xB2:
    case 0xBC: case 0xBE: case 0xC0: case 0xC2: case 0xF5:
      return cipherCommand(c);
    case 0xF8: case 0x5A: case 0x78: case 0xA0: case 0x82: case 0x84: case 0x86:
      return sessionCommand(c);
    default:
      return asymCommand(c);
  }
}

// Selects the admin or user set of fields once, as references, so the cases below change the
// application directly.
std::vector<uint8_t> KeyModel::pinCommand(const KeyApdu& c) {
  const Bytes& d = c.data;
  KeyApp* a = d.size() >= 2 ? appById(U16(d.data())) : nullptr;
  if (!a) return Answer(kBadHandle);
  // Unblocking is proved with the admin PIN whatever P2 says; elsewhere P2 = 0 selects the admin.
  bool admin = c.ins == 0x1A || c.p2 == 0;
  auto& pinKey = admin ? a->adminPinKey : a->userPinKey;
  uint32_t& left = admin ? a->adminLeft : a->userLeft;
  uint32_t max = admin ? a->adminMax : a->userMax;
  bool& loggedIn = admin ? a->adminIn : a->userIn;
  bool& isDefault = admin ? a->adminDefault : a->userDefault;
  // A failed proof logs out and costs one try. With 3 left it answers 63C2; the count shown stops
  // at 15 because it has four bits.
  auto wrong = [&] {
    loggedIn = false;
    if (left) --left;
    return Answer(static_cast<uint16_t>(0x63C0 | std::min<uint32_t>(left, 15)));
  };
  switch (c.ins) {
    case 0x14:
      return Answer(kOk, {static_cast<uint8_t>(max), static_cast<uint8_t>(left), static_cast<uint8_t>(isDefault)});
    case 0x1C:
      // Logs out both roles, whichever one P2 selects.
      a->adminIn = a->userIn = false;
      return Answer(kOk);
    case 0x18: {  // the answer to the challenge under the PIN key
      if (d.size() != 18) return Answer(kWrongLength);
      // Tested before the challenge is taken, so a locked PIN leaves it pending.
      if (!left) return Answer(kLocked);
      if (!challenge_) return Answer(kNoChallenge);
      Bytes block(challenge_->begin(), challenge_->end());
      block.resize(16, 0);
      challenge_.reset();
      if (Sub(d, 2, 16) != Ecb(pinKey.data(), block)) return wrong();
      // A right answer restores the full number of tries.
      left = max;
      loggedIn = true;
      return Answer(kOk);
    }
    default: {  // 15 change, 1A unblock: the new PIN under the old PIN key, and a MAC
      // 22 bytes are the application number (2), the encrypted PIN (16) and the MAC (4).
      if (c.cla != 0x84 || d.size() != 22 || !c.raw) return Answer(kWrongLength);
      if (!left) return Answer(kLocked);
      challenge_.reset();
      // The MAC runs over the 4-byte header, 3 length bytes and 18 data bytes, so it covers the
      // application number too.
      Bytes mac = CbcMac(pinKey.data(), c.raw->data(), 4 + 3 + 18);
      if (!std::equal(mac.begin(), mac.begin() + 4, d.begin() + 18)) return wrong();
      Bytes pin = Ecb(pinKey.data(), Sub(d, 2, 16), false);
      auto newKey = PinKey(pin.data());
      OPENSSL_cleanse(pin.data(), pin.size());
      // For an unblock this restores the admin's tries, since left refers to them; the user's are
      // restored separately below. Neither command logs anyone in.
      left = max;
      if (c.ins == 0x15) {
        pinKey = newKey;
        isDefault = false;
      } else {
        a->userPinKey = newKey;
        a->userLeft = a->userMax;
        a->userDefault = false;
      }
      return Answer(kOk);
    }
  }
}

std::vector<uint8_t> KeyModel::cipherCommand(const KeyApdu& c) {
  const Bytes& d = c.data;
  if (c.ins == 0xF5) {  // vendor one-shot: mode 1 encrypts, 0 decrypts; SM4-ECB under the short string
    // The key length is at offset 5, the key at 6, then a 4-byte data length and the data. A
    // 16-byte key and 32 data bytes make 58.
    if (d.size() < 6 || d.size() < 6u + d[5] + 4) return Answer(kWrongLength);
    size_t n = d[5];
    uint32_t len = U32(&d[6 + n]);
    if (n != 16 || d.size() != 10 + n + len || len % 16) return Answer(kBadParam);
    Bytes r = Ecb(&d[6], Sub(d, 10 + n, len), d[0] == 1);
    Bytes out;
    Put32(out, static_cast<uint32_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
    return Answer(kOk, out);
  }
  if (d.size() < 6) return Answer(kWrongLength);
  auto it = sessions_.find(U16(&d[4]));
  if (it == sessions_.end()) return Answer(kNoKey);
  KeySession& s = *it->second;
  Bytes rest = Sub(d, 6, d.size() - 6);
  // Parses an optional algorithm (4), the IV length (2), the IV, the padding type (4) and 4 more
  // bytes that are not read. With an algorithm and a 16-byte IV that is 30 bytes, and any other
  // total is refused.
  auto params = [&](bool withAlg, uint32_t* alg, Bytes* iv, uint32_t* pad) {
    size_t at = 0;
    if (withAlg) {
      if (rest.size() < 4) return false;
      *alg = U32(rest.data());
      at = 4;
    }
    if (rest.size() < at + 2) return false;
    size_t ivLen = U16(&rest[at]);
    if (rest.size() != at + 2 + ivLen + 8) return false;
    *iv = Sub(rest, at + 2, ivLen);
    *pad = U32(&rest[at + 2 + ivLen]);
    return true;
  };
  switch (c.ins) {
    case 0xA4: case 0xAC: {
      // Encryption set-up carries its own algorithm, while decryption set-up carries none and
      // keeps the one stored with the session.
      uint32_t alg = s.alg, pad = 0;
      Bytes iv;
      if (!params(c.ins == 0xA4, &alg, &iv, &pad)) return Answer(kWrongLength);
      const EVP_CIPHER* mode = Sm4Mode(alg);
      if (!mode) return Answer(kUnsupported);
      // ECB may come without an IV; the chained and stream modes need a full block.
      if (alg != 0x401 && iv.size() != 16) return Answer(kBadParam);
      // A new set-up abandons an operation still in progress on this session.
      EVP_CIPHER_CTX_free(s.ctx);
      s.ctx = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex(s.ctx, mode, nullptr, s.key.data(), iv.empty() ? nullptr : iv.data(), c.ins == 0xA4 ? 1 : 0);
      EVP_CIPHER_CTX_set_padding(s.ctx, pad == 1 ? 1 : 0);
      return Answer(kOk);
    }
    case 0xA6: case 0xA8: case 0xAA: case 0xAE: case 0xB0: case 0xB2: {
      if (!s.ctx) return Answer(kNoChallenge);
      // A6, A8 and AA belong to encryption; AE, B0 and B2 to decryption. A mismatch is refused and
      // leaves the running operation intact.
      if ((c.ins == 0xA6 || c.ins == 0xA8 || c.ins == 0xAA) != (EVP_CIPHER_CTX_is_encrypting(s.ctx) == 1)) return Answer(kNoChallenge);
      Bytes out(rest.size() + 32);
      int n = 0, m = 0;
      // A8 and B0 update without finishing, AA and B2 finish without taking data, and A6 and AE do
      // both.
      bool update = c.ins != 0xAA && c.ins != 0xB2, final = c.ins != 0xA8 && c.ins != 0xB0;
      bool ok = !update || EVP_CipherUpdate(s.ctx, out.data(), &n, rest.data(), static_cast<int>(rest.size())) == 1;
      if (ok && final) ok = EVP_CipherFinal_ex(s.ctx, out.data() + n, &m) == 1;
      // Finishing or failing ends the operation, so the next one needs a new set-up.
      if (final || !ok) {
        EVP_CIPHER_CTX_free(s.ctx);
        s.ctx = nullptr;
      }
      if (!ok) return Answer(kWrongLength);
      out.resize(static_cast<size_t>(n + m));
      return Answer(kOk, out);
    }
    case 0xBC: {
      uint32_t alg = 0, pad = 0;
      Bytes iv;
      if (!params(true, &alg, &iv, &pad)) return Answer(kWrongLength);
      if (!iv.empty() && iv.size() != 16) return Answer(kBadParam);
      s.macOn = true;
      // No IV means a block of zeros.
      s.macIv = iv.empty() ? Bytes(16, 0) : iv;
      s.macPad = pad == 1;
      s.macData.clear();
      return Answer(kOk);
    }
    default: {  // BE one shot, C0 update, C2 final: SM4 CBC-MAC, the last cipher block
      if (!s.macOn) return Answer(kNoChallenge);
      s.macData.insert(s.macData.end(), rest.begin(), rest.end());
      if (c.ins == 0xC0) return Answer(kOk);
      // Cleared before the length check, so a MAC that fails there also needs a new set-up.
      s.macOn = false;
      Bytes out;
      // Without padding the data must be non-empty whole blocks. With padding even empty data
      // gives one block, so taking the last 16 bytes below stays in range.
      bool ok = (s.macPad || (!s.macData.empty() && s.macData.size() % 16 == 0)) &&
                Sm4(EVP_sm4_cbc(), s.key.data(), s.macIv.data(), true, s.macPad, s.macData, &out);
      if (!ok) return Answer(kWrongLength);
      return Answer(kOk, Bytes(out.end() - 16, out.end()));
    }
  }
}

std::vector<uint8_t> KeyModel::sessionCommand(const KeyApdu& c) {
  const Bytes& d = c.data;
  auto keyNumber = [](Bytes& out, uint32_t n, size_t width) {
    if (width == 4) Put32(out, n);
    else Put16(out, static_cast<uint16_t>(n));
  };
  // Reads the application and container numbers from the first four bytes. The lambda has the same
  // name as the member function, so the call inside needs this->.
  auto container = [&](KeyContainer** k) -> uint16_t {
    KeyApp* a = d.size() >= 4 ? appById(U16(d.data())) : nullptr;
    *k = a ? this->container(*a, U16(&d[2])) : nullptr;
    return *k ? kOk : kBadHandle;
  };
  switch (c.ins) {
    case 0xF8: {  // a session key from plain bytes, or a fresh one
      // 4 bytes are an algorithm alone, which asks for a fresh key; 20 add the key itself.
      if (d.size() != 4 && d.size() != 20) return Answer(kWrongLength);
      Bytes key = d.size() == 20 ? Sub(d, 4, 16) : randomBytes(16);
      Bytes out;
      Put16(out, addSession(U32(d.data()), key));
      OPENSSL_cleanse(key.data(), key.size());
      return Answer(kOk, out);
    }
    case 0x5A: {  // a new session key under a given RSA public key, PKCS #1 v1.5
      if (d.size() < 12) return Answer(kWrongLength);
      uint32_t bits = U32(&d[8]);
      // The modulus is followed by a 4-byte exponent, so 2048 bits make 12 + 256 + 4 = 272 bytes.
      if (bits % 8 || bits > 4096 || d.size() != 12 + bits / 8 + 4) return Answer(kWrongLength);
      EVP_PKEY* k = RsaPublic(&d[12], bits / 8, &d[12 + bits / 8], 4);
      Bytes key = randomBytes(16), wrapped;
      bool ok = k && PkeyCrypt(k, true, RSA_PKCS1_PADDING, key, &wrapped);
      EVP_PKEY_free(k);
      if (!ok) return Answer(kBadParam);
      Bytes out;
      Put16(out, addSession(U32(&d[4]), key));
      out.insert(out.end(), wrapped.begin(), wrapped.end());
      return Answer(kOk, out);
    }
    case 0x78: {  // a new session key under a given SM2 public key
      // The bit length is at 4, X || Y at 8, and the session's algorithm last, at 72.
      if (d.size() != 4 + 4 + 64 + 4 || U32(&d[4]) != 256) return Answer(kWrongLength);
      EVP_PKEY* k = Sm2Public(&d[8]);
      Bytes key = randomBytes(16), der, parts;
      bool ok = k && PkeyCrypt(k, true, 0, key, &der) && Sm2CipherParts(der, &parts);
      EVP_PKEY_free(k);
      if (!ok) return Answer(kBadParam);
      Bytes out;
      Put32(out, 256);
      // X, Y and the hash take the first 96 bytes; the cipher part follows behind its own length.
      // A 16-byte key gives an answer of 122 data bytes.
      out.insert(out.end(), parts.begin(), parts.begin() + 96);
      Put32(out, static_cast<uint32_t>(parts.size() - 96));
      out.insert(out.end(), parts.begin() + 96, parts.end());
      Put16(out, addSession(U32(&d[72]), key));
      return Answer(kOk, out);
    }
    case 0xA0: {  // a session key wrapped by the container's encryption key
      KeyContainer* k = nullptr;
      if (d.size() < 12) return Answer(kWrongLength);
      if (container(&k) != kOk) return Answer(kBadHandle);
      uint32_t len = U32(&d[8]);
      if (d.size() != 12 + len) return Answer(kWrongLength);
      EVP_PKEY* priv = PrivateFromPem(k->exchangeKeyPem);
      if (!priv) return Answer(kNoKey);
      Bytes wrapped = Sub(d, 12, len), key;
      bool ok = false;
      if (k->type == 2) {  // bits, X, Y, HASH, CipherLen, Cipher
        size_t n = len >= 4 ? U32(wrapped.data()) / 8 : 0;
        // The fields ahead of the cipher take 104 bytes: 4 + 64 + 32 + 4. The size is tested
        // before the length at offset 100 is read, and that length must match the rest exactly: 16
        // of 120.
        if (n == 32 && len >= 4 + 2 * n + 36 && U32(&wrapped[4 + 2 * n + 32]) == len - (4 + 2 * n + 36)) {
          // The flat fields go back into DER because that is the form OpenSSL's SM2 decryption
          // takes.
          Bytes der = Sm2CipherDer(&wrapped[4], &wrapped[4 + n], &wrapped[4 + 2 * n], &wrapped[4 + 2 * n + 36],
                                   len - (4 + 2 * n + 36));
          ok = PkeyCrypt(priv, false, 0, der, &key);
        }
      } else {
        ok = PkeyCrypt(priv, false, RSA_PKCS1_PADDING, wrapped, &key);
      }
      EVP_PKEY_free(priv);
      if (!ok) return Answer(kBadData);
      Bytes out;
      Put16(out, addSession(U32(&d[4]), key));
      OPENSSL_cleanse(key.data(), key.size());
      return Answer(kOk, out);
    }
    case 0x82: case 0x84: case 0x86: {  // SM2 key agreement
      KeyContainer* k = nullptr;
      if (container(&k) != kOk) return Answer(kBadHandle);
      EVP_PKEY* priv = PrivateFromPem(k->exchangeKeyPem);
      Group gr;
      Bn dOwn;
      Bytes pOwn;
      bool ok = priv && Sm2Parts(priv, &dOwn, &pOwn);
      EVP_PKEY_free(priv);
      if (!ok) return Answer(kNoKey);
      // Reads BitLen, X, Y (256 bits only) at *at.
      auto point = [&](size_t* at, Bytes* xy) {
        if (d.size() < *at + 68 || U32(&d[*at]) != 256) return false;
        *xy = Sub(d, *at + 4, 64);
        *at += 68;
        return true;
      };
      // Reads a length and that many bytes, then moves the offset on. Callers compare it with the
      // data size at the end, which refuses trailing bytes.
      auto id = [&](size_t* at, Bytes* v) {
        if (d.size() < *at + 4 || d.size() - *at - 4 < U32(&d[*at])) return false;
        *v = Sub(d, *at + 4, U32(&d[*at]));
        *at += 4 + v->size();
        return true;
      };
      Bytes out;
      if (c.ins == 0x82) {
        // The first 8 bytes are the application, the container and the session algorithm.
        size_t at = 8;
        auto ag = std::make_shared<KeyAgreement>();
        if (d.size() < 8 || !id(&at, &ag->id) || at != d.size()) return Answer(kWrongLength);
        Point R(gr);
        TempKey(gr, &ag->r, &R);
        ag->R = PointBytes(gr, R);
        ag->app = U16(d.data());
        ag->con = U16(&d[2]);
        ag->alg = U32(&d[4]);
        Put32(out, 256);
        out.insert(out.end(), ag->R.begin(), ag->R.end());
        uint32_t number = nextAgreement_++;
        agreements_[number] = ag;
        // The sponsor gets this number next to its temporary point and must send it back with 86.
        Put32(out, number);
        return Answer(kOk, out);
      }
      if (c.ins == 0x84) {  // the responder: sponsor's keys and ID, then its own ID
        size_t at = 8;
        Bytes pA, rA, idA, idB;
        if (!point(&at, &pA) || !point(&at, &rA) || !id(&at, &idA) || !id(&at, &idB) || at != d.size())
          return Answer(kWrongLength);
        Bn r;
        Point R(gr);
        TempKey(gr, &r, &R);
        Bytes key;
        // The responder is the peer here, yet the sponsor's Z still goes first, to match the order
        // used by 86.
        if (!AgreedKey(gr, dOwn, r, R, pA.data(), rA.data(), Sm2Z(gr, idA, pA.data()), Sm2Z(gr, idB, pOwn.data()), &key))
          return Answer(kBadData);
        Put32(out, 256);
        Bytes rb = PointBytes(gr, R);
        out.insert(out.end(), rb.begin(), rb.end());
        keyNumber(out, addSession(U32(&d[4]), key), 4);
        return Answer(kOk, out);
      }
      // 86, the sponsor: the agreement, the responder's keys and ID
      if (d.size() < 8) return Answer(kWrongLength);
      auto it = agreements_.find(U32(&d[4]));
      if (it == agreements_.end()) return Answer(kNoKey);
      size_t at = 8;
      Bytes pB, rB, idB;
      if (!point(&at, &pB) || !point(&at, &rB) || !id(&at, &idB) || at != d.size()) return Answer(kWrongLength);
      const KeyAgreement& ag = *it->second;
      Point R(gr);
      // Rebuilds the temporary point made by 82; its X is needed again for the scalar.
      SetPoint(gr, R, ag.R.data());
      Bytes key;
      // The sponsor's own Z comes first and uses the ID given at 82, so both sides feed the same
      // bytes to the KDF.
      if (!AgreedKey(gr, dOwn, ag.r, R, pB.data(), rB.data(), Sm2Z(gr, ag.id, pOwn.data()), Sm2Z(gr, idB, pB.data()), &key))
        return Answer(kBadData);
      // The algorithm was fixed at 82, since this command does not carry one.
      keyNumber(out, addSession(ag.alg, key), 4);
      return Answer(kOk, out);
    }
    default:
      return Answer(kNoIns);
  }
}

}  // namespace sim
