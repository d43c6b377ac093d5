// Every export that hands back bytes of varying length keeps to the room the
// caller gives: 0 asks for the length, too little is answered with the
// length needed, and nothing is written past the room.
#include <cstring>
#include <functional>
#include <string>

#include "fixture.h"

namespace {

using namespace keytest;

// Output buffers start out filled with this value, so a byte that no longer holds it must have
// been written.
constexpr BYTE kFill = 0xEE;
constexpr size_t kGuard = 64;

const std::vector<uint8_t> kKey = FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");

// The fixture supplies the device, application and container (dev, app, con) that the tests below
// share.
class Outputs : public SimKeyContainer {};

// Each call in the table runs three times: with room 0, with one byte less than needed, and with
// exactly the room needed. The length learned in the first run sets the other two, so the table
// holds no expected sizes and a new export needs only a new entry.
TEST_F(Outputs, EveryExportKeepsToTheRoomItIsGiven) {
  // What the calls need: a file, a certificate, an SM2 container (C), an
  // RSA container (R), a session key with a MAC object, a hash object.
  BYTE fileData[40];
  // The values run from 1 to 40, so none equals kFill and a copied file byte can't pass for an
  // untouched one.
  for (size_t i = 0; i < sizeof fileData; ++i) fileData[i] = static_cast<BYTE>(i + 1);
  ASSERT_EQ(SKF_CreateFile(app, S("f"), sizeof fileData, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_WriteFile(app, S("f"), 0, fileData, sizeof fileData), SAR_OK);
  // 300 equal bytes are no real certificate; the import takes them all the same, and only the
  // length matters here.
  std::vector<BYTE> cert(300, 0x30);
  ASSERT_EQ(SKF_ImportCertificate(con, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
  ECCPUBLICKEYBLOB sm2{};
  ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &sm2), SAR_OK);
  // RSA gets a container of its own, since con already holds the SM2 pair and the public-key
  // export is run on both kinds.
  HCONTAINER rsa = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("R"), &rsa), SAR_OK);
  RSAPUBLICKEYBLOB rsaPub{};
  ASSERT_EQ(SKF_GenRSAKeyPair(rsa, 1024, &rsaPub), SAR_OK);
  HANDLE k = nullptr, mac = nullptr, hash = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(kKey.data()), SGD_SMS4_ECB, &k), SAR_OK);
  BLOCKCIPHERPARAM plain{};
  ASSERT_EQ(SKF_MacInit(k, &plain, &mac), SAR_OK);
  // 48 bytes are three whole blocks of 16, so the calls work without padding. The cipher text made
  // here is the input of the decryption cases.
  std::vector<BYTE> in(48, 0x5A), cipher(48);
  ULONG cipherLen = static_cast<ULONG>(cipher.size());
  ASSERT_EQ(SKF_EncryptInit(k, plain), SAR_OK);
  ASSERT_EQ(SKF_Encrypt(k, in.data(), 48, cipher.data(), &cipherLen), SAR_OK);
  BYTE apdu[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};  // device information
  BYTE digestIn[] = {'a', 'b', 'c'};

  using Out = std::function<ULONG(BYTE*, ULONG*)>;
  using Step = std::function<void()>;
  // ASSERT_EQ leaves only the lambda it stands in. A failed setup marks the test as failed, but
  // the call under test still runs.
  auto encryptInit = [&] { ASSERT_EQ(SKF_EncryptInit(k, plain), SAR_OK); };
  auto decryptInit = [&] { ASSERT_EQ(SKF_DecryptInit(k, plain), SAR_OK); };
  // Closes the hash object of the run before, as each run makes a new one; on the first run the
  // handle is still null.
  auto digestInit = [&] {
    SKF_CloseHandle(hash);
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  };
  auto macInit = [&] { ASSERT_EQ(SKF_MacInit(k, &plain, &mac), SAR_OK); };
  struct Case {
    const char* name;
    // Null for calls that can simply be repeated. The others need a fresh operation for each run,
    // because a successful run finishes the one it was given.
    Step before;  // sets up what a call uses up
    Out call;
  } cases[] = {
      {"EnumDev", nullptr, [&](BYTE* b, ULONG* n) { return SKF_EnumDev(TRUE, reinterpret_cast<LPSTR>(b), n); }},
      {"EnumApplication", nullptr,
       [&](BYTE* b, ULONG* n) { return SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(b), n); }},
      {"EnumFile", nullptr, [&](BYTE* b, ULONG* n) { return SKF_EnumFile(app, reinterpret_cast<LPSTR>(b), n); }},
      {"EnumContainer", nullptr,
       [&](BYTE* b, ULONG* n) { return SKF_EnumContainer(app, reinterpret_cast<LPSTR>(b), n); }},
      {"ReadFile", nullptr, [&](BYTE* b, ULONG* n) { return SKF_ReadFile(app, S("f"), 0, sizeof fileData, b, n); }},
      {"ExportCertificate", nullptr, [&](BYTE* b, ULONG* n) { return SKF_ExportCertificate(con, TRUE, b, n); }},
      {"ExportPublicKey SM2", nullptr, [&](BYTE* b, ULONG* n) { return SKF_ExportPublicKey(con, TRUE, b, n); }},
      {"ExportPublicKey RSA", nullptr, [&](BYTE* b, ULONG* n) { return SKF_ExportPublicKey(rsa, TRUE, b, n); }},
      {"RSASignData", nullptr, [&](BYTE* b, ULONG* n) { return SKF_RSASignData(rsa, digestIn, 3, b, n); }},
      {"RsaPubKeyEncrypt", nullptr,
       [&](BYTE* b, ULONG* n) { return SKF_RsaPubKeyEncrypt(rsa, 1, cipher.data(), 48, b, n); }},
      {"Transmit", nullptr, [&](BYTE* b, ULONG* n) { return SKF_Transmit(dev, apdu, sizeof apdu, b, n); }},
      {"Encrypt", encryptInit, [&](BYTE* b, ULONG* n) { return SKF_Encrypt(k, in.data(), 48, b, n); }},
      {"EncryptUpdate", encryptInit, [&](BYTE* b, ULONG* n) { return SKF_EncryptUpdate(k, in.data(), 48, b, n); }},
      {"Decrypt", decryptInit, [&](BYTE* b, ULONG* n) { return SKF_Decrypt(k, cipher.data(), 48, b, n); }},
      {"DecryptUpdate", decryptInit,
       [&](BYTE* b, ULONG* n) { return SKF_DecryptUpdate(k, cipher.data(), 48, b, n); }},
      {"Digest", digestInit, [&](BYTE* b, ULONG* n) { return SKF_Digest(hash, digestIn, 3, b, n); }},
      {"DigestFinal",
       [&] {
         digestInit();
         // The data has to go in before each run, as the final call takes no input of its own.
         ASSERT_EQ(SKF_DigestUpdate(hash, digestIn, 3), SAR_OK);
       },
       [&](BYTE* b, ULONG* n) { return SKF_DigestFinal(hash, b, n); }},
      {"Mac", macInit, [&](BYTE* b, ULONG* n) { return SKF_Mac(mac, in.data(), 48, b, n); }},
      {"MacFinal",
       [&] {
         macInit();
         ASSERT_EQ(SKF_MacUpdate(mac, in.data(), 48), SAR_OK);
       },
       [&](BYTE* b, ULONG* n) { return SKF_MacFinal(mac, b, n); }},
      {"SymmCrypt", nullptr,
       [&](BYTE* b, ULONG* n) {
         return SKF_SymmCrypt(dev, 1, SGD_SMS4_ECB, const_cast<BYTE*>(kKey.data()), 16, in.data(), 48, b, n);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard lies behind the largest length accepted below, so at least 64 bytes past any
    // result can be checked.
    std::vector<BYTE> buffer(4096 + kGuard);
    auto untouchedFrom = [&](size_t from) {
      for (size_t i = from; i < buffer.size(); ++i)
        if (buffer[i] != kFill) return false;
      return true;
    };
    // Sets the operation up, refills the buffer and makes the call. The room goes in through n and
    // the length comes back in it, so the caller gets both the return code and that length.
    auto run = [&](ULONG room) {
      if (c.before) c.before();
      std::fill(buffer.begin(), buffer.end(), kFill);
      ULONG n = room;
      ULONG rc = c.call(buffer.data(), &n);
      return std::make_pair(rc, n);
    };
    // Room 0: the length only.
    auto [rc, needed] = run(0);
    // The buffer pointer is not null in this run: room 0 alone must make the call a length query.
    ASSERT_EQ(rc, SAR_OK);
    // This also guards the next run: with a length of 0, needed - 1 would wrap round to the
    // largest ULONG and claim far more room than the buffer has.
    ASSERT_GT(needed, 0u);
    ASSERT_LE(needed, 4096u);
    EXPECT_TRUE(untouchedFrom(0));
    // One short: the length needed, nothing written.
    auto [shortRc, shortN] = run(needed - 1);
    EXPECT_EQ(shortRc, SAR_BUFFER_TOO_SMALL);
    // The refusal must name the full length, so that a caller can retry with it and without a
    // second query.
    EXPECT_EQ(shortN, needed);
    EXPECT_TRUE(untouchedFrom(0));
    // Exact room: the bytes, and the guard zone after them as it was.
    auto [exactRc, exactN] = run(needed);
    EXPECT_EQ(exactRc, SAR_OK);
    EXPECT_EQ(exactN, needed);
    EXPECT_TRUE(untouchedFrom(needed));
    // One changed byte is enough here. It shows that the call wrote its result and did not merely
    // report success.
    EXPECT_FALSE(untouchedFrom(0));
  }
  SKF_CloseHandle(hash);
  SKF_CloseHandle(mac);
  SKF_CloseHandle(k);
  SKF_CloseContainer(rsa);
}

// A read of 1000 bytes into 64 of room: the overflow that was.
TEST_F(Outputs, ReadFileNeverWritesPastTheRoom) {
  // The file is larger than the room by far, and its bytes differ from kFill.
  std::vector<BYTE> data(1000, 0x42);
  ASSERT_EQ(SKF_CreateFile(app, S("big"), 1000, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_WriteFile(app, S("big"), 0, data.data(), 1000), SAR_OK);
  // 1064 bytes in all, though the call is told of 64. Even a copy of all 1000 bytes would stay
  // inside the vector, so it would show up as a failed check and not as damaged memory.
  std::vector<BYTE> buffer(64 + 1000, kFill);
  ULONG n = 64;
  EXPECT_EQ(SKF_ReadFile(app, S("big"), 0, 1000, buffer.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1000u);
  // The whole buffer must be untouched, the first 64 bytes included: a read that doesn't fit
  // delivers no partial data. After a full copy only 64 fill bytes would be left.
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kFill), static_cast<long>(buffer.size()));
  n = 0;
  // Here the buffer is null as well, unlike the length queries of the table above.
  EXPECT_EQ(SKF_ReadFile(app, S("big"), 0, 1000, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 1000u);
}

// Size queries of one-shot operations leave the operation to the real call.
TEST_F(Outputs, SizeQueriesDoNotUseTheOperationUp) {
  HANDLE k = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(kKey.data()), SGD_SMS4_CBC, &k), SAR_OK);
  BLOCKCIPHERPARAM padded{};
  padded.IVLen = 16;
  padded.PaddingType = 1;
  // 20 bytes is deliberately no multiple of 16: padding adds 12 to reach 32, which makes plain and
  // cipher lengths differ.
  std::vector<BYTE> in(20, 0x11), out(64);
  ASSERT_EQ(SKF_EncryptInit(k, padded), SAR_OK);
  ULONG n = 0;
  key.clearLog();
  ASSERT_EQ(SKF_Encrypt(k, in.data(), 20, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 32u);  // padded to whole blocks
  // The log was cleared after the init, so its emptiness shows that the library works the length
  // out by itself and the key's operation stays open.
  EXPECT_TRUE(key.log().empty());
  // No new init: the operation must have outlived the query. The 32 it returned now serves as the
  // room.
  ASSERT_EQ(SKF_Encrypt(k, in.data(), 20, out.data(), &n), SAR_OK);
  EXPECT_EQ(n, 32u);
  std::vector<BYTE> cipher(out.begin(), out.begin() + 32);
  ASSERT_EQ(SKF_DecryptInit(k, padded), SAR_OK);
  n = 0;
  ASSERT_EQ(SKF_Decrypt(k, cipher.data(), 32, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 32u);  // at most the cipher text: the padding comes off on the key
  // Less room than that, even less than the plain text: answered so before
  // the key uses the decryption up.
  n = 19;
  key.clearLog();
  EXPECT_EQ(SKF_Decrypt(k, cipher.data(), 32, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  // The answer is the cipher text's length and not 20, since the plain length is known only once
  // the key has decrypted.
  EXPECT_EQ(n, 32u);
  EXPECT_TRUE(key.log().empty());
  // The refusal left 32 in n, which is now enough room, and the decryption begun earlier is still
  // waiting. It returns 20 bytes: 32 less the 12 of padding.
  ASSERT_EQ(SKF_Decrypt(k, cipher.data(), 32, out.data(), &n), SAR_OK);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 20), in);
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(k, &padded, &mac), SAR_OK);
  n = 0;
  key.clearLog();
  ASSERT_EQ(SKF_Mac(mac, in.data(), 20, nullptr, &n), SAR_OK);
  // The MAC is one block of 16, whatever the length of the input.
  EXPECT_EQ(n, 16u);
  EXPECT_TRUE(key.log().empty());
  EXPECT_EQ(SKF_Mac(mac, in.data(), 20, out.data(), &n), SAR_OK);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  n = 0;
  // Nothing was added to the hash, yet its length is known: an SM3 digest has 32 bytes. The query
  // must leave the hash object usable for the real call below.
  ASSERT_EQ(SKF_DigestFinal(hash, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 32u);
  n = 32;
  EXPECT_EQ(SKF_DigestFinal(hash, out.data(), &n), SAR_OK);
  SKF_CloseHandle(hash);
  SKF_CloseHandle(mac);
  SKF_CloseHandle(k);
}

// An answer of success that lacks the result (none at all, or a padded
// decryption whose padding did not come off) is not a result of 0.
TEST_F(Outputs, SuccessWithoutTheResultIsRefused) {
  HANDLE k = nullptr, mac = nullptr, hash = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(kKey.data()), SGD_SMS4_CBC, &k), SAR_OK);
  BLOCKCIPHERPARAM plain{}, padded{};
  plain.IVLen = padded.IVLen = 16;
  padded.PaddingType = 1;
  std::vector<BYTE> in(32, 0x22);
  using Step = std::function<void()>;
  using Call = std::function<ULONG(BYTE*, ULONG*)>;
  // The instruction byte picks the command whose answer is replaced, and the answer is listed
  // without its status. The padded decryption gets back all 32 bytes it sent in; removed padding
  // would have made the result shorter.
  struct Case {
    const char* name;
    uint8_t ins;
    std::vector<uint8_t> answer;
    Step before;
    Call call;
  } cases[] = {
      {"Encrypt", 0xA6, {}, [&] { ASSERT_EQ(SKF_EncryptInit(k, plain), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_Encrypt(k, in.data(), 32, b, l); }},
      {"Decrypt", 0xAE, {}, [&] { ASSERT_EQ(SKF_DecryptInit(k, plain), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_Decrypt(k, in.data(), 32, b, l); }},
      {"Decrypt, padding left on", 0xAE, std::vector<uint8_t>(32, 0x33),
       [&] { ASSERT_EQ(SKF_DecryptInit(k, padded), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_Decrypt(k, in.data(), 32, b, l); }},
      {"Mac", 0xBE, {}, [&] { ASSERT_EQ(SKF_MacInit(k, &plain, &mac), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_Mac(mac, in.data(), 32, b, l); }},
      {"MacFinal", 0xC2, {}, [&] { ASSERT_EQ(SKF_MacInit(k, &plain, &mac), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_MacFinal(mac, b, l); }},
      {"Digest", 0xB6, {}, [&] { ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_Digest(hash, in.data(), 32, b, l); }},
      {"DigestFinal", 0xBA, {}, [&] { ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK); },
       [&](BYTE* b, ULONG* l) { return SKF_DigestFinal(hash, b, l); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    key.answerFor[c.ins] = c.answer;
    // The success status, low byte first, goes behind the payload. For an empty payload the key's
    // whole answer is these two bytes.
    key.answerFor[c.ins].insert(key.answerFor[c.ins].end(), {0x00, 0x90});
    // 64 bytes are ample for each result here, so the refusal can't come from a lack of room.
    std::vector<BYTE> out(64, kFill);
    ULONG n = static_cast<ULONG>(out.size());
    EXPECT_EQ(c.call(out.data(), &n), SAR_FAIL);
    // The length must keep the value it had on entry. A 0 here could be taken for a valid empty
    // result.
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(out[0], kFill);
    // Only this case's answer is taken away, so that the next setup and call meet the model's own
    // answers.
    key.answerFor.erase(c.ins);
    SKF_CloseHandle(mac);
    SKF_CloseHandle(hash);
    // Cases that open no MAC or hash would otherwise close the previous case's handle a second
    // time.
    mac = hash = nullptr;
  }
  SKF_CloseHandle(k);
}

}  // namespace
