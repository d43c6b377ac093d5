#pragma once
// A simulated key behind the platform's HID interface, connected through the
// library's own exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "key_backends.h"
#include "sim_backends.h"
#include "tessik.h"

namespace keytest {

using sim::FromHex;
using sim::Hex;

class SimKey : public ::testing::Test {
 protected:
  void SetUp() override {
    hid.devices.push_back({&key});
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("hid#sim/key0"), &dev), SAR_OK);
    key.clearLog();
  }
  void TearDown() override {
    SKF_DisConnectDev(dev);
    auto v = key.violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  // The APDUs the key received since the log was cleared.
  std::vector<std::string> apdus() const {
    std::vector<std::string> out;
    for (auto& e : key.log()) out.push_back(Hex(e.apdu));
    return out;
  }
  std::string lastApdu() const {
    auto l = key.log();
    return l.empty() ? std::string() : Hex(l.back().apdu);
  }
  HAPPLICATION createApp(const char* name = "APP1", DWORD fileRights = SECURE_ANYONE_ACCOUNT) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char*>(name), const_cast<char*>("admin123"), 5,
                                    const_cast<char*>("user1234"), 3, fileRights, &app),
              SAR_OK);
    return app;
  }

  sim::KeyModel key;
  sim::KeySimHidBackend hid;
  sim::KeySimScsiBackend scsi;
  sim::ScopedBackends scoped{&hid, &scsi};
  DEVHANDLE dev = nullptr;
};

inline char* S(const char* s) { return const_cast<char*>(s); }

// A file of the test's own, removed when it goes.
struct TempFile {
  explicit TempFile(const std::vector<uint8_t>& bytes = {}) {
    char name[] = "/tmp/skfkey-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      if (!bytes.empty()) (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
};

// Standard output of the openssl command line, the input given as a file.
inline std::vector<uint8_t> OpenSsl(const std::string& args, const std::vector<uint8_t>& input = {}) {
  TempFile in(input);
  std::string cmd = "openssl " + args + " < " + in.path + " 2>/dev/null";
  std::vector<uint8_t> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
    pclose(p);
  }
  return out;
}

// Bytes as the command line takes a key: hex digits without spaces.
inline std::string HexKey(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// DER of an SM2 cipher text: SEQUENCE {INTEGER x, INTEGER y, OCTET STRING
// hash, OCTET STRING cipher}, every length under 128.
inline std::vector<uint8_t> CipherDer(const ECCCIPHERBLOB& c, size_t cipherLen) {
  std::vector<uint8_t> body;
  for (const BYTE* v : {c.XCoordinate + 32, c.YCoordinate + 32}) {
    std::vector<uint8_t> n(v, v + 32);
    while (n.size() > 1 && n[0] == 0 && !(n[1] & 0x80)) n.erase(n.begin());
    if (n[0] & 0x80) n.insert(n.begin(), 0);
    body.push_back(0x02);
    body.push_back(static_cast<uint8_t>(n.size()));
    body.insert(body.end(), n.begin(), n.end());
  }
  body.push_back(0x04);
  body.push_back(32);
  body.insert(body.end(), c.HASH, c.HASH + 32);
  body.push_back(0x04);
  body.push_back(static_cast<uint8_t>(cipherLen));
  body.insert(body.end(), c.Cipher, c.Cipher + cipherLen);
  std::vector<uint8_t> der(2 + body.size());
  der[0] = 0x30;
  der[1] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), der.begin() + 2);
  return der;
}

// The blob of such a DER cipher text, in a buffer of 164 + cipher bytes.
inline std::vector<uint8_t> CipherBlob(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> blob(164, 0);
  size_t at = 2;
  for (size_t field = 0; field < 4; ++field) {
    size_t n = der.at(at + 1);
    const uint8_t* v = &der.at(at + 2);
    at += 2 + n;
    if (field < 2) {
      while (n > 32) ++v, --n;
      std::memcpy(&blob[field * 64 + 64 - n], v, n);
    } else if (field == 2) {
      std::memcpy(&blob[128], v, 32);
    } else {
      uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(&blob[160], &len, 4);
      blob.insert(blob.end(), v, v + n);
    }
  }
  return blob;
}

// DER of an SM2 signature, SEQUENCE {INTEGER r, INTEGER s}, from 32-byte numbers.
inline std::vector<uint8_t> SignatureDer(const uint8_t* r, const uint8_t* s) {
  std::vector<uint8_t> body;
  for (const uint8_t* v : {r, s}) {
    std::vector<uint8_t> n(v, v + 32);
    while (n.size() > 1 && n[0] == 0 && !(n[1] & 0x80)) n.erase(n.begin());
    if (n[0] & 0x80) n.insert(n.begin(), 0);
    body.push_back(0x02);
    body.push_back(static_cast<uint8_t>(n.size()));
    body.insert(body.end(), n.begin(), n.end());
  }
  body.insert(body.begin(), {0x30, static_cast<uint8_t>(body.size())});
  return body;
}

// r and s of such a DER signature, 32 bytes each.
inline std::vector<uint8_t> SignatureNumbers(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> rs(64, 0);
  size_t at = 2;
  for (size_t i = 0; i < 2 && at + 2 <= der.size(); ++i) {
    size_t n = der[at + 1];
    const uint8_t* v = &der[at + 2];
    at += 2 + n;
    while (n > 32) ++v, --n;
    std::memcpy(&rs[i * 32 + 32 - n], v, n);
  }
  return rs;
}

// An SM2 public key X || Y as the command line reads it (DER SubjectPublicKeyInfo).
inline std::vector<uint8_t> Sm2PublicDer(const std::vector<uint8_t>& xy) {
  std::vector<uint8_t> der = FromHex("30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D 03 42 00 04");
  der.insert(der.end(), xy.begin(), xy.end());
  return der;
}

// The public key of an RSA blob in DER, made by the command line from the
// modulus and exponent.
inline std::vector<uint8_t> RsaPublicDer(const RSAPUBLICKEYBLOB& b) {
  std::vector<uint8_t> n(b.Modulus, b.Modulus + b.BitLen / 8), e(b.PublicExponent, b.PublicExponent + 4);
  std::string conf = "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n"
                     "[alg]\noid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:0x" +
                     HexKey(n) + "\ne=INTEGER:0x" + HexKey(e) + "\n";
  TempFile cfg(std::vector<uint8_t>(conf.begin(), conf.end()));
  return OpenSsl("asn1parse -genconf " + cfg.path + " -noout -out /dev/stdout");
}

// A simulated key with application APP1 open and its container "C" made;
// the log cleared after that.
class SimKeyContainer : public SimKey {
 protected:
  void SetUp() override {
    SimKey::SetUp();
    app = createApp();
    ASSERT_EQ(SKF_CreateContainer(app, S("C"), &con), SAR_OK);
    cid = key.apps.at("APP1").containers.at("C").id;
    key.clearLog();
  }
  void TearDown() override {
    SKF_CloseContainer(con);
    SKF_CloseApplication(app);
    SimKey::TearDown();
  }
  // Application and container numbers as the commands carry them, in hex.
  std::string numbers() const { return "00 01 00 0" + std::to_string(cid); }

  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  uint16_t cid = 0;
};

}  // namespace keytest
