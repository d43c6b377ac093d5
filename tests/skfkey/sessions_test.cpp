// Session keys wrapped, unwrapped, set and agreed, against the simulated key;
// wrapped keys open with the openssl command line.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "crypto.h"
#include "fixture.h"
#include "key_codes.h"

namespace {

using namespace keytest;

using Bytes = std::vector<uint8_t>;

// Fixed so that a handle given this key must encrypt exactly as the command line does under the
// same sixteen bytes.
const Bytes kSessionKey = FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The tests read a session key only through its effect: a handle hides the key, so encryptWith and
// Ecb encrypt the same 32 bytes and equal output shows equal keys.
class Sessions : public SimKeyContainer {
 protected:
  // A key pair made by the command line, PEM.
  static Bytes NewKey(const std::string& algorithm) {
    // 1024 bits make the modulus and each wrapped key 128 bytes, the length the RSA tests count
    // on. SM2 needs no size option.
    return OpenSsl("genpkey -algorithm " + algorithm + (algorithm == "RSA" ? " -pkeyopt rsa_keygen_bits:1024" : ""));
  }
  // Writes straight into the simulated key's state, so no command is logged. The container must
  // exist already, since at() throws for an unknown name. Type 1 goes with an RSA key and type 2
  // with an SM2 key.
  void giveContainer(const char* name, uint8_t type, const Bytes& pem) {
    auto& c = key.apps.at("APP1").containers.at(name);
    c.type = type;
    c.exchangeKeyPem = Text(pem);
  }
  // The blob's coordinate fields are 64 bytes with the number at the right end, so a 32-byte
  // coordinate starts at offset 32 behind zeros. xy must hold at least 64 bytes, X then Y.
  static ECCPUBLICKEYBLOB EccPublic(const Bytes& xy) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    std::memcpy(b.XCoordinate + 32, xy.data(), 32);
    std::memcpy(b.YCoordinate + 32, xy.data() + 32, 32);
    return b;
  }
  // SM4-ECB under a session key: the key's and the command line's.
  Bytes encryptWith(HANDLE h) {
    // The zeroed parameters ask for no padding, so 32 bytes, two SM4 blocks, give 32 bytes back.
    // The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a
    // value.
    BLOCKCIPHERPARAM p{};
    EXPECT_EQ(SKF_EncryptInit(h, p), SAR_OK);
    Bytes data(32, 0x5C), out(32);
    ULONG n = 32;
    EXPECT_EQ(SKF_Encrypt(h, data.data(), 32, out.data(), &n), SAR_OK);
    return out;
  }
  // Needs the same plain text as encryptWith, 32 bytes of 0x5C; -nopad keeps openssl from adding a
  // third block that the key's output would not have.
  static Bytes Ecb(const Bytes& k) { return OpenSsl("enc -sm4-ecb -nopad -K " + HexKey(k), Bytes(32, 0x5C)); }

};

TEST_F(Sessions, SetSymmKey) {
  HANDLE h = nullptr;
  // Without key bytes the command carries just the four-byte algorithm, hence length 04.
  ASSERT_EQ(SKF_SetSymmKey(dev, nullptr, SGD_SMS4_ECB, &h), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 F8 00 00 00 00 04 00 00 04 01 00 20");
  SKF_CloseHandle(h);
  // With a key the data is 4 + 16 = 20 bytes, hence length 14 in hex.
  ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(kSessionKey.data()), SGD_SMS4_ECB, &h), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 F8 00 00 00 00 14 00 00 04 01 " + Hex(kSessionKey) + " 00 20");
  EXPECT_EQ(Hex(encryptWith(h)), Hex(Ecb(kSessionKey)));
  SKF_CloseHandle(h);
  h = reinterpret_cast<HANDLE>(5);
  // One data byte, then the status 9000 with its low byte first. The status reports success, so
  // the failure comes from the data being too short, and the caller's handle must keep its old
  // value.
  key.answerFor[0xF8] = FromHex("07 00 90");  // no key number
  EXPECT_EQ(SKF_SetSymmKey(dev, nullptr, SGD_SMS4_ECB, &h), SAR_FAIL);
  EXPECT_EQ(h, reinterpret_cast<HANDLE>(5));
  EXPECT_EQ(SKF_SetSymmKey(reinterpret_cast<DEVHANDLE>(-1), nullptr, SGD_SMS4_ECB, &h), SAR_DEVICE_REMOVED);
}

TEST_F(Sessions, RsaWrappedKeyOpensWithTheCommandLine) {
  TempFile pem(NewKey("RSA"));
  auto modulus = OpenSsl("rsa -noout -modulus -in " + pem.path);
  // The output is "Modulus=", 8 characters, then 256 hex digits for 128 bytes and a line end. The
  // slice below relies on that length.
  ASSERT_GT(modulus.size(), 8u + 256);
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = SGD_RSA;
  pub.BitLen = 1024;
  // FromHex is given its bytes separated by spaces, so the unbroken digits are split into pairs
  // first.
  Bytes n = FromHex([&] {
    std::string hex(modulus.begin() + 8, modulus.begin() + 8 + 256), spaced;
    for (size_t i = 0; i < hex.size(); i += 2) spaced += hex.substr(i, 2) + " ";
    return spaced;
  }());
  // Unlike the ECC coordinates, the modulus sits at the start of its field, and the command takes
  // just the 128 bytes that BitLen covers.
  std::memcpy(pub.Modulus, n.data(), 128);
  // 65537 as four bytes, high byte first.
  const BYTE e[4] = {0, 1, 0, 1};
  std::memcpy(pub.PublicExponent, e, 4);
  const RSAPUBLICKEYBLOB before = pub;

  ULONG len = 0;
  HANDLE h = nullptr;
  // A size query still sends the command and makes a handle, so that handle is closed before the
  // variable is used again. The length 90 in hex is 144: 2 + 2 for the numbers, 4 algorithm, 4
  // bits, 128 modulus and 4 exponent.
  ASSERT_EQ(SKF_RSAExportSessionKey(con, SGD_SMS4_ECB, &pub, nullptr, &len, &h), SAR_OK);  // size query
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(lastApdu(), "80 5A 00 00 00 00 90 00 01 00 01 00 00 04 01 00 00 04 00 " + Hex(n) + " 00 01 00 01 01 02");
  SKF_CloseHandle(h);
  Bytes wrapped(128);
  // len still holds the 128 of the query, which is also the size of the buffer.
  ASSERT_EQ(SKF_RSAExportSessionKey(con, SGD_SMS4_ECB, &pub, wrapped.data(), &len, &h), SAR_OK);
  EXPECT_EQ(std::memcmp(&pub, &before, sizeof pub), 0);
  // The test never chose this session key, so it takes it from the wrapped bytes with the private
  // key and then compares what both encrypt.
  auto plain = OpenSsl("pkeyutl -decrypt -inkey " + pem.path + " -pkeyopt rsa_padding_mode:pkcs1", wrapped);
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(Hex(encryptWith(h)), Hex(Ecb(plain)));
  SKF_CloseHandle(h);

  // Checked before any command: a bit length the blob cannot hold.
  key.clearLog();
  // 2056 bits are 257 bytes, one more than the 256-byte modulus field.
  pub.BitLen = 2056;
  EXPECT_EQ(SKF_RSAExportSessionKey(con, SGD_SMS4_ECB, &pub, wrapped.data(), &len, &h), SAR_INVALIDPARAMERR);
  // The bit length is still 2056 here, yet the result is SAR_FAIL: the kind of handle is judged
  // before the key blob.
  EXPECT_EQ(SKF_RSAExportSessionKey(app, SGD_SMS4_ECB, &pub, wrapped.data(), &len, &h), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Sessions, Sm2WrappedKeyOpensWithTheCommandLine) {
  TempFile pem(NewKey("SM2"));
  auto der = OpenSsl("pkey -pubout -outform DER -in " + pem.path);
  ASSERT_GE(der.size(), 64u);
  // The DER form of a public key ends with the uncompressed point, so its last 64 bytes are X and
  // Y.
  ECCPUBLICKEYBLOB pub = EccPublic(Bytes(der.end() - 64, der.end()));
  const ECCPUBLICKEYBLOB before = pub;
  // The fixed part is 164 bytes: 64 for X, 64 for Y, 32 for HASH and 4 for CipherLen. The cipher
  // needs 16 of the remaining 64, and the 0xEE filling shows any write beyond it.
  std::vector<BYTE> blob(164 + 64, 0xEE);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(con, SGD_SMS4_ECB, &pub, cipher, &h), SAR_OK);
  // 4C in hex is 76 data bytes: 2 + 2 + 4 + 64 for the point + 4 for the algorithm.
  EXPECT_EQ(lastApdu(), "80 78 00 00 00 00 4C 00 01 00 01 00 00 01 00 " + Hex(Bytes(der.end() - 64, der.end())) +
                            " 00 00 04 01 00 00");
  EXPECT_EQ(std::memcmp(&pub, &before, sizeof pub), 0);
  EXPECT_EQ(Hex(Bytes(cipher->XCoordinate, cipher->XCoordinate + 32)), Hex(Bytes(32, 0)));
  ULONG cipherLen = cipher->CipherLen;
  ASSERT_EQ(cipherLen, 16u);
  EXPECT_EQ(blob[164 + 16], 0xEE);  // nothing past the cipher
  auto plain = OpenSsl("pkeyutl -decrypt -inkey " + pem.path, CipherDer(*cipher, cipherLen));
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(Hex(encryptWith(h)), Hex(Ecb(plain)));
  SKF_CloseHandle(h);

  // An answer whose cipher would not fit a session key's blob writes nothing.
  std::memset(blob.data(), 0xEE, blob.size());
  // The answer is complete in its own layout: bits, point, HASH, CipherLen, 256 cipher bytes, a
  // two-byte key number and the status. Its cipher length alone must therefore cause the refusal,
  // since a wrapped session key takes 16 bytes.
  key.answerFor[0x78] = FromHex("00 00 01 00");
  key.answerFor[0x78].resize(4 + 64 + 32, 1);
  for (uint8_t b : {0x00, 0x00, 0x01, 0x00}) key.answerFor[0x78].push_back(b);  // CipherLen 256
  key.answerFor[0x78].resize(key.answerFor[0x78].size() + 256 + 2, 2);
  key.answerFor[0x78].push_back(0x00);
  key.answerFor[0x78].push_back(0x90);
  h = nullptr;
  EXPECT_EQ(SKF_ECCExportSessionKey(con, SGD_SMS4_ECB, &pub, cipher, &h), SAR_FAIL);
  EXPECT_EQ(blob[0], 0xEE);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Sessions, ImportIntoAnRsaContainerSendsTheBytesAsTheyAre) {
  Bytes pem = NewKey("RSA");
  giveContainer("C", 1, pem);
  TempFile priv(pem);
  TempFile pub(OpenSsl("pkey -pubout -in " + priv.path));
  auto wrapped = OpenSsl("pkeyutl -encrypt -pubin -inkey " + pub.path + " -pkeyopt rsa_padding_mode:pkcs1", kSessionKey);
  ASSERT_EQ(wrapped.size(), 128u);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(con, SGD_SMS4_ECB, wrapped.data(), 128, &h), SAR_OK);
  // The first command reads the container information, which tells whether to send the bytes
  // unchanged or to rebuild an SM2 blob. In the second, 8C in hex is 140: 2 + 2 + 4 + 4 for the
  // length + 128 wrapped bytes.
  EXPECT_EQ(apdus(), (std::vector<std::string>{"80 4A 00 00 00 00 03 00 01 43 00 0B",
                                               "80 A0 00 00 00 00 8C 00 01 00 01 00 00 04 01 00 00 00 80 " +
                                                   Hex(wrapped) + " 00 00"}));
  EXPECT_EQ(Hex(encryptWith(h)), Hex(Ecb(kSessionKey)));
  SKF_CloseHandle(h);

  key.clearLog();
  std::vector<BYTE> big(1025);
  h = reinterpret_cast<HANDLE>(5);
  // The empty log below shows that 1025 bytes are refused even before the container information is
  // read. The next call has an acceptable length, so there it is the application handle that is
  // refused.
  EXPECT_EQ(SKF_ImportSessionKey(con, SGD_SMS4_ECB, big.data(), 1025, &h), SAR_FAIL);
  EXPECT_EQ(SKF_ImportSessionKey(app, SGD_SMS4_ECB, big.data(), 10, &h), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());
  EXPECT_EQ(h, reinterpret_cast<HANDLE>(5));
}

TEST_F(Sessions, ImportIntoAnSm2ContainerRelaysTheBlob) {
  Bytes pem = NewKey("SM2");
  giveContainer("C", 2, pem);
  TempFile priv(pem);
  TempFile pub(OpenSsl("pkey -pubout -in " + priv.path));
  // openssl writes its cipher text as DER; CipherBlob lays it out as the blob the library takes,
  // 164 fixed bytes and then the cipher.
  Bytes blob = CipherBlob(OpenSsl("pkeyutl -encrypt -pubin -inkey " + pub.path, kSessionKey));
  ASSERT_EQ(blob.size(), 164u + 16);
  const Bytes before = blob;
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(con, SGD_SMS4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h), SAR_OK);
  EXPECT_EQ(blob, before);
  // Bits 256, X and Y as 32-byte numbers, HASH, CipherLen big-endian, Cipher.
  EXPECT_EQ(lastApdu(), "80 A0 00 00 00 00 84 00 01 00 01 00 00 04 01 00 00 00 78 00 00 01 00 " +
                            Hex(Bytes(&blob[32], &blob[64])) + " " + Hex(Bytes(&blob[96], &blob[160])) +
                            " 00 00 00 10 " + Hex(Bytes(&blob[164], &blob[180])) + " 00 00");
  EXPECT_EQ(Hex(encryptWith(h)), Hex(Ecb(kSessionKey)));
  SKF_CloseHandle(h);

  // A non-zero byte before the 32-byte numbers: 512 bits, 64-byte numbers.
  Bytes wide = blob;
  wide[0] = 1;
  key.clearLog();
  // The numbers now take 128 bytes, so the inner length is 4 + 128 + 32 + 4 + 16 = 184, B8 in hex.
  // The key refuses such a point and its code is left open; 68 characters are the first 23 bytes
  // of the command.
  EXPECT_NE(SKF_ImportSessionKey(con, SGD_SMS4_ECB, wide.data(), static_cast<ULONG>(wide.size()), &h), SAR_OK);
  EXPECT_EQ(lastApdu().substr(0, 68), "80 A0 00 00 00 00 C4 00 01 00 01 00 00 04 01 00 00 00 B8 00 00 02 00");
  // A CipherLen past the bytes given is refused before the import command.
  for (ULONG given : {163u, 179u}) {
    key.clearLog();
    EXPECT_EQ(SKF_ImportSessionKey(con, SGD_SMS4_ECB, blob.data(), given, &h), SAR_FAIL);
    EXPECT_EQ(apdus().size(), 1u);  // the container information only
  }
}

TEST_F(Sessions, Sm2KeyAgreementGivesBothSidesOneKey) {
  HCONTAINER sponsor = nullptr, responder = nullptr;
  // The containers are created first because giveContainer looks them up by name.
  ASSERT_EQ(SKF_CreateContainer(app, S("A"), &sponsor), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(app, S("B"), &responder), SAR_OK);
  giveContainer("A", 2, NewKey("SM2"));
  giveContainer("B", 2, NewKey("SM2"));
  ECCPUBLICKEYBLOB pubA = EccPublic(key.exchangePublic("APP1", "A")), pubB = EccPublic(key.exchangePublic("APP1", "B"));
  BYTE idA[] = "ALICE123@YAHOO.COM", idB[] = "BILL456@YAHOO.COM";
  // The expected commands write these numbers as a "0" and one decimal digit, so they must stay
  // below 10.
  const uint16_t a = key.apps.at("APP1").containers.at("A").id, b = key.apps.at("APP1").containers.at("B").id;

  // Clearing here makes the sponsor's 82 command entry 0 of the log, which is read back further
  // down.
  key.clearLog();
  ECCPUBLICKEYBLOB tempA, tempB;
  std::memset(&tempA, 0xEE, sizeof tempA);
  HANDLE agreement = nullptr, keyA = nullptr, keyB = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor, SGD_SMS4_ECB, &tempA, idA, 18, &agreement), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 82 00 00 00 00 1E 00 01 00 0" + std::to_string(a) + " 00 00 04 01 00 00 00 12 " +
                            Hex({idA, idA + 18}) + " 00 00");
  EXPECT_EQ(tempA.BitLen, 256u);
  EXPECT_EQ(Hex({tempA.XCoordinate, tempA.XCoordinate + 32}), Hex(Bytes(32, 0)));
  // The responder gives its own identifier first and the sponsor's second; both sides must feed
  // the same two identifiers into the agreement to reach one key.
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_SMS4_ECB, &pubA, &tempA, &tempB, idB, 17, idA, 18,
                                                   &keyB),
            SAR_OK);
  // The responder sends the sponsor's temporary key exactly as the sponsor's key produced it.
  auto first = key.log()[0].answer;
  auto sent = key.log().back().apdu;
  const std::string head = "80 84 00 00 00 00 BB 00 01 00 0" + std::to_string(b) + " 00 00 04 01 00 00 01 00 " +
                           Hex({pubA.XCoordinate + 32, pubA.XCoordinate + 64}) + " " +
                           Hex({pubA.YCoordinate + 32, pubA.YCoordinate + 64}) + " " +
                           Hex(Bytes(first.begin(), first.begin() + 68));
  // 19 bytes are the 7-byte header, the two numbers, the algorithm and the bit length. The
  // sponsor's public key follows in 64 bytes, then its temporary key with its bit length in 68.
  EXPECT_EQ(Hex(Bytes(sent.begin(), sent.begin() + 19 + 64 + 68)), head);
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, idB, 17, &keyA), SAR_OK);
  auto last = key.log().back().apdu;
  // Application, container, the agreement number in four bytes, then the responder's key.
  EXPECT_EQ(Hex(Bytes(last.begin(), last.begin() + 19)),
            "80 86 00 00 00 00 A5 00 01 00 0" + std::to_string(a) + " 00 00 01 00 00 00 01 00");
  // This command asks for four bytes, so a two-byte key number, enough for the import command, is
  // refused further down.
  EXPECT_EQ(Hex(Bytes(last.end() - 2, last.end())), "00 04");
  EXPECT_EQ(Hex(encryptWith(keyA)), Hex(encryptWith(keyB)));
  EXPECT_EQ(SKF_CloseHandle(keyA), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(keyB), SAR_OK);

  // A refusal of the key makes no handle; the agreement stays valid.
  key.statusFor[0x86] = 0x6A80;
  keyA = reinterpret_cast<HANDLE>(5);
  EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, idB, 17, &keyA), SAR_INVALIDPARAMERR);
  EXPECT_EQ(keyA, reinterpret_cast<HANDLE>(5));
  key.statusFor.clear();
  key.answerFor[0x86] = FromHex("00 07 00 90");  // a key number of two bytes: too short
  EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &pubB, &tempB, idB, 17, &keyA), SAR_FAIL);
  key.answerFor.clear();
  // Cleared so that the code read below must come from the next call, which passes a container
  // handle where an agreement handle belongs.
  tessik::SetLastError(0);
  EXPECT_EQ(SKF_GenerateKeyWithECC(sponsor, &pubB, &tempB, idB, 17, &keyA), SAR_FAIL);
  EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
  SKF_CloseContainer(sponsor);
  SKF_CloseContainer(responder);
}

TEST_F(Sessions, AnswersTooShortForTheirLayoutMakeNothing) {
  // No key material is needed, as the answers below are prepared. Type 1 matters for the import
  // case: an RSA container takes the four bytes as they are, where an SM2 one would expect a whole
  // cipher blob.
  giveContainer("C", 1, {});
  RSAPUBLICKEYBLOB rsa{};
  rsa.BitLen = 1024;
  ECCPUBLICKEYBLOB ecc{};
  ecc.BitLen = 256;
  // A bit length of 256 and a full point, 68 bytes in all. Each case that uses it lacks whatever
  // its command should return after the point.
  Bytes pointOnly = FromHex("00 00 01 00");
  pointOnly.resize(4 + 64, 7);
  Bytes shortPoint = FromHex("00 00 01 00");
  shortPoint.resize(4 + 63, 7);
  // Every prepared answer ends in the success status, so a refusal can come only from the layout
  // of the data.
  auto answer = [](Bytes data) {
    data.push_back(0x00);
    data.push_back(0x90);
    return data;
  };
  std::vector<BYTE> blob(164 + 64, 0xEE), wrapped(16, 0xEE);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  ECCPUBLICKEYBLOB temp;
  BYTE id[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    uint8_t ins;
    Bytes answer;
    std::function<ULONG(HANDLE*)> call;
  } cases[] = {
      {"5A without a key number", 0x5A, answer({0x01}),
       [&](HANDLE* h) {
         ULONG n = 16;
         return SKF_RSAExportSessionKey(con, 1, &rsa, wrapped.data(), &n, h);
       }},
      {"78 without HASH", 0x78, answer(pointOnly), [&](HANDLE* h) { return SKF_ECCExportSessionKey(con, 1, &ecc, cipher, h); }},
      {"78 without its key number", 0x78,
       answer([&] {
         // After the point come 32 bytes of HASH and a CipherLen of 0, 0, 0, 2, then two cipher
         // bytes. The answer ends there, before the key number.
         Bytes v = pointOnly;
         v.resize(v.size() + 32 + 3, 0);
         v.push_back(2);
         v.push_back(9);
         v.push_back(9);
         return v;
       }()),
       [&](HANDLE* h) { return SKF_ECCExportSessionKey(con, 1, &ecc, cipher, h); }},
      {"A0 of one byte", 0xA0, answer({0x01}), [&](HANDLE* h) { return SKF_ImportSessionKey(con, 1, id, 4, h); }},
      {"82 with a short coordinate", 0x82, answer(shortPoint),
       [&](HANDLE* h) { return SKF_GenerateAgreementDataWithECC(con, 1, &temp, id, 4, h); }},
      {"82 without an agreement number", 0x82, answer(pointOnly),
       [&](HANDLE* h) { return SKF_GenerateAgreementDataWithECC(con, 1, &temp, id, 4, h); }},
      {"84 without a key number", 0x84, answer(pointOnly),
       [&](HANDLE* h) { return SKF_GenerateAgreementDataAndKeyWithECC(con, 1, &ecc, &ecc, &temp, id, 4, id, 4, h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key.answerFor.clear();
    // Just the command under test gets the prepared answer; others, such as the container
    // information read before an import, are answered as usual.
    key.answerFor[c.ins] = c.answer;
    std::memset(&temp, 0xEE, sizeof temp);
    HANDLE h = reinterpret_cast<HANDLE>(5);
    EXPECT_EQ(c.call(&h), SAR_FAIL);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(5));
    // blob and wrapped are filled once, before the loop, so a write by one case would show in the
    // later ones too.
    EXPECT_EQ(blob[0], 0xEE);
    EXPECT_EQ(wrapped[0], 0xEE);
    EXPECT_EQ(temp.XCoordinate[0], 0xEE);
  }
}

}  // namespace
