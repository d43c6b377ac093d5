/*
 * Carries out whole chip messages: handle checks the frame, logs the request, reads its fields in
 * order and computes the result, and answer wraps status and data into a reply frame. SM4 keys,
 * certificates and SM2 key pairs stay in maps between requests, so a key must be loaded or
 * generated before a command can compute with it. Faults set by a test are cleared by the reply
 * they affect. A wrong length, XOR or filler byte is recorded as a violation, yet the command
 * still runs.
 */
#include "chip_model.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Reads the request's fields in order; ok turns false past the end.
struct Fields {
  const std::vector<uint8_t>& d;
  size_t at = 0;
  bool ok = true;
  uint8_t byte() {
    // A read past the end gives 0 and ok stays false from then on, so a case can read all its
    // fields first and test ok once.
    if (at >= d.size()) return ok = false, 0;
    return d[at++];
  }
  uint16_t u16() {
    // Read in a statement of its own because C++ leaves the order of the operands of | open. The
    // low byte comes first here, unlike in the frame's length: 0x20 0x00 gives 32.
    uint16_t lo = byte();
    return static_cast<uint16_t>(lo | byte() << 8);
  }
  std::vector<uint8_t> block() {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(byte()) << (8 * i);
    // Compared with the bytes left instead of adding n to the position, so a huge announced length
    // cannot overflow the sum.
    if (!ok || n > d.size() - at) return ok = false, std::vector<uint8_t>();
    std::vector<uint8_t> b(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
    at += n;
    return b;
  }
};

// The announced length is separate from the real size so that a fault can make them differ: 3
// bytes announced as 4 start with 04 00 00 00.
std::vector<uint8_t> Le32Block(const std::vector<uint8_t>& b, size_t announced) {
  std::vector<uint8_t> out(4 + b.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(announced >> (8 * i));
  if (!b.empty()) std::memcpy(out.data() + 4, b.data(), b.size());
  return out;
}

}  // namespace

ChipModel::ChipModel() = default;

ChipModel::~ChipModel() {
  // The map owns these raw keys. A failed generation leaves a null in its slot, which
  // EVP_PKEY_free accepts.
  for (auto& [slot, k] : sm2_) EVP_PKEY_free(k);
}

bool ChipModel::SingleReply(uint8_t c) {
  return c == 0x34 || c == 0xF6 || c == 0xF9 || c == 0x42 || c == 0xF3 || c == 0xF4 || c == 0xF5 || c == 0xF7;
}

std::vector<uint8_t> ChipModel::Sm3(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> md(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sm3(), nullptr);
  md.resize(n);
  return md;
}

std::vector<uint8_t> ChipModel::Sm4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, bool encrypt) {
  // Padding is off, so only whole blocks of 16 bytes work. Callers take the empty result as
  // failure; the empty key of an unloaded slot ends here too.
  if (key.size() != 16 || data.size() % 16 != 0) return {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(data.size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::vector<uint8_t> ChipModel::answer(uint8_t st, std::vector<uint8_t> data) {
  if (status) st = status, status = 0;
  data.resize(data.size() + answerPad, 0xA5);
  answerPad = 0;
  // Counts the status, the zero byte after it and the data. With 3 data bytes l is 5 and the frame
  // 10 bytes long, the XOR at index 8 and the end mark at 9.
  const size_t l = data.size() + 2;
  std::vector<uint8_t> m(l + 5);
  m[0] = 0x02;
  m[1] = static_cast<uint8_t>(l >> 8);
  m[2] = static_cast<uint8_t>(l & 0xFF);
  m[3] = st;
  if (!data.empty()) std::memcpy(m.data() + 5, data.data(), data.size());
  uint8_t x = 0;
  // Covers the length bytes up to the last data byte, but not the start mark.
  for (size_t i = 1; i < l + 3; ++i) x ^= m[i];
  m[l + 3] = badXor ? static_cast<uint8_t>(x ^ 0x10) : x;
  m[l + 4] = badEtx ? 0x04 : 0x03;
  if (badStx) m[0] = 0x05;
  badStx = badEtx = badXor = false;
  return m;
}

std::vector<uint8_t> ChipModel::handle(const std::vector<uint8_t>& msg) {
  // The fixed parts alone take 9 bytes: start mark, two length bytes, command, three zero bytes,
  // XOR and end mark. A message failing here is refused before it is logged.
  if (msg.size() < 9 || msg[0] != 0x02 || msg.back() != 0x03) {
    violations.push_back("chip message framing");
    return answer(1, {});
  }
  const size_t len = static_cast<size_t>(msg[1] << 8 | msg[2]);
  // The length counts the command, the three zero bytes and the data, so a 9-byte message without
  // data announces 4.
  if (len + 5 != msg.size()) violations.push_back("chip message length " + std::to_string(len));
  if (msg[4] || msg[5] || msg[6]) violations.push_back("chip message bytes 4 to 6 not zero");
  uint8_t x = 0;
  for (size_t i = 1; i + 2 < msg.size(); ++i) x ^= msg[i];
  if (x != msg[msg.size() - 2]) violations.push_back("chip message XOR");
  ChipRequest r{msg[3], std::vector<uint8_t>(msg.begin() + 7, msg.end() - 2)};
  log.push_back(r);
  Fields f{r.data};
  // The fault waits for a command that calls this, 0xF3 without an echo or 0xF7 without check
  // bytes; other empty answers leave it pending.
  auto empty = [&]() { return dataWhereNone ? (dataWhereNone = false, std::vector<uint8_t>{0x01}) : std::vector<uint8_t>(); };

  switch (r.command) {
    case 0x34: return answer(0, {version.begin(), version.end()});
    case 0x41: {
      const int n = f.u16() + randomDelta;
      randomDelta = 0;
      // A negative delta shortens the answer and stops at nothing: 8 bytes asked for with a delta
      // of -10 give none.
      std::vector<uint8_t> b(static_cast<size_t>(std::max(n, 0)));
      if (!b.empty()) RAND_bytes(b.data(), static_cast<int>(b.size()));
      return answer(0, b);
    }
    case 0x42: {
      uint8_t id = f.byte();
      certificates[id] = f.block();
      return answer(f.ok ? 0 : 1, {});
    }
    case 0x43: {
      // An id never stored gives an empty certificate, answered with status 0 and a zero length.
      const auto& c = certificates[f.byte()];
      auto out = Le32Block(c, c.size() + (certLengthOff ? 1 : 0));
      certLengthOff = false;
      return answer(0, out);
    }
    case 0xF0: {
      auto data = f.block();
      return answer(f.ok ? 0 : 1, Sm3(data));
    }
    case 0xF1: case 0xF2: {
      f.byte();  // the mode: SM4 in ECB whatever it says
      uint8_t slot = f.byte();
      auto data = f.block();
      auto out = Sm4(keys[slot], data, r.command == 0xF1);
      return answer(f.ok && !out.empty() ? 0 : 1, out);
    }
    case 0xF3: {
      f.byte();
      f.byte();
      uint8_t rr = f.byte();
      downData = f.block();
      if (rr == 0) return answer(0, empty());
      std::vector<uint8_t> out = downData;
      // The echo is changed in each byte, 0x00 coming back as 0x5A, so it differs from what was
      // sent.
      for (auto& b : out) b ^= 0x5A;
      return answer(0, out);
    }
    case 0xF4: return answer(0, keys[f.byte()]);
    case 0xF5: keys.erase(f.byte()); return answer(0, {0x33});  // the data are not looked at
    case 0xF6: return answer(0, {static_cast<uint8_t>(keys.empty() ? 0 : 1)});
    case 0xF7: {
      uint8_t a = f.byte();
      f.byte();
      uint8_t c = f.byte(), e = f.byte();
      auto key = f.block();
      // A key not sent plain arrives enciphered under the slot's present key.
      auto plain = c == 0xFF ? key : Sm4(keys[a], key, false);
      // Tested before the slot is written, so a refused load keeps the present key. A slot without
      // a key can only be loaded plain, as deciphering under an empty key gives nothing.
      if (!f.ok || plain.size() != 16) return answer(1, {});
      keys[a] = plain;
      std::vector<uint8_t> check;
      // The check bytes are the new key enciphered under itself for 1, or 16 zero bytes enciphered
      // under it for 2.
      if (e == 1) check = Sm4(plain, plain, true);
      if (e == 2) check = Sm4(plain, std::vector<uint8_t>(16, 0), true);
      if (e != 1 && e != 2) return answer(0, empty());
      if (wrongCheck) check[3] ^= 0x01, wrongCheck = false;
      return answer(0, Le32Block(check, check.size()));
    }
    case 0xF9: {
      uint8_t slot = f.byte();
      // The old pair must be freed first, as overwriting the pointer would leak it.
      if (sm2_.count(slot)) EVP_PKEY_free(sm2_[slot]);
      sm2_[slot] = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
      return answer(sm2_[slot] ? 0 : 1, {});
    }
    case 0xFE: {
      auto k = sm2_.find(f.byte());
      if (k == sm2_.end()) return answer(1, {});
      // Room for an uncompressed point: one form byte and two coordinates of 32 bytes.
      std::vector<uint8_t> pub(65);
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(k->second, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(), &n);
      pub.resize(n);
      return answer(0, pub);
    }
    case 0xFA: case 0xFB: {
      auto k = sm2_.find(f.byte());
      auto in = f.block();
      if (k == sm2_.end() || !f.ok) return answer(1, {});
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k->second, nullptr);
      size_t n = 0;
      std::vector<uint8_t> out;
      bool enc = r.command == 0xFA;
      // The call without an output buffer only asks for the size, which may be more than is
      // needed. The second call sets n to the bytes really written, hence the second resize.
      bool ok = (enc ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
                (enc ? EVP_PKEY_encrypt(c, nullptr, &n, in.data(), in.size())
                     : EVP_PKEY_decrypt(c, nullptr, &n, in.data(), in.size())) == 1;
      if (ok) {
        out.resize(n);
        ok = (enc ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                  : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size())) == 1;
        out.resize(n);
      }
      EVP_PKEY_CTX_free(c);
      return answer(ok ? 0 : 1, ok ? out : std::vector<uint8_t>());
    }
    case 0xFC: case 0xFD: {
      auto k = sm2_.find(f.byte());
      auto id = f.block();
      auto data = f.block();
      auto sig = r.command == 0xFD ? f.block() : std::vector<uint8_t>();
      if (k == sm2_.end() || !f.ok) return answer(1, {});
      EVP_MD_CTX* m = EVP_MD_CTX_new();
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k->second, nullptr);
      // SM2 hashes the signer's id ahead of the data, so signing and verifying must use the same
      // one. The context carrying it is attached before the init calls, which would otherwise
      // create their own without it.
      EVP_PKEY_CTX_set1_id(c, id.data(), id.size());
      EVP_MD_CTX_set_pkey_ctx(m, c);
      bool ok;
      std::vector<uint8_t> out;
      if (r.command == 0xFC) {
        size_t n = 0;
        ok = EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, k->second) == 1 &&
             EVP_DigestSign(m, nullptr, &n, data.data(), data.size()) == 1;
        if (ok) {
          out.resize(n);
          ok = EVP_DigestSign(m, out.data(), &n, data.data(), data.size()) == 1;
          out.resize(n);
        }
      } else {
        ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, k->second) == 1 &&
             EVP_DigestVerify(m, sig.data(), sig.size(), data.data(), data.size()) == 1;
      }
      EVP_MD_CTX_free(m);
      // A context attached by EVP_MD_CTX_set_pkey_ctx stays the caller's, so freeing m does not
      // free it.
      EVP_PKEY_CTX_free(c);
      // After a verification out is empty and the status alone carries the verdict.
      return answer(ok ? 0 : 1, out);
    }
    default:
      violations.push_back("unknown chip command " + std::to_string(r.command));
      return answer(1, {});
  }
}

}  // namespace sim
