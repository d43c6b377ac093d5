// The security-chip tunnel, firmware update and NR commands through
// libDactyr, against the simulated reader and its chip; what the chip
// computes is compared with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chip_tunnel.h"
#include "dactyr.h"
#include "fixture.h"
#include "sim_backends.h"
#include "wait_child.h"

namespace {

using namespace dactyr;
using fpdtest::Bytes;

// Encrypts in ECB mode with padding off, so the input must be whole 16-byte blocks and the output
// has the same length: 64 bytes in, 64 out. The 16 spare bytes are the room OpenSSL may ask for
// during an update, and the resize drops them.
std::vector<uint8_t> OpenSslSm4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// SM3 digests are 32 bytes whatever the input, so the buffer has a fixed size and the returned
// length is not needed.
std::vector<uint8_t> OpenSslSm3(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> md(32);
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md.data(), &n, EVP_sm3(), nullptr);
  return md;
}

// ---- pure parts ----

TEST(ChipMessages, BuiltAndParsed) {
  // Length 6 counts the command, the three zeros and the two data bytes. The XOR goes 00^06 = 06,
  // ^41 = 47, ^10 = 57; STX and ETX stay out of it.
  const uint8_t d[] = {0x10, 0x00};
  // 02, length 6, 41, 0 0 0, data, XOR of 00 06 41 00 00 00 10 00, 03.
  EXPECT_EQ(BuildChipMessage(0x41, d, 2), Bytes("02 00 06 41 00 00 00 10 00 57 03"));
  // Length 4 covers two status bytes and two data bytes, and 04^AB^CD = 62. Each bad row is built
  // to fail for one reason: the status row carries XOR 63, which is right for its changed byte, so
  // 16 can come only from the status.
  const auto good = Bytes("02 00 04 00 00 AB CD 62 03");
  struct {
    const char* name;
    std::vector<uint8_t> msg;
    size_t capacity;
    int want;
  } cases[] = {
      {"good", good, 16, 0},
      {"no STX", Bytes("05 00 04 00 00 AB CD 62 03"), 16, 12},
      {"status", Bytes("02 00 04 01 00 AB CD 63 03"), 16, 16},
      {"XOR", Bytes("02 00 04 00 00 AB CD 63 03"), 16, 14},
      {"ETX", Bytes("02 00 04 00 00 AB CD 62 04"), 16, 13},
      {"data past the area", good, 1, 14},
      {"length past what arrived", Bytes("02 00 09 00 00 AB CD 62 03"), 16, 14},
      {"length below 2", Bytes("02 00 01 00 00 01 03"), 16, 14},
      {"cut short", Bytes("02 00"), 16, 14},
  };
  for (auto& c : cases) {
    uint8_t out[16] = {};
    // Starts at a wrong value so that the 2 expected below must have been written by the parser.
    size_t n = 99;
    EXPECT_EQ(ParseChipAnswer(c.msg.data(), c.msg.size(), out, c.capacity, &n), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(n, 2u);
      EXPECT_EQ(out[1], 0xCD);
    }
  }
}

// Blocks start at offset 8 and advance by 8192, while the sizes sent add up to the full image
// length. For 20000 bytes the third block starts at 16392 with 20000 - 16392 = 3608 image bytes,
// but 20000 - 16384 = 3616 are sent. The 8 left over are filler, and reading them from the image
// would run past its end.
TEST(ChipMessages, FirmwareBlocksNeverReadPastTheImage) {
  struct {
    size_t length;
    std::vector<FirmwareBlock> blocks;  // offset, image bytes, bytes sent after the header
  } cases[] = {
      {8192, {{8, 8184, 8192}}},
      {8193, {{8, 8185, 8192}, {8200, 0, 1}}},
      {8200, {{8, 8192, 8192}, {8200, 0, 8}}},
      {16384, {{8, 8192, 8192}, {8200, 8184, 8192}}},
      {16387, {{8, 8192, 8192}, {8200, 8187, 8192}, {16392, 0, 3}}},
      {20000, {{8, 8192, 8192}, {8200, 8192, 8192}, {16392, 3608, 3616}}},
  };
  for (auto& c : cases) {
    auto got = FirmwareBlocks(c.length);
    ASSERT_EQ(got.size(), c.blocks.size()) << c.length;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.blocks[i].offset) << c.length << " block " << i;
      EXPECT_EQ(got[i].bytes, c.blocks[i].bytes) << c.length << " block " << i;
      EXPECT_EQ(got[i].sent, c.blocks[i].sent) << c.length << " block " << i;
      // The max admits a block that starts beyond the image, provided it takes nothing from it:
      // for 8193 bytes the second block has offset 8200 and 0 image bytes.
      EXPECT_LE(got[i].offset + got[i].bytes, std::max<size_t>(c.length, got[i].offset)) << c.length;
    }
  }
  // The header is 12 bytes long, which is why the firmware test looks for block data from index
  // 12. The 2 passed in appears as 02 00, low byte first.
  EXPECT_EQ(FirmwareBlockHeader(2), Bytes("05 00 08 20 02 00 51 00 52 00 56 00"));
}

// ---- through the exports ----

class Chip : public ::testing::Test {
 protected:
  void SetUp() override { open(65); }
  // The handle is null when open() failed. The display callbacks are set without a handle, so they
  // outlive the fixture unless cleared here, and a later test's update would call them.
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(FP_CloseHandle(handle), 0);
    }
    for (auto& v : model->violations()) ADD_FAILURE() << v;
    qvSetDisplayFunc(nullptr);
    qvSetDisplayFuncNR(nullptr);
  }
  // Can be called again within a test to change the report size. The reader is added only once, so
  // a second call reopens the same model, and the log is cleared last so that tests see none of
  // the requests made by opening.
  void open(int reportLength) {
    if (handle) FP_CloseHandle(handle);
    handle = nullptr;
    if (!model) model = &hid.add();
    model->reportLength = reportLength;
    ASSERT_EQ(FP_OpenHandle("hid#sim/0", &handle), 0);
    model->clearLog();
  }
  std::vector<sim::Request> requests(uint8_t cmd) const {
    std::vector<sim::Request> out;
    for (auto& r : model->log())
      if (r.command == cmd) out.push_back(r);
    return out;
  }

  sim::SimHidBackend hid;
  // Declared after hid because it is given hid's address: members are destroyed in reverse order,
  // so the registration ends before the backend does.
  sim::ScopedBackends scoped{&hid};
  sim::HidReaderModel* model = nullptr;
  DeviceHandle* handle = nullptr;
  std::vector<unsigned char> out = std::vector<unsigned char>(kChipLargeMaxData);
  int outLength = 0;
};

TEST_F(Chip, Sm3OfAbcEqualsOpenSsl) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  ASSERT_EQ(FP_SM3HASH(handle, abc.data(), 3, out.data(), &outLength), 0);
  ASSERT_EQ(outLength, 32);
  const std::vector<uint8_t> digest(out.begin(), out.begin() + 32);
  // These bytes are the SM3 standard's own digest of "abc", so this check does not rest on OpenSSL
  // alone.
  EXPECT_EQ(digest, Bytes("66 c7 f0 f4 62 ee ed d9 d1 f2 d4 6b dc 10 e4 e2 41 67 c4 87 5c f2 f7 a2 29 7d a0 2b 8f 4b a8 e0"));
  EXPECT_EQ(digest, OpenSslSm3(abc));
  // Long input: many pieces out, the digest back.
  std::vector<uint8_t> big(20000);
  // Because 7 is odd, the values repeat only after 256 bytes, so pieces that are swapped or
  // shifted by less than that change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(FP_SM3HASH(handle, big.data(), static_cast<int>(big.size()), out.data(), &outLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), OpenSslSm3(big));
  // Past the 30720-byte area: refused before sending.
  std::vector<uint8_t> huge(30712);
  // The digests above have filled the log, and it must be empty for the check below to mean
  // anything. Framing adds 9 bytes, as the 11-byte message for 2 data bytes shows, so 30712 bytes
  // make a message of at least 30721.
  model->clearLog();
  EXPECT_EQ(FP_SM3HASH(handle, huge.data(), static_cast<int>(huge.size()), out.data(), &outLength), -1);
  EXPECT_TRUE(model->log().empty());
}

TEST_F(Chip, Sm4KeysAndCiphersEqualOpenSsl) {
  const auto key = Bytes("01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10");
  // Check mode 2: the chip's check bytes are the encryption of 16 zero bytes.
  ASSERT_EQ(FP_DownSymmetry(handle, 1, 1, 0xFF, 2, key.data(), 16), 0);
  EXPECT_EQ(model->chip.keys[1], key);
  // The plaintext is the key itself, as in the SM4 standard's example.
  ASSERT_EQ(FP_SymmetryEncryption(handle, 1, 1, key.data(), 16, out.data(), &outLength), 0);
  ASSERT_EQ(outLength, 16);
  const std::vector<uint8_t> enc(out.begin(), out.begin() + 16);
  EXPECT_EQ(enc, Bytes("68 1e df 34 d2 06 96 5e 86 b3 e9 4f 53 6e 42 46"));  // the standard's example
  std::vector<uint8_t> plain(64);
  // Makes the four blocks differ (they start with 1, 49, 97 and 145), so a block lost or out of
  // order shows up in the comparison.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(FP_SymmetryEncryption(handle, 1, 1, plain.data(), 64, out.data(), &outLength), 0);
  const std::vector<uint8_t> cipher(out.begin(), out.begin() + outLength);
  EXPECT_EQ(cipher, OpenSslSm4(key, plain));
  ASSERT_EQ(FP_SymmetryDecryption(handle, 1, 1, cipher.data(), 64, out.data(), &outLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), plain);

  // Check mode 1, and a key sent enciphered under the slot's present key.
  const auto key2 = Bytes("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  const auto wrapped = OpenSslSm4(key, key2);
  // The fourth argument is now slot 1, whose present key unwraps the new one, where the 0xFF above
  // sent the key as it is. The slot must still hold the first key at this point, or the chip would
  // store something other than key2.
  ASSERT_EQ(FP_DownSymmetry(handle, 1, 1, 1, 1, wrapped.data(), 16), 0);
  EXPECT_EQ(model->chip.keys[1], key2);
  ASSERT_EQ(FP_SymmetryEncryption(handle, 1, 1, plain.data(), 64, out.data(), &outLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), OpenSslSm4(key2, plain));
  // Mode 0: no check bytes.
  ASSERT_EQ(FP_DownSymmetry(handle, 2, 1, 0xFF, 0, key.data(), 16), 0);
  // Check bytes that disagree, or data where mode 0 expects none: -22.
  model->chip.wrongCheck = true;
  EXPECT_EQ(FP_DownSymmetry(handle, 1, 1, 0xFF, 2, key.data(), 16), -22);
  model->chip.wrongCheck = true;
  EXPECT_EQ(FP_DownSymmetry(handle, 1, 1, 0xFF, 1, key.data(), 16), -22);
  model->chip.dataWhereNone = true;
  EXPECT_EQ(FP_DownSymmetry(handle, 1, 1, 0xFF, 0, key.data(), 16), -22);
  // Reading, checking and deleting keys.
  ASSERT_EQ(FP_UpSymmetry(handle, 2, out.data(), &outLength), 0);
  // Slot 2 was filled with check mode 0, so this is what shows that the download without check
  // bytes really stored the key.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), key);
  // The answer here is a finding and not a success code: 1 while keys are held, 0 once both slots
  // have been emptied.
  EXPECT_EQ(FP_CheckKey(handle), 1);
  ASSERT_EQ(FP_DeletSymmetry(handle, 1), 0);
  ASSERT_EQ(FP_DeletSymmetry(handle, 2), 0);
  EXPECT_EQ(FP_CheckKey(handle), 0);
}

// Runs one command of each exchange pattern through the same faults. Pattern A hands on the
// parser's own code, such as 14 for a bad XOR, while the others turn every bad answer into -20;
// `single` picks which is expected.
TEST_F(Chip, EveryPatternRefusesBadAnswers) {
  const uint8_t data[300] = {1, 2, 3};
  char text[100];
  // One command of each pattern.
  struct Command {
    const char* name;
    std::function<int()> call;
    bool single;  // pattern A: the parser's own codes
  } commands[] = {
      {"A version", [&] { return FP_GetZ32DevVerNew(handle, text); }, true},
      {"A key check", [&] { return FP_CheckKey(handle); }, true},
      {"B random", [&] { return FP_GenrateRadom(handle, 16, out.data()); }, false},
      {"C key out", [&] { return FP_UpSymmetry(handle, 1, out.data(), &outLength); }, false},
      {"D certificate in", [&] { return FP_ImportCertificate(handle, 1, data, sizeof data); }, false},
      {"E digest", [&] { return FP_SM3HASH(handle, data, sizeof data, out.data(), &outLength); }, false},
  };
  struct Fault {
    const char* name;
    std::function<void(sim::ChipModel&)> set;
    int singleCode;
  } faults[] = {
      {"XOR", [](auto& c) { c.badXor = true; }, 14},
      {"STX", [](auto& c) { c.badStx = true; }, 12},
      {"ETX", [](auto& c) { c.badEtx = true; }, 13},
      {"status", [](auto& c) { c.status = 3; }, 16},
  };
  for (auto& cmd : commands) {
    // A good exchange comes first, so the failures below are due to the faults. The test is for 0
    // or more because FP_CheckKey can also answer 1.
    EXPECT_GE(cmd.call(), 0) << cmd.name;
    for (auto& f : faults) {
      // A fault lasts for one answer: nothing here resets it, yet the next command's first call
      // has to succeed. The confirmation and writeFails settings below stay until they are cleared
      // by hand.
      f.set(model->chip);
      EXPECT_EQ(cmd.call(), cmd.single ? f.singleCode : -20) << cmd.name << ", " << f.name;
    }
    // The reader refuses the tunnel itself: the exchange's own code for A.
    model->confirmation[0x61] = 1;
    EXPECT_EQ(cmd.call(), cmd.single ? -11 : -19) << cmd.name;
    model->confirmation.clear();
    // Nothing can be written.
    model->writeFails = true;
    // The first letter of the row's name decides the expected code, so renaming a row can change
    // what is tested. Pattern E reports a failed write as -9, the others as -8.
    EXPECT_EQ(cmd.call(), std::string(cmd.name)[0] == 'E' ? -9 : -8) << cmd.name;
    model->writeFails = false;
  }
}

TEST_F(Chip, RandomCertificatesAndData) {
  ASSERT_EQ(FP_GenrateRadom(handle, 16, out.data()), 0);
  // The count travels as two bytes, low byte first: 16 becomes 10 00.
  EXPECT_EQ(model->chip.log.back().data, Bytes("10 00"));
  // The answer must hold exactly as many random bytes as were asked for. One too few or one too
  // many gives -21, apart from the -20 of a malformed answer.
  model->chip.randomDelta = -1;
  EXPECT_EQ(FP_GenrateRadom(handle, 16, out.data()), -21);
  model->chip.randomDelta = 1;
  EXPECT_EQ(FP_GenrateRadom(handle, 16, out.data()), -21);
  // An answer larger than the area: refused.
  model->chip.answerPad = kChipArea;
  EXPECT_EQ(FP_GenrateRadom(handle, 16, out.data()), -20);
  // Counts the chip's 16-bit field cannot carry: refused before anything is
  // sent, the buffer untouched.
  model->clearLog();
  // Cut to 16 bits, 0x10010 would pass for a request of 16 bytes and 0x10000 for one of none, so
  // the range must be checked before the count is narrowed.
  for (int count : {-1, 0x10000, 0x10010}) {
    // Sized for the largest count tried, and filled with a marker so that a single written byte
    // lowers the count of 0xA5 below.
    std::vector<unsigned char> room(0x10010, 0xA5);
    EXPECT_EQ(FP_GenrateRadom(handle, count, room.data()), -1) << count;
    EXPECT_EQ(std::count(room.begin(), room.end(), 0xA5), static_cast<long>(room.size())) << count;
  }
  EXPECT_TRUE(model->log().empty());

  std::vector<uint8_t> cert(700);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(FP_ImportCertificate(handle, 3, cert.data(), static_cast<int>(cert.size())), 0);
  // Ten reports of 65 bytes could carry 650 bytes at most, fewer than the 700 of the certificate.
  EXPECT_GT(requests(0x61).size(), 10u);  // in pieces
  ASSERT_EQ(FP_ExportCertificate(handle, 3, out.data(), &outLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), cert);
  model->chip.certLengthOff = true;
  EXPECT_EQ(FP_ExportCertificate(handle, 3, out.data(), &outLength), -20);

  const auto d = Bytes("01 02 03");
  // A stale value, so that the 0 expected below must have been stored by the call.
  outLength = 77;
  ASSERT_EQ(FP_wqDownSymmetry(handle, 4, 5, 0, d.data(), 3, out.data(), &outLength), 0);
  EXPECT_EQ(outLength, 0);
  // The three byte arguments come first, then the length 3 as four bytes with the low byte first,
  // then the data.
  EXPECT_EQ(model->chip.log.back().data, Bytes("04 05 00 03 00 00 00 01 02 03"));
  model->chip.dataWhereNone = true;
  EXPECT_EQ(FP_wqDownSymmetry(handle, 4, 5, 0, d.data(), 3, out.data(), &outLength), -22);
  ASSERT_EQ(FP_wqDownSymmetry(handle, 4, 5, 1, d.data(), 3, out.data(), &outLength), 0);
  // The simulated chip answers with each byte XOR 5A: 01 gives 5B, 02 gives 58 and 03 gives 59.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), Bytes("5B 58 59"));
  const std::vector<uint8_t> key(16, 0x21);
  ASSERT_EQ(FP_wqDownAlgTypeSymmetry(handle, 6, 7, 0xFF, 0, key.data(), 16, out.data(), &outLength), 0);
  EXPECT_EQ(model->chip.log.back().command, 0xF7);
  // This command has four single-byte arguments before the length, one more than the call above,
  // so the length 16 starts at index 4.
  EXPECT_EQ(std::vector<uint8_t>(model->chip.log.back().data.begin(), model->chip.log.back().data.begin() + 8),
            Bytes("06 07 FF 00 10 00 00 00"));
  ASSERT_EQ(FP_GetZ32DevVerNew(handle, reinterpret_cast<char*>(out.data())), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out.data()), "Z32 SEC V3.10");
}

TEST_F(Chip, Sm2KeysSignaturesAndCiphers) {
  ASSERT_EQ(FP_GenSM2KeyPair(handle, 2), 0);
  ASSERT_EQ(FP_SM2OutPubKey(handle, 2, out.data(), &outLength), 0);
  // An uncompressed point on the curve: the byte 04, then two coordinates of 32 bytes each.
  ASSERT_EQ(outLength, 65);
  EXPECT_EQ(out[0], 0x04);
  const auto id = Bytes("31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38");
  const std::vector<uint8_t> msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
  std::vector<uint8_t> sig(200);
  int sigLength = 0;
  ASSERT_EQ(FP_SM2SignData(handle, 2, id.data(), 16, msg.data(), 7, sig.data(), &sigLength), 0);
  EXPECT_EQ(FP_SM2VerifySign(handle, 2, id.data(), 16, msg.data(), 7, sig.data(), sigLength), 0);
  // OpenSSL agrees with the signature, under the public key the chip gave out.
  {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // The builder keeps only a pointer to the key bytes until OSSL_PARAM_BLD_to_param copies them,
    // so `out` must not be reused before that.
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, out.data(), 65);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pub = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(kc), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(kc, &pub, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* vc = EVP_PKEY_CTX_new(pub, nullptr);
    // SM2 hashes the signer's id ahead of the message, so it must be the id given to the chip, and
    // it must be set before EVP_DigestVerifyInit, which starts that hash.
    EVP_PKEY_CTX_set1_id(vc, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(m, vc);
    EXPECT_EQ(EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, pub), 1);
    // OpenSSL takes SM2 signatures in DER form, so success also shows that the library returns
    // them encoded that way.
    EXPECT_EQ(EVP_DigestVerify(m, sig.data(), static_cast<size_t>(sigLength), msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(m);
    // A key context attached with EVP_MD_CTX_set_pkey_ctx still belongs to the caller; freeing the
    // digest context does not free it.
    EVP_PKEY_CTX_free(vc);
    EVP_PKEY_free(pub);
    EVP_PKEY_CTX_free(kc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
  }
  const std::vector<uint8_t> other = {'M', 'e', 's', 's', 'a', 'g', 'e'};
  // Only the case of the first letter differs, so the refusal comes from the signature check and
  // not from a malformed request.
  EXPECT_EQ(FP_SM2VerifySign(handle, 2, id.data(), 16, other.data(), 7, sig.data(), sigLength), -20);
  std::vector<uint8_t> plain(100, 0x42);
  ASSERT_EQ(FP_SM2PubKeyEn(handle, 2, plain.data(), 100, out.data(), &outLength), 0);
  const std::vector<uint8_t> cipher(out.begin(), out.begin() + outLength);
  EXPECT_GT(cipher.size(), plain.size());
  ASSERT_EQ(FP_SM2PriKeyDe(handle, 2, cipher.data(), static_cast<int>(cipher.size()), out.data(), &outLength), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), plain);
  EXPECT_EQ(FP_GenSM2KeyPair(nullptr, 2), -1);
}

TEST(ChipTransports, OnlyHidReadersHaveTheChip) {
  sim::SimScsiBackend scsi;
  // Only the SCSI backend is supplied. The calls below must be refused by the kind of transport
  // alone, and the empty log shows that nothing reached the reader.
  sim::ScopedBackends scoped{nullptr, &scsi};
  auto& reader = scsi.addReader();
  DeviceHandle* h = nullptr;
  ASSERT_EQ(FP_OpenHandle("usbstor#sim/0", &h), 0);
  reader.clearLog();
  unsigned char buf[64];
  int n = 0;
  EXPECT_EQ(FP_SM3HASH(h, buf, 3, buf, &n), -1);
  EXPECT_EQ(FP_UpdataZ32(h, buf, 3), -1);
  EXPECT_EQ(FP_RSAEncryptNR(h, buf, 3, buf, &n), -1);
  EXPECT_TRUE(reader.log().empty());
  EXPECT_EQ(FP_CloseHandle(h), 0);
}

// ---- firmware ----

std::vector<unsigned char> Firmware(size_t length) {
  std::vector<unsigned char> f(length);
  // Each byte follows from its position, so a test can work out what any offset should hold
  // without keeping the image.
  for (size_t i = 0; i < length; ++i) f[i] = static_cast<unsigned char>(i * 13 + 5);
  // An update is refused unless the image begins with these eight bytes. The length check keeps
  // the copy inside the short images that the refusal test builds.
  if (length >= 8) std::memcpy(f.data(), "QarvenID", 8);
  return f;
}

std::vector<std::pair<int, int>> gCalls;
DeviceHandle* gHandle = nullptr;
int gReentry = 0;
// The callback type has no context argument, so the handle and the results go through globals; a
// test must set gHandle before it starts an update.
void Record(int total, int index) {
  gCalls.emplace_back(total, index);
  char text[100];
  gReentry = FP_GetDevVer(gHandle, text);  // refused: the update holds the reader
}

// The callback runs once for each block with the total and an index from 0, while the block
// headers number from 1.
TEST_F(Chip, FirmwareGoesBlockByBlock) {
  gHandle = handle;
  ASSERT_EQ(qvSetDisplayFunc(Record), 0);
  struct {
    size_t length;
    std::vector<std::pair<int, int>> calls;
  } cases[] = {
      {8192, {{1, 0}}},
      {8193, {{2, 0}, {2, 1}}},  // a block boundary plus one: the image ends inside the first block's reach
      {8200, {{2, 0}, {2, 1}}},
      {16384, {{2, 0}, {2, 1}}},
      {16387, {{3, 0}, {3, 1}, {3, 2}}},
      {20000, {{3, 0}, {3, 1}, {3, 2}}},
  };
  for (auto& c : cases) {
    gCalls.clear();
    // Reset to a value other than the expected -1, so that each case proves its own callback was
    // refused.
    gReentry = 0;
    model->firmwareBlocks.clear();
    const auto fw = Firmware(c.length);
    ASSERT_EQ(FP_UpdataZ32(handle, fw.data(), static_cast<int>(fw.size())), 0) << c.length;
    EXPECT_EQ(gCalls, c.calls) << c.length;
    EXPECT_EQ(gReentry, -1);
    const auto blocks = FirmwareBlocks(c.length);
    ASSERT_EQ(model->firmwareBlocks.size(), blocks.size()) << c.length;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto& got = model->firmwareBlocks[i];
      std::vector<uint8_t> want = FirmwareBlockHeader(static_cast<uint16_t>(i + 1));
      // A block's offset can lie past the end, and an iterator there would be invalid. For 8193
      // bytes the second block's 8200 is brought back to 8193 and the range is empty.
      want.insert(want.end(), fw.begin() + static_cast<long>(std::min(blocks[i].offset, c.length)),
                  fw.begin() + static_cast<long>(std::min(blocks[i].offset, c.length) + blocks[i].bytes));
      // Fills up with zeros to the size sent: with 8193 bytes the first block has 8185 from the
      // image and 7 zeros.
      want.resize(12 + blocks[i].sent, 0);
      EXPECT_EQ(got, want) << c.length << " block " << i;
    }
  }
  // The two examples of the blocks' contents.
  const auto& last = model->firmwareBlocks.back();  // 20000 bytes
  EXPECT_EQ(last.size(), 12u + 3616);
  // The third block starts at image offset 16392, so its 3608 image bytes end with byte 19999 at
  // index 12 + 3607, and zeros follow.
  EXPECT_EQ(last[12], static_cast<uint8_t>(16392 * 13 + 5));
  EXPECT_EQ(last[12 + 3607], static_cast<uint8_t>(19999 * 13 + 5));
  EXPECT_EQ(last[12 + 3608], 0);
  EXPECT_EQ(FP_Z32UpdataDone(handle), 0);
  EXPECT_TRUE(model->firmwareDone);
}

// Opening or closing handles from the callback: refused, as the reader and
// perhaps the handle are the update's; it goes on, and the handle lives.
int (*gHandleCall)() = nullptr;
int gHandleCallRc = 0;
void CallHandles(int, int index) {
  // Acts on the first block only, so that a two-block image still has a block to send after the
  // refused call.
  if (index == 0) gHandleCallRc = gHandleCall();
}

TEST_F(Chip, HandlesAreNeitherOpenedNorClosedFromTheCallback) {
  // The lambdas capture nothing because they must convert to plain function pointers; they reach
  // the update's handle through gHandle.
  struct {
    const char* name;
    int (*call)();
  } cases[] = {
      {"close the update's handle", [] { return FP_CloseHandle(gHandle); }},
      {"open another handle", [] {
         DeviceHandle* other = nullptr;
         const int rc = FP_OpenHandle("hid#sim/0", &other);
         if (rc == 0) FP_CloseHandle(other);
         return rc;
       }},
      {"open the device", [] {
         DeviceHandle* other = nullptr;
         const int rc = FP_OpenDevice(&other);
         if (rc == 0) FP_CloseHandle(other);
         return rc;
       }},
  };
  gHandle = handle;
  ASSERT_EQ(qvSetDisplayFunc(CallHandles), 0);
  const auto fw = Firmware(16384);
  for (auto& c : cases) {
    gHandleCall = c.call;
    // In a child: without the refusal the call waits for ever or frees
    // what the update still uses.
    const pid_t child = fork();
    // Each child works on its own copy of the handle, the reader model and the globals, so every
    // case starts from the same state and cannot disturb the parent's handle.
    if (child == 0) {
      // Ends the child by SIGALRM if the call never returns.
      alarm(60);
      const int rc = FP_UpdataZ32(handle, fw.data(), static_cast<int>(fw.size()));
      char text[100];
      // Three things must hold: the update finished, the call from the callback got -1, and the
      // handle still works afterwards. _exit keeps the child from running the parent's teardown
      // and test reporting.
      _exit(rc == 0 && gHandleCallRc == -1 && FP_GetDevVer(handle, text) == 0 ? 0 : 1);
    }
    EXPECT_EQ(qvtest::WaitChild(child, 30000), 0) << c.name;
  }
}

TEST_F(Chip, FirmwareRefusals) {
  ASSERT_EQ(qvSetDisplayFunc(Record), 0);
  gCalls.clear();
  auto fw = Firmware(16384);
  // Changes one bit within the first eight bytes, leaving the size valid, so the -1 is for the
  // signature; the sizes below 8192 that follow give -2.
  fw[3] ^= 0x20;
  EXPECT_EQ(FP_UpdataZ32(handle, fw.data(), 16384), -1);
  fw = Firmware(8191);
  EXPECT_EQ(FP_UpdataZ32(handle, fw.data(), 8191), -2);
  fw = Firmware(4);
  EXPECT_EQ(FP_UpdataZ32(handle, fw.data(), 4), -2);  // too short to hold the signature
  EXPECT_TRUE(model->log().empty());
  EXPECT_TRUE(gCalls.empty());
  fw = Firmware(16384);
  model->confirmation[0x73] = 1;
  EXPECT_EQ(FP_UpdataZ32(handle, fw.data(), 16384), -19);
  // The callback had already run for the first block when the reader refused it, and the update
  // stopped there without trying the second.
  EXPECT_EQ(gCalls.size(), 1u);
  model->confirmation.clear();
  model->writeFails = true;
  EXPECT_EQ(FP_UpdataZ32(handle, fw.data(), 16384), -9);
  model->writeFails = false;
}

// ---- NR ----

std::vector<std::string> gPrompts;
int gPromptReentry = 0;
void Prompted(const char* text) {
  gPrompts.emplace_back(text);
  gPromptReentry = FP_DetectFinger(gHandle);  // refused while the enrolment holds the reader
}

TEST_F(Chip, NrExtractionReadsByReportSize) {
  // Eight replies of 64 data bytes give 512 bytes, and a single 513-byte report carries as many,
  // so each template length here fits. The lead-in rows make the reader fall back to small replies
  // although its reports are large.
  const struct {
    const char* name;
    int reportLength;
    bool leadIn;     // the reader answers first with a reply of 64 data bytes
    size_t length;   // template bytes the reader holds
    uint8_t command;
  } cases[] = {
      {"65-byte reports: exactly eight replies", 65, false, 432, 0x69},
      {"513-byte reports: one reply", 513, false, 500, 0x6A},
      {"513-byte reports, a first reply of 64 data bytes: eight more", 513, true, 432, 0x69},
      {"the same, encrypted", 513, true, 400, 0x6A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.reportLength);
    model->nr = true;
    model->nrLeadIn = c.leadIn;
    model->nrTemplate.resize(c.length);
    for (size_t i = 0; i < c.length; ++i) model->nrTemplate[i] = static_cast<uint8_t>(i * 7 + 1);
    // Wipes the previous case's template, which would otherwise let a call that wrote nothing pass
    // the comparison.
    std::fill(out.begin(), out.end(), 0);
    outLength = -1;
    const int rc = c.command == 0x69 ? FP_ExtractPlainFingerNR(handle, out.data(), &outLength)
                                     : FP_ExtractEncryptFingerNR(handle, out.data(), &outLength);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(outLength, static_cast<int>(c.length));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + outLength), model->nrTemplate);
    // A reply left unread would be taken for the answer to the next command.
    EXPECT_EQ(model->pending(0), 0u);  // every reply read, none left for the next command
    // open() cleared the log for this case, so this counts one extraction only.
    EXPECT_EQ(requests(c.command).size(), 1u);
  }
}

TEST_F(Chip, NrTemplateFromThreePresses) {
  model->nr = true;
  ASSERT_EQ(qvSetDisplayFuncNR(Prompted), 0);
  gPrompts.clear();
  gHandle = handle;
  // Starts at 0 so that the -1 checked later must come from a prompt's refused call.
  gPromptReentry = 0;
  // Each round: no finger, finger; then still there, gone.
  for (int r = 0; r < 3; ++r) model->fingerScript.insert(model->fingerScript.end(), {false, true, true, false});
  ASSERT_EQ(FP_GetFingerTemplateNR(handle, 2000, 9, out.data(), &outLength), 0);
  EXPECT_EQ(outLength, 432);
  // The prompts are compared byte for byte, so these escapes must not be converted to another
  // encoding.
  const std::string press = "\xC7\xEB\xB0\xB4\xCA\xD6\xD6\xB8", lift = "\xC7\xEB\xC4\xC3\xBF\xAA\xCA\xD6\xD6\xB8";
  std::vector<std::string> want;
  // One prompt goes with each look at the sensor. The four scripted looks of a round give two
  // prompts while waiting for the finger and two while waiting for it to leave.
  for (int r = 0; r < 3; ++r) want.insert(want.end(), {press, press, lift, lift});
  EXPECT_EQ(gPrompts, want);
  EXPECT_EQ(gPromptReentry, -1);
  auto gen = requests(0x5B);
  ASSERT_EQ(gen.size(), 3u);
  // The third byte is the round, 0 to 2, so each press is stored apart from the others.
  for (int r = 0; r < 3; ++r) EXPECT_EQ(gen[static_cast<size_t>(r)].data, (std::vector<uint8_t>{11, 0, static_cast<uint8_t>(r), 0}));
  // The 9 passed to the call is the only data of this request. at() throws if no such request was
  // sent, where indexing would be undefined.
  EXPECT_EQ(requests(0x6B).at(0).data, std::vector<uint8_t>{9});
  // A finger that stays: -3.
  model->fingerPresent = true;
  EXPECT_EQ(FP_GetFingerTemplateNR(handle, 100, 9, out.data(), &outLength), -3);
}

TEST_F(Chip, NrEncryptionUnderTheDownloadedKey) {
  model->nr = true;
  // The key size goes through a variadic parameter that OpenSSL reads as size_t, so a plain int
  // would have the wrong type; hence the cast.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  ASSERT_NE(key, nullptr);
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it has to be
  // released with OPENSSL_free.
  int derLength = i2d_PUBKEY(key, &der);
  ASSERT_EQ(FP_DownRSAPubKey(handle, der, derLength), 0);
  OPENSSL_free(der);
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(FP_RSAEncryptNR(handle, data.data(), 100, out.data(), &outLength), 0);
  ASSERT_EQ(outLength, 128);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<uint8_t> plain(128);
  // Holds the room available on the way in and the message length on the way out: 128 becomes 100,
  // and the resize below relies on it. Decryption uses OpenSSL's default PKCS #1 v1.5 padding, so
  // the reader must have padded that way.
  size_t n = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(c), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(c, plain.data(), &n, out.data(), 128), 1);
  plain.resize(n);
  EXPECT_EQ(plain, data);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(key);
  // Too long an input: -23, nothing sent; a total beyond 8192: refused.
  model->clearLog();
  std::vector<uint8_t> big(513);
  EXPECT_EQ(FP_RSAEncryptNR(handle, big.data(), 513, out.data(), &outLength), -23);
  EXPECT_TRUE(model->log().empty());
  model->nrTotal = 9000;
  EXPECT_EQ(FP_RSAEncryptNR(handle, data.data(), 100, out.data(), &outLength), -9);
}

TEST_F(Chip, NrExtractionWaitsForAFinger) {
  model->nr = true;
  model->fingerPresent = false;
  // The wait for a finger comes before the extraction command, so when none arrives the call gives
  // -3 and no 0x69 request is sent.
  EXPECT_EQ(FP_ExtractPlainFingerNR(handle, out.data(), &outLength), -3);
  EXPECT_TRUE(requests(0x69).empty());
}

}  // namespace
