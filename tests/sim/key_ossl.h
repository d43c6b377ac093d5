#pragma once
// OpenSSL pieces that the key simulator's command families share: numbers,
// the SM2 curve, SM4, key conversions and SM2 cipher texts in OpenSSL's DER.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim::ossl {

using Bytes = std::vector<uint8_t>;

struct Bn {
  BIGNUM* p = BN_new();
  Bn() = default;
  Bn(const uint8_t* b, size_t n) { BN_bin2bn(b, static_cast<int>(n), p); }
  ~Bn() { BN_clear_free(p); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  Bytes bytes(size_t n) const {
    Bytes out(n);
    BN_bn2binpad(p, out.data(), static_cast<int>(n));
    return out;
  }
};

struct Group {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  Group() = default;
  ~Group() {
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
};

struct Point {
  explicit Point(const Group& gr) : p(EC_POINT_new(gr.g)) {}
  ~Point() { EC_POINT_free(p); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  EC_POINT* p;
};

Bytes Sub(const Bytes& d, size_t at, size_t n);
Bytes Digest(const EVP_MD* md, const Bytes& data);
// One whole SM4 operation; false on a length the mode refuses.
bool Sm4(const EVP_CIPHER* c, const uint8_t* key, const uint8_t* iv, bool enc, bool pad, const Bytes& in, Bytes* out);
Bytes Ecb(const uint8_t* key, const Bytes& in, bool enc = true);
bool SetPoint(const Group& gr, Point& pt, const uint8_t* xy);
Bytes PointBytes(const Group& gr, const Point& pt);
EVP_PKEY* PrivateFromPem(const std::string& pem);
// A key of the type from the parameters built in b (freed here), or null.
EVP_PKEY* KeyFromParams(const char* type, OSSL_PARAM_BLD* b, int selection);
EVP_PKEY* RsaPublic(const uint8_t* n, size_t nLen, const uint8_t* e, size_t eLen);
// Private scalar and public X || Y of an SM2 key.
bool Sm2Parts(EVP_PKEY* k, Bn* d, Bytes* xy);
EVP_PKEY* Sm2Public(const uint8_t* xy);
// OpenSSL's SEQUENCE {x, y, hash, cipher} and X || Y || HASH || cipher.
bool Sm2CipherParts(const Bytes& der, Bytes* out);
Bytes Sm2CipherDer(const uint8_t* x, const uint8_t* y, const uint8_t* hash, const uint8_t* c, size_t n);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Bytes Sm2Z(const Group& gr, const Bytes& id, const uint8_t* xy);
bool PkeyCrypt(EVP_PKEY* k, bool enc, int padding, const Bytes& in, Bytes* out);

}  // namespace sim::ossl
