// SM2 key pairs, signatures, encryption and operations with given keys
// against the simulated key; signatures and cipher texts cross-checked with
// the openssl command line.
#include <cstring>
#include <functional>
#include <string>

#include "fixture.h"
#include "key_codes.h"

namespace {

using namespace keytest;
using Bytes = std::vector<uint8_t>;

// The identifier is hashed into Z, so digestFor and the command line must both use this one, or
// their signatures would not verify for each other.
const std::string kId = "1234567812345678";  // the default distinguishing identifier
const Bytes kMessage = {'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'};
// Compared whole, line end included, with what openssl prints on success.
const std::string kVerified = "Signature Verified Successfully\n";

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// By default this gives the 32-byte number at the right end of a 64-byte field; from 0 gives the
// whole field, so that the zeros before the number can be checked too.
Bytes Field(const BYTE* f, size_t from = 32) { return Bytes(f + from, f + 64); }

// Takes X || Y as the command line gives it, at least 64 bytes, and leaves the first 32 bytes of
// each field zero. Xy is the reverse.
ECCPUBLICKEYBLOB PublicBlob(const Bytes& xy) {
  ECCPUBLICKEYBLOB b{};
  b.BitLen = 256;
  std::memcpy(b.XCoordinate + 32, xy.data(), 32);
  std::memcpy(b.YCoordinate + 32, xy.data() + 32, 32);
  return b;
}
Bytes Xy(const ECCPUBLICKEYBLOB& b) {
  Bytes xy = Field(b.XCoordinate), y = Field(b.YCoordinate);
  xy.insert(xy.end(), y.begin(), y.end());
  return xy;
}

// A key pair of the command line: its PEM file, public X || Y and private blob.
struct CliKey {
  // The body reads the key back through pem.path, which works because pem is initialised before
  // the body runs. The public point is the last 64 bytes of its DER form, and d goes to the right
  // end of its 64-byte field.
  CliKey() : pem(OpenSsl("genpkey -algorithm SM2")) {
    Bytes pub = OpenSsl("pkey -pubout -outform DER -in " + pem.path);
    xy.assign(pub.end() - 64, pub.end());
    Bytes der = OpenSsl("pkey -outform DER -in " + pem.path);  // 30 77 02 01 01 04 20, then d
    priv.BitLen = 256;
    std::memcpy(priv.PrivateKey + 32, &der.at(7), 32);
  }
  TempFile pem;
  Bytes xy;
  ECCPRIVATEKEYBLOB priv{};
};

// Whether the command line accepts an SM2 signature over the message.
std::string CliVerify(const Bytes& xy, const ECCSIGNATUREBLOB& sig, const Bytes& message) {
  // openssl gets the message and hashes Z and M itself, while the library gets a finished digest;
  // agreement therefore also confirms the digest of digestFor. Just the right halves of r and s go
  // into the DER signature.
  TempFile pub(Sm2PublicDer(xy)), s(SignatureDer(sig.r + 32, sig.s + 32));
  return Text(OpenSsl("pkeyutl -verify -pubin -keyform DER -inkey " + pub.path + " -rawin -digest sm3 -pkeyopt distid:" +
                          kId + " -sigfile " + s.path,
                      message));
}

class Sm2 : public SimKeyContainer {
 protected:
  // e = SM3(Z || M) for a public key, computed by the key through the library.
  Bytes digestFor(ECCPUBLICKEYBLOB pub, const Bytes& message) {
    HANDLE h = nullptr;
    Bytes e(32);
    ULONG n = 32;
    EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(const_cast<char*>(kId.data())),
                             static_cast<ULONG>(kId.size()), &h),
              SAR_OK);
    EXPECT_EQ(SKF_Digest(h, const_cast<BYTE*>(message.data()), static_cast<ULONG>(message.size()), e.data(), &n),
              SAR_OK);
    SKF_CloseHandle(h);
    // Drops the digest's commands, so a test's log starts with its next call. Check earlier log
    // entries before calling this.
    key.clearLog();
    return e;
  }

};

TEST_F(Sm2, GeneratedKeySignsWhatTheCommandLineVerifies) {
  ECCPUBLICKEYBLOB pub;
  // The 0xEE filling makes the zero checks below meaningful: the library itself has to write the
  // 32 zeros before each coordinate.
  std::memset(&pub, 0xEE, sizeof pub);
  EXPECT_EQ(SKF_GenECCKeyPair(app, 0x00020800, &pub), SAR_NOTSUPPORTYETERR);  // checked before the handle
  EXPECT_TRUE(key.log().empty());
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
  auto log = key.log();
  ASSERT_EQ(log.size(), 1u);
  // Eight data bytes: four for the application and container numbers and four for the bit length,
  // 256.
  EXPECT_EQ(Hex(log[0].apdu), "80 70 00 00 00 00 08 " + numbers() + " 00 00 01 00 01 00");
  // Making a key pair is given 20 seconds, as are signing and decrypting with a given private key
  // further down.
  EXPECT_EQ(log[0].sendTimeoutMs, 20000);
  EXPECT_EQ(pub.BitLen, 256u);
  // 32 bytes print as 32 * 3 - 1 = 95 characters, two digits each with a space between.
  EXPECT_EQ(Hex(Field(pub.XCoordinate, 0)).substr(0, 95), Hex(Bytes(32, 0)));
  EXPECT_EQ(Hex(Field(pub.YCoordinate, 0)).substr(0, 95), Hex(Bytes(32, 0)));
  EXPECT_EQ(Hex(Xy(pub)), Hex(Bytes(log[0].answer.begin(), log[0].answer.begin() + 64)));

  key.clearLog();
  ECCPUBLICKEYBLOB exported;
  ULONG len = sizeof exported;
  // Any non-zero flag asks for the signing pair, sent as 00 after the instruction byte; FALSE asks
  // for the encryption pair and sends 01. The length is 4 + 64 + 64 = 132.
  ASSERT_EQ(SKF_ExportPublicKey(con, 5, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
  EXPECT_EQ(len, 132u);
  EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);
  EXPECT_EQ(apdus(), (std::vector<std::string>{"80 4A 00 00 00 00 03 00 01 43 00 0B", "80 88 00 00 00 00 04 " + numbers()}));

  // Placed after the log checks above, since digestFor empties the log.
  Bytes e = digestFor(pub, kMessage);
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0xEE, sizeof sig);
  ASSERT_EQ(SKF_ECCSignData(con, e.data(), 32, &sig), SAR_OK);
  // 24 in hex is 36 data bytes: the two container numbers in 4 and the digest in 32.
  EXPECT_EQ(lastApdu(), "80 74 02 00 00 00 24 " + numbers() + " " + Hex(e) + " 00 00");
  EXPECT_EQ(Hex(Field(sig.r, 0)).substr(0, 95), Hex(Bytes(32, 0)));
  EXPECT_EQ(Hex(Field(sig.s, 0)).substr(0, 95), Hex(Bytes(32, 0)));
  EXPECT_EQ(CliVerify(Xy(pub), sig, kMessage), kVerified);
  // Verification takes the device rather than the container, because the public key is passed in.
  EXPECT_EQ(SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
  // Byte 40 lies in the number half of the field, 32 to 63, so one flipped bit changes s itself,
  // and both verifiers must refuse it.
  sig.s[40] ^= 0x04;
  EXPECT_NE(CliVerify(Xy(pub), sig, kMessage), kVerified);
  EXPECT_EQ(SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_FAIL);
}

TEST_F(Sm2, CommandLineSignatureVerifiesThroughTheLibrary) {
  CliKey k;
  ECCPUBLICKEYBLOB pub = PublicBlob(k.xy);
  const ECCPUBLICKEYBLOB before = pub;
  Bytes der = OpenSsl("pkeyutl -sign -inkey " + k.pem.path + " -rawin -digest sm3 -pkeyopt distid:" + kId, kMessage);
  // The DER signature is unpacked to r || s, 64 bytes, so that each half can go to the right end
  // of its field.
  Bytes rs = SignatureNumbers(der), e = digestFor(pub, kMessage);
  ECCSIGNATUREBLOB sig{};
  std::memcpy(sig.r + 32, rs.data(), 32);
  std::memcpy(sig.s + 32, rs.data() + 32, 32);
  const ECCSIGNATUREBLOB sigBefore = sig;
  ASSERT_EQ(SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
  ASSERT_EQ(SKF_ExtECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
  auto log = key.log();
  // Exactly the two verify commands, as digestFor has cleared its own.
  ASSERT_EQ(log.size(), 2u);
  // BitLen, X, Y, the data's length and the data, r, s; no Le.
  EXPECT_EQ(Hex(log[0].apdu), "80 76 00 00 00 00 A8 00 00 01 00 " + Hex(k.xy) + " 00 00 00 20 " + Hex(e) + " " + Hex(rs));
  // Both verify functions send the same bytes, so a change to the format has to reach both.
  EXPECT_EQ(log[1].apdu, log[0].apdu);
  EXPECT_EQ(std::memcmp(&pub, &before, sizeof pub), 0);
  EXPECT_EQ(std::memcmp(&sig, &sigBefore, sizeof sig), 0);
  sig.r[63] ^= 1;
  EXPECT_EQ(SKF_ExtECCVerify(dev, &pub, e.data(), 32, &sig), SAR_FAIL);

  // The same private key, given to the key, signs what the command line verifies.
  ECCSIGNATUREBLOB mine;
  std::memset(&mine, 0xEE, sizeof mine);
  const ECCPRIVATEKEYBLOB privBefore = k.priv;
  key.clearLog();
  ASSERT_EQ(SKF_ExtECCSign(dev, &k.priv, e.data(), 32, &mine), SAR_OK);
  // 44 in hex is 68, the size of the private blob, which is sent as it lies in memory: its bit
  // length goes low byte first as 00 01 00 00, unlike the lengths around it. In all 4 + 68 + 4 +
  // 32 = 108, 6C in hex.
  EXPECT_EQ(lastApdu(), "80 E9 00 00 00 00 6C 00 00 00 44 00 01 00 00 " + Hex(Bytes(32, 0)) + " " +
                            Hex(Field(k.priv.PrivateKey)) + " 00 00 00 20 " + Hex(e) + " 00 00");
  EXPECT_EQ(key.log()[0].sendTimeoutMs, 20000);
  EXPECT_EQ(std::memcmp(&k.priv, &privBefore, sizeof privBefore), 0);
  EXPECT_EQ(Hex(Field(mine.r, 0)).substr(0, 95), Hex(Bytes(32, 0)));
  EXPECT_EQ(CliVerify(k.xy, mine, kMessage), kVerified);
  mine.r[50] ^= 0x20;
  EXPECT_NE(CliVerify(k.xy, mine, kMessage), kVerified);
}

TEST_F(Sm2, CipherTextsCrossWithTheCommandLineBothWays) {
  CliKey k;
  ECCPUBLICKEYBLOB pub = PublicBlob(k.xy);
  const Bytes plain = {'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n', ' ', 's', 't', 'a', 'n', 'd', 'a', 'r', 'd'};
  const ULONG n = static_cast<ULONG>(plain.size());

  // The library's cipher text opens with the command line.
  Bytes blob(164 + n + 4, 0xEE);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(dev, &pub, const_cast<BYTE*>(plain.data()), n, cipher), SAR_OK);
  // 5B in hex is 91: 4 + 64 for the key, 4 for the length and 19 of plain text.
  EXPECT_EQ(lastApdu(), "80 7A 00 00 00 00 5B 00 00 01 00 " + Hex(k.xy) + " 00 00 00 13 " + Hex(plain) + " 00 00");
  EXPECT_EQ(cipher->CipherLen, n);
  EXPECT_EQ(Hex(Field(cipher->XCoordinate, 0)).substr(0, 95), Hex(Bytes(32, 0)));
  EXPECT_EQ(blob[164 + n], 0xEE);
  EXPECT_EQ(OpenSsl("pkeyutl -decrypt -inkey " + k.pem.path, CipherDer(*cipher, n)), plain);
  // A copy is altered because the intact blob is decrypted through the library next. SM2
  // decryption recomputes the hash over the plain text, so one changed cipher bit makes openssl
  // give no output.
  Bytes flipped = blob;
  reinterpret_cast<ECCCIPHERBLOB*>(flipped.data())->Cipher[3] ^= 1;
  EXPECT_TRUE(OpenSsl("pkeyutl -decrypt -inkey " + k.pem.path, CipherDer(*reinterpret_cast<ECCCIPHERBLOB*>(flipped.data()), n)).empty());

  // And back through the library with the private key.
  Bytes out(64, 0xEE);
  // Holds the room in out on the way in and the plain text's length on the way back.
  ULONG len = 64;
  ASSERT_EQ(SKF_ExtECCDecrypt(dev, &k.priv, cipher, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);

  // The command line's cipher text opens through the library.
  Bytes theirs = CipherBlob(OpenSsl("pkeyutl -encrypt -pubin -keyform DER -inkey " +
                                    TempFile(Sm2PublicDer(k.xy)).path, plain));
  ASSERT_EQ(theirs.size(), 164u + n);
  const Bytes theirsBefore = theirs;
  auto* c = reinterpret_cast<ECCCIPHERBLOB*>(theirs.data());
  key.clearLog();
  // With no output buffer the call just reports the length, 19, even when len comes in as 0.
  len = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(dev, &k.priv, c, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, n);
  len = 64;
  ASSERT_EQ(SKF_ExtECCDecrypt(dev, &k.priv, c, out.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
  EXPECT_EQ(theirs, theirsBefore);
  // 68 and the private blob as held, CipherLen + 100, X, Y, HASH, CipherLen, Cipher.
  EXPECT_EQ(lastApdu(), "80 EA 00 00 00 00 C3 00 00 00 44 00 01 00 00 " + Hex(Bytes(32, 0)) + " " +
                            Hex(Field(k.priv.PrivateKey)) + " 00 00 00 77 " + Hex(Bytes(&theirs[32], &theirs[64])) +
                            " " + Hex(Bytes(&theirs[96], &theirs[160])) + " 00 00 00 13 " +
                            Hex(Bytes(&theirs[164], &theirs[164 + n])) + " 00 00");
  EXPECT_EQ(key.log()[0].sendTimeoutMs, 20000);
  // HASH alone is changed; the cipher still decrypts, but the plain text no longer matches it, so
  // the key must refuse.
  c->HASH[0] ^= 0x80;
  EXPECT_NE(SKF_ExtECCDecrypt(dev, &k.priv, c, out.data(), &len), SAR_OK);
}

TEST_F(Sm2, ImportedEnvelopeBecomesTheEncryptionPair) {
  ECCPUBLICKEYBLOB signPub;
  // The container needs its signing pair first: the envelope's symmetric key is encrypted to that
  // public key, and the key opens it with the private half.
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2, &signPub), SAR_OK);
  CliKey pair;
  const Bytes symm = FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  // The private key is encrypted as the blob holds it, 32 zeros and then d, so the 64 bytes make
  // four SM4 blocks without padding.
  Bytes field(32, 0);
  field.insert(field.end(), pair.priv.PrivateKey + 32, pair.priv.PrivateKey + 64);
  Bytes encryptedKey = OpenSsl("enc -sm4-ecb -nopad -K " + HexKey(symm), field);
  ASSERT_EQ(encryptedKey.size(), 64u);
  Bytes wrapped = CipherBlob(OpenSsl("pkeyutl -encrypt -pubin -keyform DER -inkey " +
                                     TempFile(Sm2PublicDer(Xy(signPub))).path, symm));
  ASSERT_EQ(wrapped.size(), 164u + 16);
  // The part before the cipher blob is three 4-byte fields, 64 bytes of encrypted private key and
  // the 132-byte public blob: 208. The cipher blob follows directly, so just these bytes of head
  // are copied.
  Bytes env(208);
  ENVELOPEDKEYBLOB head{};
  head.Version = 1;
  head.ulSymmAlgID = SGD_SMS4_ECB;
  head.ulBits = 256;
  std::memcpy(head.cbEncryptedPriKey, encryptedKey.data(), 64);
  head.PubKey = PublicBlob(pair.xy);
  std::memcpy(env.data(), &head, 208);
  env.insert(env.end(), wrapped.begin(), wrapped.end());
  const Bytes before = env;

  key.clearLog();
  ASSERT_EQ(SKF_ImportECCKeyPair(con, reinterpret_cast<PENVELOPEDKEYBLOB>(env.data())), SAR_OK);
  EXPECT_EQ(env, before);
  // The data length passes 255, so it takes the three-byte form 00 01 0C, 268 bytes. X, Y, HASH
  // and the cipher of the wrapped key come first, then the new public key and the encrypted
  // private key with its length.
  EXPECT_EQ(lastApdu(), "80 72 00 00 00 01 0C " + numbers() + " 00 04 02 00 00 00 04 01 00 00 01 00 " +
                            Hex(Bytes(&wrapped[32], &wrapped[64])) + " " + Hex(Bytes(&wrapped[96], &wrapped[160])) +
                            " 00 00 00 10 " + Hex(Bytes(&wrapped[164], &wrapped[180])) + " 00 00 01 00 " +
                            Hex(pair.xy) + " 00 00 00 40 " + Hex(encryptedKey));
  ECCPUBLICKEYBLOB exchange;
  ULONG len = sizeof exchange;
  ASSERT_EQ(SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&exchange), &len), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 88 01 00 00 00 04 " + numbers());
  // The exported encryption key must equal the command line's pair, which shows that the import
  // did not touch the signing pair's place.
  EXPECT_EQ(Hex(Xy(exchange)), Hex(pair.xy));

  // An envelope under another key is the key's to refuse.
  env[208 + 170] ^= 1;
  // The changed byte is the seventh of the cipher, 164 + 6, so the symmetric key fails its hash.
  // The library passes the command on and the key decides, so no exact code is expected.
  EXPECT_NE(SKF_ImportECCKeyPair(con, reinterpret_cast<PENVELOPEDKEYBLOB>(env.data())), SAR_OK);
}

TEST_F(Sm2, RefusalsSendNothing) {
  ECCPUBLICKEYBLOB pub{}, wide{};
  pub.BitLen = 256;
  // 520 bits are 65 bytes, one more than a 64-byte coordinate field holds.
  wide.BitLen = 520;
  ECCPRIVATEKEYBLOB priv{};
  priv.BitLen = 256;
  ECCSIGNATUREBLOB sig{};
  // 4100 bytes of data alone exceed the 4096 bytes a whole command may have.
  Bytes data(32, 1), big(4100, 1), blob(164 + 32, 0);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  ULONG len = 32;
  DEVHANDLE gone = reinterpret_cast<DEVHANDLE>(-1);
  ENVELOPEDKEYBLOB env{};
  env.ulBits = 520;
  // Each expected code also fixes an order of checks: SM9 is refused for its algorithm even with a
  // null handle. A missing device gives SAR_DEVICE_REMOVED when verifying or encrypting, but
  // SAR_FAIL when signing with a given key.
  struct Case {
    const char* what;
    std::function<ULONG()> call;
    ULONG expected;
  } cases[] = {
      {"generate SM9", [&] { return SKF_GenECCKeyPair(nullptr, 0x00020800, &pub); }, SAR_NOTSUPPORTYETERR},
      {"generate on an application", [&] { return SKF_GenECCKeyPair(app, SGD_SM2, &pub); }, SAR_FAIL},
      {"sign on an application", [&] { return SKF_ECCSignData(app, data.data(), 32, &sig); }, SAR_FAIL},
      {"import on an application", [&] { return SKF_ImportECCKeyPair(app, &env); }, SAR_FAIL},
      {"import a 520-bit envelope", [&] { return SKF_ImportECCKeyPair(con, &env); }, SAR_INVALIDPARAMERR},
      {"sign data no command holds", [&] { return SKF_ECCSignData(con, big.data(), 4100, &sig); }, SAR_INDATALENERR},
      {"verify without a key", [&] { return SKF_ECCVerify(dev, nullptr, data.data(), 32, &sig); }, SAR_INVALIDPARAMERR},
      {"verify without data", [&] { return SKF_ExtECCVerify(dev, &pub, nullptr, 32, &sig); }, SAR_INVALIDPARAMERR},
      {"verify without a signature", [&] { return SKF_ECCVerify(dev, &pub, data.data(), 32, nullptr); },
       SAR_INVALIDPARAMERR},
      {"verify on no device", [&] { return SKF_ECCVerify(gone, &pub, data.data(), 32, &sig); }, SAR_DEVICE_REMOVED},
      {"verify with a 520-bit key", [&] { return SKF_ECCVerify(dev, &wide, data.data(), 32, &sig); }, SAR_INVALIDPARAMERR},
      {"encrypt on no device", [&] { return SKF_ExtECCEncrypt(gone, &pub, data.data(), 32, cipher); }, SAR_DEVICE_REMOVED},
      {"encrypt for a 520-bit key", [&] { return SKF_ExtECCEncrypt(dev, &wide, data.data(), 32, cipher); },
       SAR_INVALIDPARAMERR},
      {"encrypt without a blob", [&] { return SKF_ExtECCEncrypt(dev, &pub, data.data(), 32, nullptr); },
       SAR_INVALIDPARAMERR},
      {"sign with a given key on no device", [&] { return SKF_ExtECCSign(gone, &priv, data.data(), 32, &sig); }, SAR_FAIL},
      {"sign without a key", [&] { return SKF_ExtECCSign(dev, nullptr, data.data(), 32, &sig); }, SAR_INVALIDPARAMERR},
      {"decrypt with a 0-bit key",
       [&] {
         ECCPRIVATEKEYBLOB none{};
         return SKF_ExtECCDecrypt(dev, &none, cipher, data.data(), &len);
       },
       SAR_INVALIDPARAMERR},
      {"decrypt a cipher no command holds",
       [&] {
         // This changes the shared blob, which has room for just 32 cipher bytes, so the case must
         // stay last. The call gets a buffer that really holds the 4000 bytes its CipherLen
         // states.
         cipher->CipherLen = 4000;
         Bytes room(164 + 4000);
         std::memcpy(room.data(), blob.data(), 164);
         return SKF_ExtECCDecrypt(dev, &priv, reinterpret_cast<ECCCIPHERBLOB*>(room.data()), data.data(), &len);
       },
       SAR_INDATALENERR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
    // The log is not cleared between cases, so it has to stay empty through the whole table.
    EXPECT_TRUE(key.log().empty());
  }
}

TEST_F(Sm2, CommandsOfUpTo4096BytesReachTheKey) {
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  ECCSIGNATUREBLOB sig{};
  Bytes data(4096, 1);
  Bytes blob(164 + 4096, 0);
  struct Case {
    const char* what;
    std::function<ULONG(ULONG)> call;
    // What is subtracted is the rest of the command. Signing: 7 header + 4 numbers + 2 at the end
    // = 13. Verifying: 7 + 4 + 64 + 4 + 64 = 143. Encrypting: 7 + 4 + 64 + 4 + 2 = 81.
    ULONG longest;  // the data length that makes a command of 4096 bytes
  } cases[] = {
      {"sign", [&](ULONG n) { return SKF_ECCSignData(con, data.data(), n, &sig); }, 4096 - 13},
      {"verify", [&](ULONG n) { return SKF_ECCVerify(dev, &pub, data.data(), n, &sig); }, 4096 - 143},
      {"encrypt",
       [&](ULONG n) { return SKF_ExtECCEncrypt(dev, &pub, data.data(), n, reinterpret_cast<ECCCIPHERBLOB*>(blob.data())); },
       4096 - 81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key.clearLog();
    // One byte more would make 4097, which must be refused before anything is sent.
    EXPECT_EQ(c.call(c.longest + 1), SAR_INDATALENERR);
    EXPECT_TRUE(key.log().empty());
    // The result is ignored: the public key is all zeros and this test made no key pair, so the
    // key may well refuse. What counts is that one command of full length arrives.
    c.call(c.longest);
    ASSERT_EQ(key.log().size(), 1u);
    EXPECT_EQ(key.log()[0].apdu.size(), 4096u);
  }
}

TEST_F(Sm2, FailedOrMisshapenAnswersLeaveOutputsAlone) {
  CliKey k;
  ECCPUBLICKEYBLOB pub = PublicBlob(k.xy);
  // Adds the success status, so that the prepared answers can fail only by their shape.
  auto answer = [](Bytes data) {
    data.push_back(0x00);
    data.push_back(0x90);
    return data;
  };
  Bytes data(32, 7);

  // The signature blob is cleared before the command, also when it fails.
  ECCSIGNATUREBLOB sig;
  std::memset(&sig, 0xEE, sizeof sig);
  key.statusFor[0x74] = 0x6A80;
  EXPECT_EQ(SKF_ECCSignData(con, data.data(), 32, &sig), SAR_INVALIDPARAMERR);
  // Zero rather than 0xEE: after a failed signature the caller finds a cleared blob, not its old
  // contents.
  EXPECT_EQ(sig.r[0], 0);
  key.statusFor.clear();
  key.answerFor[0xE9] = answer(FromHex("00 00 01 00 01 02"));  // r and s missing
  std::memset(&sig, 0xEE, sizeof sig);
  EXPECT_EQ(SKF_ExtECCSign(dev, &k.priv, data.data(), 32, &sig), SAR_FAIL);
  EXPECT_EQ(sig.s[63], 0);

  // Key generation writes the blob only on success.
  ECCPUBLICKEYBLOB out;
  std::memset(&out, 0xEE, sizeof out);
  // One byte short of the 64 that X and Y need.
  key.answerFor[0x70] = answer(Bytes(63, 1));
  EXPECT_EQ(SKF_GenECCKeyPair(con, SGD_SM2, &out), SAR_FAIL);
  key.statusFor[0x70] = 0x6A82;
  key.answerFor.clear();
  EXPECT_NE(SKF_GenECCKeyPair(con, SGD_SM2, &out), SAR_OK);
  // Covers both failures above, the short answer and the refusal, as the blob is not refilled
  // between them.
  EXPECT_EQ(out.BitLen, 0xEEEEEEEEu);
  key.statusFor.clear();

  // A cipher longer than the plain text would run past the caller's blob.
  Bytes blob(164 + 32, 0xEE);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  // Bits, point and HASH take 100 bytes, then CipherLen says 33 and 33 bytes follow. The answer
  // agrees with itself, so the refusal must come from comparing it with the 32 bytes of plain
  // text.
  Bytes longer = FromHex("00 00 01 00");
  longer.resize(4 + 64 + 32, 3);
  for (uint8_t b : {0, 0, 0, 33}) longer.push_back(b);
  longer.resize(longer.size() + 33, 4);
  key.answerFor[0x7A] = answer(longer);
  EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub, data.data(), 32, cipher), SAR_FAIL);
  longer.resize(longer.size() - 2);
  // Index 103 is the low byte of CipherLen. The length now fits the caller's blob, but the answer
  // ends one byte before it.
  longer[4 + 64 + 32 + 3] = 32;  // CipherLen 32, only 31 bytes of cipher
  key.answerFor[0x7A] = answer(longer);
  EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub, data.data(), 32, cipher), SAR_FAIL);
  // Unlike the signature blob, the cipher blob is not cleared beforehand: both failures leave
  // every byte as it was.
  EXPECT_EQ(blob, Bytes(164 + 32, 0xEE));
}

}  // namespace
