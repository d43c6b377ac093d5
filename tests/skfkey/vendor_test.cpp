// External RSA operations, raw RSA with a container's key pairs, key-pair
// transfer and the SM2 pre-processing digest against the simulated key; RSA
// results cross-checked with the openssl command line.
#include <cstring>
#include <functional>
#include <string>

#include "fixture.h"
#include "key_codes.h"

namespace {

using namespace keytest;
using Bytes = std::vector<uint8_t>;

// A number below any 1024-bit modulus, one block long.
Bytes Block(uint8_t fill) {
  // 128 bytes are 1024 bits. The zero first byte keeps the number below 2^1016, and raw RSA gives
  // a block back only if it is smaller than the modulus.
  Bytes b(128, fill);
  b[0] = 0;
  return b;
}

RSAPUBLICKEYBLOB PublicOf(const RSAPRIVATEKEYBLOB& p) {
  RSAPUBLICKEYBLOB b{};
  b.AlgID = p.AlgID;
  b.BitLen = p.BitLen;
  std::memcpy(b.Modulus, p.Modulus, sizeof b.Modulus);
  std::memcpy(b.PublicExponent, p.PublicExponent, 4);
  return b;
}

// The public operation of the command line on a block, no padding.
Bytes CliPublic(const RSAPUBLICKEYBLOB& pub, const Bytes& block) {
  // The key file is held in a named variable so that it still exists while the command line runs.
  TempFile der(RsaPublicDer(pub));
  return OpenSsl("pkeyutl -verifyrecover -pubin -keyform DER -inkey " + der.path + " -pkeyopt rsa_padding_mode:none",
                 block);
}

// Adds a second container, D, to the application the base fixture opens. It is created after the
// base set-up, which supplies app, and closed before the base tear-down. Clearing the log last
// lets tests read key.log()[0] as their own first command.
class Vendor : public SimKeyContainer {
 protected:
  void SetUp() override {
    SimKeyContainer::SetUp();
    ASSERT_EQ(SKF_CreateContainer(app, S("D"), &other), SAR_OK);
    key.clearLog();
  }
  void TearDown() override {
    SKF_CloseContainer(other);
    SimKeyContainer::TearDown();
  }

  HCONTAINER other = nullptr;
};

TEST_F(Vendor, ExternalKeyOperationsInvertEachOther) {
  RSAPRIVATEKEYBLOB priv;
  // The 0xEE filling makes fields the call did not write recognisable.
  std::memset(&priv, 0xEE, sizeof priv);
  ASSERT_EQ(SKF_GenExtRSAKey(dev, 1024, &priv), SAR_OK);
  // After the header come the length 00 00 04 and the modulus bits as four bytes, 00 00 04 00 =
  // 1024. The closing 04 90 is 1168: a four-byte length field plus the 1164-byte blob.
  EXPECT_EQ(lastApdu(), "80 EC 00 00 00 00 04 00 00 04 00 04 90");
  EXPECT_EQ(key.log()[0].sendTimeoutMs, 20000);
  EXPECT_EQ(priv.AlgID, SGD_RSA);
  EXPECT_EQ(priv.BitLen, 1024u);
  // The blob is sent with its numbers in the other byte order, so this copy shows that the
  // conversion does not happen in the caller's structure.
  const RSAPRIVATEKEYBLOB before = priv;
  RSAPUBLICKEYBLOB pub = PublicOf(priv);

  Bytes x = Block(0x5A), y(128);
  ULONG len = 128;
  key.clearLog();
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &priv, x.data(), 128, y.data(), &len), SAR_OK);
  EXPECT_EQ(len, 128u);
  // 1164, the blob with AlgID and BitLen big-endian, the input's length, the input.
  const Bytes sent = key.log()[0].apdu;
  // The data length 05 14 is 1300: 4 for the blob's length field, 1164 for the blob, 4 for the
  // input's length and 128 for the input. The 19 bytes compared here end after AlgID and BitLen.
  EXPECT_EQ(Hex(Bytes(sent.begin(), sent.begin() + 19)), "80 EB 00 00 00 05 14 00 00 04 8C 00 01 00 00 00 00 04 00");
  // Behind the two converted numbers the blob goes out as it lies in memory: 1164 - 8 = 1156
  // bytes, starting at Modulus and running on through the fields after it.
  EXPECT_EQ(Bytes(sent.begin() + 19, sent.begin() + 19 + 1156), Bytes(priv.Modulus, priv.Modulus + 1156));
  EXPECT_EQ(Hex(Bytes(sent.end() - 134, sent.end())), "00 00 00 80 " + Hex(x) + " 00 00");
  EXPECT_EQ(key.log()[0].sendTimeoutMs, 20000);
  EXPECT_EQ(std::memcmp(&priv, &before, sizeof priv), 0);
  EXPECT_EQ(CliPublic(pub, y), x);  // the command line's public operation undoes it

  Bytes back(128);
  len = 128;
  key.clearLog();
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, y.data(), 128, back.data(), &len), SAR_OK);
  EXPECT_EQ(back, x);
  // The public operation sends no blob: bits, only the 128 modulus bytes in use, exponent, input
  // length and input, 4 + 128 + 4 + 4 + 128 = 268 = 01 0C.
  EXPECT_EQ(lastApdu(), "80 60 00 00 00 01 0C 00 00 04 00 " + Hex(Bytes(pub.Modulus, pub.Modulus + 128)) +
                            " 00 01 00 01 00 00 00 80 " + Hex(y) + " 01 02");

  // Unchecked device handles fail in the exchange, before any byte moves.
  key.clearLog();
  DEVHANDLE gone = reinterpret_cast<DEVHANDLE>(-1);
  EXPECT_EQ(SKF_GenExtRSAKey(gone, 1024, &priv), SAR_FAIL);
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(gone, &priv, x.data(), 128, y.data(), &len), SAR_FAIL);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(gone, &pub, y.data(), 128, back.data(), &len), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());

  // Generated-key answers that would drop or overrun the blob write nothing.
  auto answer = [](Bytes data) {
    // Appends the status 9000, low byte first, so each case below is a successful answer whose
    // data alone is wrong. The first one announces 1164 bytes and delivers none.
    data.push_back(0x00);
    data.push_back(0x90);
    return data;
  };
  struct Case {
    const char* what;
    Bytes answer;
  } cases[] = {
      {"four bytes", answer(FromHex("00 00 04 8C"))},
      {"1165 bytes after the field", answer([] {
         // The field 04 8D and the data agree on 1165, so only the size is wrong: one byte more
         // than the blob holds.
         Bytes a = FromHex("00 00 04 8D");
         a.resize(4 + 1165, 1);
         return a;
       }())},
      {"a length field under the bytes sent", answer([] {
         // A whole blob's worth of data follows, but the field says 16. The mismatch alone has to
         // be enough for a refusal.
         Bytes a = FromHex("00 00 00 10");
         a.resize(4 + 1164, 1);
         return a;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    key.answerFor[0xEC] = c.answer;
    std::memset(&priv, 0xEE, sizeof priv);
    EXPECT_EQ(SKF_GenExtRSAKey(dev, 1024, &priv), SAR_FAIL);
    // AlgID is the blob's first field, so the filling surviving there shows that not even the
    // start of the answer was copied.
    EXPECT_EQ(priv.AlgID, 0xEEEEEEEEu);
  }
}

TEST_F(Vendor, ContainerKeyPairsWorkRawInBothDirections) {
  // The key pair's public half has nowhere to go, so a null blob is refused.
  ASSERT_EQ(SKF_GenRSAKeyPair2(con, 1, 1024, nullptr), SAR_INVALIDPARAMERR);
  RSAPUBLICKEYBLOB sign, exchange;
  key.clearLog();
  ASSERT_EQ(SKF_GenRSAKeyPair2(con, 1, 1024, &sign), SAR_OK);
  // The seven data bytes are a selector, the four bytes of numbers() and the modulus bits in two
  // bytes, 04 00. The selector is the reverse of the flag: 1, the signing pair, sends 00, and 0,
  // the exchange pair, sends 01.
  EXPECT_EQ(lastApdu(), "80 F9 00 00 00 00 07 00 " + numbers() + " 04 00 04 04");
  EXPECT_EQ(key.log()[0].sendTimeoutMs, 20000);
  ASSERT_EQ(SKF_GenRSAKeyPair2(con, 0, 1024, &exchange), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 F9 00 00 00 00 07 01 " + numbers() + " 04 00 04 04");
  EXPECT_EQ(sign.AlgID, SGD_RSA);
  // Two different moduli show that the second generation made a pair of its own and did not return
  // the first again.
  EXPECT_NE(Hex(Bytes(sign.Modulus, sign.Modulus + 128)), Hex(Bytes(exchange.Modulus, exchange.Modulus + 128)));

  // Selector from the flag's low byte.
  Bytes x = Block(0x33), y(128), z(128);
  ULONG len = 128;
  struct Sel {
    BYTE flag;
    const char* selector;
  } sels[] = {{0, "01"}, {1, "00"}, {static_cast<BYTE>(0x100), "01"}, {0x80, "00"}};
  // 0x100 has a zero low byte and so counts as 0, while 0x80 counts like 1: any non-zero byte
  // selects 00. The length 89 is 137, made of selector 1, numbers 4, input length 4 and input 128.
  for (const auto& s : sels) {
    ASSERT_EQ(SKF_RsaPubKeyEncrypt(con, s.flag, x.data(), 128, y.data(), &len), SAR_OK);
    EXPECT_EQ(lastApdu(), "80 FA 00 00 00 00 89 " + std::string(s.selector) + " " + numbers() + " 00 00 00 80 " +
                              Hex(x) + " 01 04");
  }
  // Private after public and public after private give the block back;
  // the command line agrees with the public operation.
  struct Pair {
    const char* what;
    std::function<ULONG(BYTE*, BYTE*, ULONG*)> first, second;
    // The instruction expected from the second call of the pair; it shows that each direction has
    // its own command.
    uint8_t ins;
  } pairs[] = {
      {"encrypt then decrypt",
       [&](BYTE* in, BYTE* out, ULONG* n) { return SKF_RsaPubKeyEncrypt(con, 1, in, 128, out, n); },
       [&](BYTE* in, BYTE* out, ULONG* n) { return SKF_RsaPriKeyDecrypt(con, 1, in, 128, out, n); }, 0xFB},
      {"sign then recover",
       [&](BYTE* in, BYTE* out, ULONG* n) { return SKF_RsaPriKeyEncrypt(con, 1, in, 128, out, n); },
       [&](BYTE* in, BYTE* out, ULONG* n) { return SKF_RsaPubKeyDecrypt(con, 1, in, 128, out, n); }, 0xEF},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.what);
    len = 128;
    ASSERT_EQ(p.first(x.data(), y.data(), &len), SAR_OK);
    ASSERT_EQ(len, 128u);
    // The length is room on the way in and result on the way out, so it is set again before the
    // second call.
    len = 128;
    ASSERT_EQ(p.second(y.data(), z.data(), &len), SAR_OK);
    EXPECT_EQ(z, x);
    EXPECT_EQ(key.log().back().apdu[1], p.ins);
  }
  // The signing pair is used because its public half is in sign; only that key can undo the result
  // on the command line.
  ASSERT_EQ(SKF_RsaPriKeyEncrypt(con, 1, x.data(), 128, y.data(), &len), SAR_OK);
  EXPECT_EQ(CliPublic(sign, y), x);

  // A length field beyond the bytes that follow is no result.
  key.answerFor[0xFB] = FromHex("00 00 00 10 01 02 03 00 90");
  // The faked answer announces 16 bytes but carries three before the status. Length and buffer are
  // preset so that the checks below can tell a refusal from a partial copy.
  len = 128;
  std::fill(z.begin(), z.end(), 0xEE);
  EXPECT_EQ(SKF_RsaPriKeyDecrypt(con, 1, y.data(), 128, z.data(), &len), SAR_FAIL);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(z[0], 0xEE);
  key.answerFor.clear();

  // Refusals before any command.
  key.clearLog();
  // Zeroed first, so the code read afterwards can only come from the next call.
  tessik::SetLastError(0);
  EXPECT_EQ(SKF_RsaPubKeyEncrypt(app, 1, x.data(), 128, y.data(), &len), SAR_FAIL);
  EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
  EXPECT_EQ(SKF_RsaPubKeyEncrypt(con, 1, x.data(), 128, y.data(), nullptr), SAR_INVALIDPARAMERR);
  Bytes big(4096);
  // The data alone already fills 4096 bytes, so with header and fields the command would be longer
  // than an exchange carries.
  EXPECT_EQ(SKF_RsaPriKeyDecrypt(con, 1, big.data(), 4096, y.data(), &len), SAR_INDATALENERR);
  // The same wrong kind of handle gives SAR_OBJERR here but SAR_FAIL from the raw operation above;
  // callers that tell codes apart rely on the difference.
  EXPECT_EQ(SKF_GenRSAKeyPair2(app, 1, 1024, &sign), SAR_OBJERR);
  EXPECT_EQ(SKF_GenRSAKeyPair2(con, 1, 2056, &sign), SAR_MODULUSLENERR);
  // 2056 is still in the low 16 bits of this value, so it is refused whether the whole number is
  // checked or just the two bytes the command has room for.
  EXPECT_EQ(SKF_GenRSAKeyPair2(con, 1, 0x10000 | 2056, &sign), SAR_MODULUSLENERR);
  EXPECT_TRUE(key.log().empty());
}

// One failure is hidden by sending the identical command again. Two failures reach the caller, and
// the count of two shows that there is no third attempt.
TEST_F(Vendor, GenRsaKeyPair2RetriesOnce) {
  RSAPUBLICKEYBLOB pub;
  std::memset(&pub, 0xEE, sizeof pub);
  key.failFirst[0xF9] = 1;
  ASSERT_EQ(SKF_GenRSAKeyPair2(con, 1, 1024, &pub), SAR_OK);
  ASSERT_EQ(apdus().size(), 2u);
  EXPECT_EQ(apdus()[0], apdus()[1]);
  EXPECT_EQ(pub.BitLen, 1024u);

  key.clearLog();
  std::memset(&pub, 0xEE, sizeof pub);
  key.failFirst[0xF9] = 2;
  EXPECT_EQ(SKF_GenRSAKeyPair2(con, 1, 1024, &pub), SAR_FAIL);
  EXPECT_EQ(apdus().size(), 2u);
  // Both forced failures have been used up, so the key now answers successfully, but with three
  // bytes that cannot hold a modulus. This has its own code, and the blob keeps the filling from
  // before both calls.
  key.answerFor[0xF9] = FromHex("01 02 03 00 90");
  EXPECT_EQ(SKF_GenRSAKeyPair2(con, 1, 1024, &pub), SAR_MODULUSLENERR);
  EXPECT_EQ(pub.AlgID, 0xEEEEEEEEu);
}

TEST_F(Vendor, KeyPairsMoveBetweenContainers) {
  RSAPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenRSAKeyPair2(con, 1, 1024, &pub), SAR_OK);
  key.clearLog();
  ULONG len = 0;
  // A null buffer asks for the length. The question still goes to the key as a full command, and
  // the length it returns serves as the room for the next call.
  ASSERT_EQ(SKF_OutRSAKeyPair(con, 1, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 1164u);
  EXPECT_EQ(lastApdu(), "80 EE 00 00 00 00 05 00 " + numbers() + " 00 00");
  EXPECT_EQ(key.log()[0].sendTimeoutMs, 20000);
  Bytes pair(1164);
  ASSERT_EQ(SKF_OutRSAKeyPair(con, 1, pair.data(), &len), SAR_OK);
  // The exponent bytes go as 00 01 00 01 whatever the buffer holds; the buffer stays.
  pair[267] = 0x03;
  // The exponent lies at offsets 264 to 267, after 8 bytes of AlgID and BitLen and 256 of modulus.
  // The two writes turn 00 01 00 01 into 00 00 00 03, so the bytes checked below cannot come from
  // the buffer.
  pair[265] = 0x00;
  const Bytes before = pair;
  ASSERT_EQ(SKF_InRSAKeyPair(other, 1, pair.data(), 1164), SAR_OK);
  EXPECT_EQ(pair, before);
  const Bytes sent = key.log().back().apdu;
  const uint16_t oid = key.apps.at("APP1").containers.at("D").id;
  // 04 95 is 1173: selector 1, numbers 4, length field 4 and blob 1164. The expected text puts a
  // single digit after "00 0", so it fits container ids up to 9.
  EXPECT_EQ(Hex(Bytes(sent.begin(), sent.begin() + 16)), "80 ED 00 00 00 04 95 00 00 01 00 0" +
                                                             std::to_string(oid) + " 00 00 04 8C");
  EXPECT_EQ(Hex(Bytes(sent.begin() + 16 + 264, sent.begin() + 16 + 268)), "00 01 00 01");
  EXPECT_EQ(Hex(Bytes(sent.end() - 2, sent.end())), "00 00");
  // Both containers now sign alike.
  Bytes data(20, 0x42), s1(128), s2(128);
  ULONG n = 128;
  // Comparing signatures works only because the same key and data give the same bytes each time;
  // equal results then mean that the private half moved too.
  ASSERT_EQ(SKF_RSASignData(con, data.data(), 20, s1.data(), &n), SAR_OK);
  ASSERT_EQ(SKF_RSASignData(other, data.data(), 20, s2.data(), &n), SAR_OK);
  EXPECT_EQ(s1, s2);

  // SM2 likewise.
  ECCPUBLICKEYBLOB ecc, moved;
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2, &ecc), SAR_OK);
  Bytes sm2(96);
  len = 96;
  ASSERT_EQ(SKF_OutSM2KeyPair(con, 1, sm2.data(), &len), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 FC 00 00 00 00 05 00 " + numbers() + " 00 00");
  // Taken out with flag 1 and put in with flag 0, so the pair changes from the signing to the
  // exchange place and the selector is now 01. That is why the export below asks with FALSE. The
  // length 69 is 105 = 1 + 4 + 4 + 96.
  ASSERT_EQ(SKF_InSM2KeyPair(other, 0, sm2.data(), 96), SAR_OK);
  const Bytes in = key.log().back().apdu;
  EXPECT_EQ(Hex(Bytes(in.begin(), in.begin() + 16)), "80 FD 00 00 00 00 69 01 00 01 00 0" + std::to_string(oid) + " 00 00 00 60");
  len = sizeof moved;
  ASSERT_EQ(SKF_ExportPublicKey(other, FALSE, reinterpret_cast<BYTE*>(&moved), &len), SAR_OK);
  EXPECT_EQ(std::memcmp(&moved, &ecc, sizeof ecc), 0);

  // Answers under five bytes clear the length and fail; a null input sends its length only.
  key.answerFor[0xEE] = FromHex("00 00 00 00 90");
  len = 1164;
  EXPECT_EQ(SKF_OutRSAKeyPair(con, 1, pair.data(), &len), SAR_FAIL);
  EXPECT_EQ(len, 0u);
  EXPECT_NE(SKF_InSM2KeyPair(other, 1, nullptr, 96), SAR_OK);
  // The data shrinks to 9 bytes, selector, numbers and length field, while that field still says
  // 60, the 96 bytes the caller named.
  EXPECT_EQ(lastApdu(), "80 FD 00 00 00 00 09 00 00 01 00 0" + std::to_string(oid) + " 00 00 00 60 00 00");
  key.clearLog();
  EXPECT_EQ(SKF_InRSAKeyPair(app, 1, pair.data(), 1164), SAR_FAIL);
  EXPECT_EQ(SKF_OutSM2KeyPair(app, 1, pair.data(), &len), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Vendor, PretreatmentDigestIsWhatTheCommandLineSigns) {
  TempFile pem(OpenSsl("genpkey -algorithm SM2"));
  // An encoded SM2 public key ends with its uncompressed point, so the last 64 bytes are X and Y,
  // 32 each.
  Bytes der = OpenSsl("pkey -pubout -outform DER -in " + pem.path), xy(der.end() - 64, der.end());
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  // Coordinates are right-aligned in their fields: a 256-bit number starts at byte 32, and the
  // zeros in front come from the initialisation.
  std::memcpy(pub.XCoordinate + 32, xy.data(), 32);
  std::memcpy(pub.YCoordinate + 32, xy.data() + 32, 32);
  std::string id = "ALICE123@YAHOO.COM", msg = "message digest";
  Bytes e(32);
  ULONG len = 32;
  ASSERT_EQ(SKF_SM2Pretreatment(dev, reinterpret_cast<BYTE*>(id.data()), 18, &pub, reinterpret_cast<BYTE*>(msg.data()),
                                14, e.data(), &len),
            SAR_OK);
  // The length 6C is 108: 4 + 18 for the id, 4 + 14 for the message, 4 for the bits and 64 for the
  // point. Here the coordinates go without their leading zeros. The closing 00 20 is the digest's
  // 32 bytes.
  EXPECT_EQ(lastApdu(), "80 F4 00 00 00 00 6C 00 00 00 12 " + Hex(Bytes(id.begin(), id.end())) + " 00 00 00 0E " +
                            Hex(Bytes(msg.begin(), msg.end())) + " 00 00 01 00 " + Hex(xy) + " 00 20");
  // The command line gets the message and the id and works out the digest itself, while the key
  // verifies against e. The signature can match only if both arrived at the same digest.
  Bytes sig = SignatureNumbers(OpenSsl("pkeyutl -sign -inkey " + pem.path + " -rawin -digest sm3 -pkeyopt distid:" + id,
                                       Bytes(msg.begin(), msg.end())));
  ECCSIGNATUREBLOB blob{};
  std::memcpy(blob.r + 32, sig.data(), 32);
  std::memcpy(blob.s + 32, sig.data() + 32, 32);
  EXPECT_EQ(SKF_ECCVerify(dev, &pub, e.data(), 32, &blob), SAR_OK);
  // A single changed bit must break the verification, which shows that the success before it
  // depended on e.
  e[0] ^= 1;
  EXPECT_EQ(SKF_ECCVerify(dev, &pub, e.data(), 32, &blob), SAR_FAIL);

  key.answerFor[0xF4] = FromHex("01 02 03 00 90");  // not a digest
  EXPECT_EQ(SKF_SM2Pretreatment(dev, nullptr, 0, &pub, nullptr, 0, e.data(), &len), SAR_FAIL);
  key.clearLog();
  // Here a bad device handle is reported as SAR_DEVICE_REMOVED, not as the SAR_FAIL the external
  // RSA calls give.
  EXPECT_EQ(SKF_SM2Pretreatment(reinterpret_cast<DEVHANDLE>(-1), nullptr, 0, &pub, nullptr, 0, e.data(), &len),
            SAR_DEVICE_REMOVED);
  // 520 bits would need 65 bytes per coordinate, more than the 64 a field has, so the size is
  // refused before a command is built.
  pub.BitLen = 520;
  EXPECT_EQ(SKF_SM2Pretreatment(dev, nullptr, 0, &pub, nullptr, 0, e.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(key.log().empty());
}

}  // namespace
