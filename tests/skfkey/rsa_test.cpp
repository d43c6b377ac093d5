// RSA key pairs, signatures and public-key export against the simulated key;
// signatures cross-checked with the openssl command line.
#include <cstring>
#include <functional>
#include <string>

#include "fixture.h"
#include "key_codes.h"

namespace {

using namespace keytest;
using Bytes = std::vector<uint8_t>;

// The fixed bytes that DigestInfo puts before the hash: 15 here and 19 in the next constant. With
// hashes of 20 and 32 bytes the signed data comes to 35 and 51 bytes.
const Bytes kSha1Info = FromHex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14");
const Bytes kSha256Info = FromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
const Bytes kMessage = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

// Turns the command line's output into a string, so that its messages can be compared with
// literals.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// DigestInfo of a message: the data a PKCS #1 signature covers.
Bytes DigestInfo(const std::string& digest, const Bytes& message) {
  // Any name other than "sha1" gets the SHA-256 prefix, so another digest would need its own
  // constant and branch here.
  Bytes info = digest == "sha1" ? kSha1Info : kSha256Info;
  Bytes h = OpenSsl("dgst -" + digest + " -binary", message);
  info.insert(info.end(), h.begin(), h.end());
  return info;
}

// A blob of a key made by the command line (PEM file).
RSAPUBLICKEYBLOB BlobOf(const std::string& pem) {
  // Works for 1024-bit keys only: 8 characters of "Modulus=" are skipped and exactly 256 hex
  // digits taken, which are 128 bytes.
  auto text = OpenSsl("rsa -noout -modulus -in " + pem);  // "Modulus=<hex>\n"
  RSAPUBLICKEYBLOB b{};
  b.AlgID = SGD_RSA;
  b.BitLen = 1024;
  std::string hex(text.begin() + 8, text.begin() + 8 + 256), spaced;
  // Puts a space after each pair of digits, the form in which FromHex is given its bytes
  // throughout these tests.
  for (size_t i = 0; i < hex.size(); i += 2) spaced += hex.substr(i, 2) + " ";
  Bytes n = FromHex(spaced);
  // The modulus goes to the front of its field; the rest stays 0 from the initializer, as in the
  // blobs the library fills.
  std::memcpy(b.Modulus, n.data(), n.size());
  // 65537 in big-endian order, the public exponent that openssl uses by default when it generates
  // an RSA key.
  const BYTE e[4] = {0, 1, 0, 1};
  std::memcpy(b.PublicExponent, e, 4);
  return b;
}

class Rsa : public SimKeyContainer {};

TEST_F(Rsa, GeneratedKeySignsWhatTheCommandLineVerifies) {
  RSAPUBLICKEYBLOB pub;
  // The pattern shows that the library sets each field itself, including the unused half of the
  // modulus, which must come back as zeros.
  std::memset(&pub, 0xEE, sizeof pub);
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, &pub), SAR_OK);
  auto log = key.log();
  ASSERT_EQ(log.size(), 1u);
  // Six data bytes: the four of numbers() and 04 00, which is 1024 in big-endian order. The last
  // two bytes are Le.
  EXPECT_EQ(Hex(log[0].apdu), "80 54 00 00 00 00 06 " + numbers() + " 04 00 04 04");
  EXPECT_EQ(log[0].sendTimeoutMs, 20000);
  // 128 bytes of modulus, 4 of exponent and the 2 of the status.
  EXPECT_EQ(log[0].answer.size(), 132u + 2);
  EXPECT_EQ(pub.AlgID, SGD_RSA);
  EXPECT_EQ(pub.BitLen, 1024u);
  EXPECT_EQ(Hex(Bytes(pub.Modulus, pub.Modulus + 128)), Hex(Bytes(log[0].answer.begin(), log[0].answer.begin() + 128)));
  EXPECT_EQ(Hex(Bytes(pub.Modulus + 128, pub.Modulus + 256)), Hex(Bytes(128, 0)));
  EXPECT_EQ(Hex(Bytes(pub.PublicExponent, pub.PublicExponent + 4)), "00 01 00 01");
  // The public key as a file for openssl. The object has to live as long as the checks in the loop
  // below, which use its path.
  TempFile der(RsaPublicDer(pub));

  // The exported signature key equals the generated one, in both orders of asking.
  key.clearLog();
  ULONG len = 0;
  ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, nullptr, &len), SAR_OK);
  // The blob has a fixed size whatever the key length: 4 bytes of AlgID, 4 of BitLen, 256 of
  // modulus and 4 of exponent.
  EXPECT_EQ(len, 268u);
  RSAPUBLICKEYBLOB exported;
  ASSERT_EQ(SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&exported), &len), SAR_OK);
  EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);
  // The container's type is asked first, because it decides how the public-key answer is read; the
  // key itself comes with the second command.
  EXPECT_EQ(apdus()[0], "80 4A 00 00 00 00 03 00 01 43 00 0B");
  EXPECT_EQ(apdus()[1], "80 88 00 00 00 00 04 " + numbers());
  len = 100;
  BYTE small[100] = {};
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, small, &len), SAR_BUFFER_TOO_SMALL);  // the library's rule
  EXPECT_EQ(len, 268u);
  EXPECT_EQ(small[0], 0);
  // No encryption key pair yet: the key's refusal of P1 1.
  EXPECT_EQ(SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&exported), &len), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(lastApdu(), "80 88 01 00 00 00 04 " + numbers());

  for (std::string digest : {"sha1", "sha256"}) {
    SCOPED_TRACE(digest);
    Bytes info = DigestInfo(digest, kMessage), sig(128);
    ULONG n = 0;
    ASSERT_EQ(SKF_RSASignData(con, info.data(), static_cast<ULONG>(info.size()), nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 128u);
    ASSERT_EQ(SKF_RSASignData(con, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n), SAR_OK);
    // The library builds the padded block itself. Its 128 bytes are 00 01, the FF bytes, 00 and
    // the data, so SHA-1 data of 35 bytes leaves 90 FF and SHA-256 data of 51 leaves 74. With the
    // four bytes of numbers() the length is 132, or 84 in hex.
    EXPECT_EQ(lastApdu(), "80 58 02 02 00 00 84 " + numbers() + " 00 01 " +
                              Hex(Bytes(128 - 3 - info.size(), 0xFF)) + " 00 " + Hex(info) + " 01 00");
    TempFile s(sig);
    // openssl hashes the message by itself, so a match confirms the digest data, the padding and
    // the exported key together.
    EXPECT_EQ(Text(OpenSsl("dgst -" + digest + " -keyform DER -verify " + der.path + " -signature " + s.path, kMessage)),
              "Verified OK\n");
    // One flipped bit must turn the verdict, which shows that the success above was a real
    // comparison.
    sig[77] ^= 0x10;
    TempFile flipped(sig);
    EXPECT_EQ(Text(OpenSsl("dgst -" + digest + " -keyform DER -verify " + der.path + " -signature " + flipped.path,
                           kMessage)),
              "Verification failure\n");
  }
}

TEST_F(Rsa, PaddedBlockHoldsTheDataAtItsEnd) {
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, nullptr), SAR_INVALIDPARAMERR);
  RSAPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, &pub), SAR_OK);
  // 117 is the most that fits in 128 bytes: two leading bytes, eight FF and the separating 00 take
  // the other 11.
  Bytes sig(128), data(117, 0xAB);
  ULONG n = 128;
  ASSERT_EQ(SKF_RSASignData(con, data.data(), 117, sig.data(), &n), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 58 02 02 00 00 84 " + numbers() + " 00 01 FF FF FF FF FF FF FF FF 00 " + Hex(data) + " 01 00");
  // Signing accepts a null pointer with length 0, and then 125 FF bytes fill the block.
  ASSERT_EQ(SKF_RSASignData(con, nullptr, 0, sig.data(), &n), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 58 02 02 00 00 84 " + numbers() + " 00 01 " + Hex(Bytes(125, 0xFF)) + " 00 01 00");
  // The key's own verification of both, through the blob.
  for (ULONG len : {117u, 0u}) {
    // Length 0 is used here with a valid pointer, because verifying refuses null data even when
    // the length is 0.
    ASSERT_EQ(SKF_RSASignData(con, data.data(), len, sig.data(), &n), SAR_OK);
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, data.data(), len, sig.data(), n), SAR_OK);
  }
}

TEST_F(Rsa, CommandLineSignatureVerifiesThroughTheLibrary) {
  TempFile pem(OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"));
  RSAPUBLICKEYBLOB pub = BlobOf(pem.path);
  // A copy for the last check: verifying must leave the caller's blob as it was.
  const RSAPUBLICKEYBLOB before = pub;
  for (std::string digest : {"sha1", "sha256"}) {
    SCOPED_TRACE(digest);
    Bytes sig = OpenSsl("dgst -" + digest + " -sign " + pem.path, kMessage);
    ASSERT_EQ(sig.size(), 128u);
    Bytes info = DigestInfo(digest, kMessage);
    key.clearLog();
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 128), SAR_OK);
    // BitLen, modulus, exponent, 128, the block, the signature's length and the signature; Le 256.
    EXPECT_EQ(lastApdu(), "80 5E 02 02 00 01 8E 00 00 04 00 " + Hex(Bytes(pub.Modulus, pub.Modulus + 128)) +
                              " 00 01 00 01 00 00 00 80 00 01 " + Hex(Bytes(128 - 3 - info.size(), 0xFF)) + " 00 " +
                              Hex(info) + " 00 80 " + Hex(sig) + " 01 00");
    sig[5] ^= 0x01;
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 128), SAR_FAIL);
    // Puts the signature right again, so that the next failure can come only from the changed
    // digest.
    sig[5] ^= 0x01;
    info.back() ^= 0x80;
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, info.data(), static_cast<ULONG>(info.size()), sig.data(), 128), SAR_FAIL);
  }
  EXPECT_EQ(std::memcmp(&pub, &before, sizeof pub), 0);
}

TEST_F(Rsa, RefusalsSendNothing) {
  RSAPUBLICKEYBLOB pub{};
  pub.BitLen = 1024;
  // 118 is one byte more than a 1024-bit block can take.
  Bytes data(118, 1), sig(128, 2);
  ULONG n = 128;
  struct Case {
    const char* what;
    std::function<ULONG()> call;
    ULONG expected;
  } cases[] = {
      {"sign 118 bytes", [&] { return SKF_RSASignData(con, data.data(), 118, sig.data(), &n); }, SAR_INDATALENERR},
      {"verify 118 bytes", [&] { return SKF_RSAVerify(dev, &pub, data.data(), 118, sig.data(), 128); }, SAR_INDATALENERR},
      {"verify without a key", [&] { return SKF_RSAVerify(dev, nullptr, data.data(), 1, sig.data(), 128); },
       SAR_INVALIDPARAMERR},
      {"verify without data", [&] { return SKF_RSAVerify(dev, &pub, nullptr, 0, sig.data(), 128); }, SAR_INVALIDPARAMERR},
      {"verify without a signature", [&] { return SKF_RSAVerify(dev, &pub, data.data(), 1, nullptr, 0); },
       SAR_INVALIDPARAMERR},
      {"verify on no device", [&] { return SKF_RSAVerify(reinterpret_cast<DEVHANDLE>(-1), &pub, data.data(), 1, sig.data(), 128); },
       SAR_DEVICE_REMOVED},
      {"verify with a signature too long for any command",
       [&] {
         Bytes big(4000);
         return SKF_RSAVerify(dev, &pub, data.data(), 1, big.data(), 4000);
       },
       SAR_INDATALENERR},
      {"verify a key longer than its blob holds",
       [&] {
         RSAPUBLICKEYBLOB wide = pub;
         // One byte more than the blob's 256: a modulus of 2056 bits has 257.
         wide.BitLen = 2056;
         return SKF_RSAVerify(dev, &wide, data.data(), 1, sig.data(), 128);
       },
       SAR_INVALIDPARAMERR},
      {"generate 2056 bits", [&] { return SKF_GenRSAKeyPair(con, 2056, &pub); }, SAR_MODULUSLENERR},
      {"generate 0 bits", [&] { return SKF_GenRSAKeyPair(con, 0, &pub); }, SAR_MODULUSLENERR},
      {"generate 1001 bits", [&] { return SKF_GenRSAKeyPair(con, 1001, &pub); }, SAR_MODULUSLENERR},
      {"sign on an application handle", [&] { return SKF_RSASignData(app, data.data(), 1, sig.data(), &n); }, SAR_FAIL},
      {"generate on an application handle", [&] { return SKF_GenRSAKeyPair(app, 1024, &pub); }, SAR_FAIL},
      {"export on an application handle", [&] { return SKF_ExportPublicKey(app, TRUE, sig.data(), &n); }, SAR_FAIL},
      {"import on an application handle", [&] { return SKF_ImportRSAKeyPair(app, 1, sig.data(), 1, sig.data(), 1); },
       SAR_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the error left by the case before, so that a bad-handle code read below was set by
    // this very call.
    tessik::SetLastError(0);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_TRUE(key.log().empty());
    if (c.expected == SAR_FAIL) {
      EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
    }
  }
  EXPECT_EQ(Hex(Bytes(pub.Modulus, pub.Modulus + 4)), "00 00 00 00");
}

TEST_F(Rsa, AnswersOfTheWrongShapeWriteNothing) {
  RSAPUBLICKEYBLOB pub;
  std::memset(&pub, 0xEE, sizeof pub);
  // Three bytes and a success status, where a 1024-bit key needs 132 bytes. The pattern in pub
  // must survive.
  key.answerFor[0x54] = FromHex("01 02 03 00 90");
  EXPECT_EQ(SKF_GenRSAKeyPair(con, 1024, &pub), SAR_MODULUSLENERR);
  EXPECT_EQ(pub.AlgID, 0xEEEEEEEEu);
  key.answerFor.clear();

  // Public-key answers: container types and lengths.
  auto& c = key.apps.at("APP1").containers.at("C");
  Bytes blob(268, 0xEE);
  ULONG len = 268;
  c.type = 0;
  EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, blob.data(), &len), SAR_KEYNOTFOUNTERR);
  // With type 0 the type query is the last command sent: the public key is never asked for.
  EXPECT_EQ(apdus().back().substr(0, 5), "80 4A");
  struct Case {
    const char* what;
    uint8_t type;
    Bytes answer;
  } cases[] = {
      {"RSA answer of 131 bytes", 1, Bytes(131, 0)},
      {"RSA answer of 2056 bits", 1,
       [] {
         Bytes a = FromHex("00 00 08 08");
         // The answer agrees with its own bit length, as 2056 bits are 257 bytes, and a 4-byte
         // exponent follows. Only the limit of the blob can refuse it.
         a.resize(4 + 257 + 4, 1);
         return a;
       }()},
      {"RSA of 2048 bits without its exponent", 1,
       [] {
         Bytes a = FromHex("00 00 08 00");
         // 2048 bits are within the limit, but the exponent has 3 bytes instead of 4.
         a.resize(4 + 256 + 3, 1);
         return a;
       }()},
      {"SM2 answer of 67 bytes", 2, Bytes(67, 0)},
      {"SM2 of 520 bits", 2,
       [] {
         Bytes a = FromHex("00 00 02 08");
         // Two coordinates of 65 bytes, as 520 bits demand, so here too the stated size is the
         // only reason for refusal.
         a.resize(4 + 2 * 65, 1);
         return a;
       }()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    c.type = k.type;
    Bytes answer = k.answer;
    answer.push_back(0x00);
    answer.push_back(0x90);
    key.answerFor[0x88] = answer;
    // Set anew for each case to the size of the blob, so that a failure can't be put down to lack
    // of room.
    len = 268;
    EXPECT_EQ(SKF_ExportPublicKey(con, TRUE, blob.data(), &len), SAR_FAIL);
    EXPECT_EQ(len, 268u);
    EXPECT_EQ(blob[0], 0xEE);
  }
}

TEST_F(Rsa, ImportSendsTheWrappedPairAsGiven) {
  RSAPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenRSAKeyPair(con, 1024, &pub), SAR_OK);
  Bytes wrapped(128, 0x11), encrypted(0x30, 0x22);
  const Bytes before = wrapped;
  ASSERT_EQ(SKF_ImportRSAKeyPair(con, SGD_SMS4_ECB, wrapped.data(), 128, encrypted.data(), 0x30), SAR_OK);
  // After numbers() come the algorithm, the wrapped key's length and bytes, the bit length, and
  // the encrypted pair's length and bytes. The bit length follows from the wrapped key: 128 bytes
  // give 1024, or 04 00, and the 16 below give 80. The total C4 is 196: five numbers of 4 bytes,
  // then 128 and 48.
  EXPECT_EQ(lastApdu(), "80 56 00 00 00 00 C4 " + numbers() + " 00 00 04 01 00 00 00 80 " + Hex(wrapped) +
                            " 00 00 04 00 00 00 00 30 " + Hex(encrypted));
  EXPECT_EQ(wrapped, before);
  // Null buffers add no bytes; their lengths are sent all the same.
  EXPECT_NE(SKF_ImportRSAKeyPair(con, SGD_SMS4_ECB, nullptr, 16, nullptr, 8), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 56 00 00 00 00 14 " + numbers() + " 00 00 04 01 00 00 00 10 00 00 00 80 00 00 00 08");
  key.clearLog();
  Bytes big(4096);
  // 4096 and 70000 bytes are both refused before sending, but with different codes, so the order
  // of the library's size checks shows here.
  EXPECT_EQ(SKF_ImportRSAKeyPair(con, SGD_SMS4_ECB, big.data(), 4096, nullptr, 0), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ImportRSAKeyPair(con, SGD_SMS4_ECB, big.data(), 70000, nullptr, 0), tessik::kRcNoMemory);
  EXPECT_TRUE(key.log().empty());
}

}  // namespace
