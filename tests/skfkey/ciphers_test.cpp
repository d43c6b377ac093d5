// Block ciphers, digests, MACs and random numbers through the library and the
// simulated key, checked against the openssl command line.
#include <cstring>
#include <string>

#include "crypto.h"
#include "fixture.h"
#include "key_codes.h"

namespace {

using namespace keytest;

// This key goes both to the simulated key through setKey and to openssl through HexKey, and the IV
// to both in the same way. Results can be compared byte for byte only while both sides work from
// the same constants.
const std::vector<uint8_t> kKey = FromHex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
const std::vector<uint8_t> kIv = FromHex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, with byte 37 wrapping from 262 to 6. As 7 is
// odd, no value repeats within 256 bytes, so a swapped, repeated or dropped block changes the
// result.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// Starts from a zeroed structure, so IV bytes past iv.size() are 0. The copy has no bound of its
// own: iv must fit the IV field. An empty iv, as ECB uses, skips the copy and leaves IVLen at 0.
BLOCKCIPHERPARAM Param(const std::vector<uint8_t>& iv, ULONG padding) {
  BLOCKCIPHERPARAM p{};
  if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  p.FeedBitLen = 0;
  return p;
}

// Adds session keys and piecewise ciphering to the simulated key. A test sets a key with setKey,
// starts an operation with an Init call, runs it, and then compares the output with openssl's or
// the logged APDUs with the expected bytes.
class Ciphers : public SimKey {
 protected:
  // The caller owns the returned handle and closes it. A failure is recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value; the test then goes on with whatever
  // h holds.
  HANDLE setKey(ULONG alg, const std::vector<uint8_t>& k = kKey) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k.data()), alg, &h), SAR_OK);
    return h;
  }
  // Encrypts or decrypts in two Update pieces and a Final.
  std::vector<uint8_t> inPieces(HANDLE h, bool enc, const std::vector<uint8_t>& in) {
    // The input must be at least 20 bytes, or the second piece's length would wrap below zero. The
    // caller runs the matching Init first, since no step here sets an IV or padding.
    std::vector<uint8_t> out;
    auto step = [&](const uint8_t* p, size_t n) {
      // An Update can return more than it was given, because bytes held back from the previous
      // piece come out with it. Hence the 32 bytes beyond n.
      std::vector<BYTE> buf(n + 32);
      ULONG len = static_cast<ULONG>(buf.size());
      ULONG rc = enc ? SKF_EncryptUpdate(h, const_cast<BYTE*>(p), static_cast<ULONG>(n), buf.data(), &len)
                     : SKF_DecryptUpdate(h, const_cast<BYTE*>(p), static_cast<ULONG>(n), buf.data(), &len);
      EXPECT_EQ(rc, SAR_OK);
      // len went in as the buffer's capacity and comes back as the number of bytes produced, so
      // only that many are kept.
      out.insert(out.end(), buf.begin(), buf.begin() + len);
    };
    // 20 is one block and 4 bytes, so the split falls inside a block and the 4 bytes have to be
    // carried over to the next Update.
    step(in.data(), 20);
    step(in.data() + 20, in.size() - 20);
    BYTE last[64];
    ULONG len = sizeof last;
    EXPECT_EQ(enc ? SKF_EncryptFinal(h, last, &len) : SKF_DecryptFinal(h, last, &len), SAR_OK);
    out.insert(out.end(), last, last + len);
    return out;
  }
};

TEST_F(Ciphers, RandomNumbers) {
  BYTE r[16];
  std::memset(r, 0xEE, sizeof r);
  // Only 8 of the 16 bytes are asked for; the 0xEE fill shows below that r[8] was not touched.
  ASSERT_EQ(SKF_GenRandom(dev, r, 8), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 50 00 00 00 00 08");
  EXPECT_EQ(r[8], 0xEE);
  // Scripted answers are looked up by instruction byte and end in the status word, low byte first:
  // 4 bytes of data, then 0x9000. The status reports success, so only the length can give the
  // short answer away.
  key.answerFor[0x50] = FromHex("01 02 03 04 00 90");  // fewer than asked for
  std::memset(r, 0xEE, sizeof r);
  EXPECT_EQ(SKF_GenRandom(dev, r, 8), SAR_FAIL);
  EXPECT_EQ(r[0], 0xEE);
  key.clearLog();
  // 65536 does not fit a two-byte length. The empty log below shows that this call and the next
  // are refused before a command is sent, and not because of the short answer still scripted.
  EXPECT_EQ(SKF_GenRandom(dev, r, 65536), SAR_FAIL);
  EXPECT_EQ(SKF_GenRandom(reinterpret_cast<DEVHANDLE>(-1), r, 8), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Ciphers, Sm4InEveryModeEqualsTheCommandLine) {
  struct Case {
    const char* name;  // of openssl enc
    ULONG alg;
    ULONG padding;
    // ECB and CBC without padding need whole blocks, hence 32 and 48. 37 is two blocks and 5
    // bytes: padding makes it 48 in ECB and CBC, while CFB and OFB keep it at 37 even with padding
    // asked for, as openssl does.
    size_t length;
  } cases[] = {
      {"sm4-ecb", SGD_SMS4_ECB, 0, 32}, {"sm4-ecb", SGD_SMS4_ECB, 1, 37}, {"sm4-cbc", SGD_SMS4_CBC, 0, 48},
      {"sm4-cbc", SGD_SMS4_CBC, 1, 37}, {"sm4-cfb", SGD_SMS4_CFB, 0, 37}, {"sm4-cfb", SGD_SMS4_CFB, 1, 37},
      {"sm4-ofb", SGD_SMS4_OFB, 0, 37}, {"sm4-ofb", SGD_SMS4_OFB, 1, 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.padding ? " padded" : " unpadded"));
    const bool ecb = c.alg == SGD_SMS4_ECB;
    const auto iv = ecb ? std::vector<uint8_t>{} : kIv;
    const auto plain = Pattern(c.length);
    // openssl enc pads by default, so -nopad is passed exactly when the case's padding is 0.
    auto expect = OpenSsl("enc -" + std::string(c.name) + (c.padding ? "" : " -nopad") + " -K " + HexKey(kKey) +
                              (ecb ? "" : " -iv " + HexKey(kIv)),
                          plain);
    // No output from openssl would leave nothing to compare with, and inPieces needs at least 20
    // bytes of it further down.
    ASSERT_FALSE(expect.empty());
    HANDLE h = setKey(c.alg);
    ASSERT_EQ(SKF_EncryptInit(h, Param(iv, c.padding)), SAR_OK);
    // Padding adds at most one block: 37 bytes become 48, within the 53 allowed here.
    std::vector<BYTE> out(plain.size() + 16);
    ULONG n = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(plain.size()), out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex({out.begin(), out.begin() + n}), Hex(expect));
    // Each of the four runs has its own Init, so that it starts again from the IV and not from the
    // chaining state of the run before.
    ASSERT_EQ(SKF_EncryptInit(h, Param(iv, c.padding)), SAR_OK);
    EXPECT_EQ(Hex(inPieces(h, true, plain)), Hex(expect));
    ASSERT_EQ(SKF_DecryptInit(h, Param(iv, c.padding)), SAR_OK);
    // Decryption is fed openssl's ciphertext, not the library's, so an error made alike in both
    // directions cannot cancel itself out.
    EXPECT_EQ(Hex(inPieces(h, false, expect)), Hex(plain));
    ASSERT_EQ(SKF_DecryptInit(h, Param(iv, c.padding)), SAR_OK);
    // n holds the length of the encryption's result by now and has to become the buffer's capacity
    // again.
    n = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_Decrypt(h, expect.data(), static_cast<ULONG>(expect.size()), out.data(), &n), SAR_OK);
    EXPECT_EQ(Hex({out.begin(), out.begin() + n}), Hex(plain));
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
}

TEST_F(Ciphers, CommandsOfOneSessionKey) {
  HANDLE h = setKey(SGD_SMS4_CBC);
  // Lc is 0x14 = 20: four bytes of algorithm, high byte first, and the 16 key bytes. The last two
  // bytes are Le.
  EXPECT_EQ(lastApdu(), "80 F8 00 00 00 00 14 00 00 04 02 " + Hex(kKey) + " 00 20");
  uint16_t n = static_cast<uint16_t>(key.log().back().answer[1]);
  // Six bytes that open the data of each cipher command on this key, ending in the number the key
  // gave in its answer. The text is right only for a number of one digit.
  const std::string prefix = "00 09 00 09 00 0" + std::to_string(n);
  key.clearLog();
  ASSERT_EQ(SKF_EncryptInit(h, Param(kIv, 1)), SAR_OK);
  ASSERT_EQ(SKF_DecryptInit(h, Param(kIv, 1)), SAR_OK);
  BYTE data[3] = {1, 2, 3}, out[32];
  ULONG len = sizeof out;
  ASSERT_EQ(SKF_DecryptFinal(h, out, &len), SAR_INDATALENERR);  // nothing to decrypt: the key refuses
  ASSERT_EQ(SKF_EncryptInit(h, Param(kIv, 1)), SAR_OK);
  len = sizeof out;
  // Three bytes do not fill a block, so the Update gives 0 bytes; the Final then pads them with 13
  // more and gives 16.
  ASSERT_EQ(SKF_EncryptUpdate(h, data, 3, out, &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  len = sizeof out;
  ASSERT_EQ(SKF_EncryptFinal(h, out, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  auto cmds = apdus();
  // Two Inits, the refused DecryptFinal, a new EncryptInit, the Update and the Final. The refused
  // command counts too, since it reached the key.
  ASSERT_EQ(cmds.size(), 6u);
  // Lc 0x24 = 36: prefix 6, algorithm 4, IV length 2, IV 16, padding 4, feedback length 4. The
  // decrypting Init below leaves out the algorithm, which makes 32 (0x20).
  EXPECT_EQ(cmds[0], "80 A4 00 00 00 00 24 " + prefix + " 00 00 04 02 00 10 " + Hex(kIv) + " 00 00 00 01 00 00 00 00");
  EXPECT_EQ(cmds[1], "80 AC 00 00 00 00 20 " + prefix + " 00 10 " + Hex(kIv) + " 00 00 00 01 00 00 00 00");
  EXPECT_EQ(cmds[2], "80 B2 00 00 00 00 06 " + prefix + " 00 00");
  EXPECT_EQ(cmds[4], "80 A8 00 00 00 00 09 " + prefix + " 01 02 03 00 00");
  EXPECT_EQ(cmds[5], "80 AA 00 00 00 00 06 " + prefix + " 00 00");

  // The output rule: a size query, then too small a buffer.
  ASSERT_EQ(SKF_EncryptInit(h, Param(kIv, 1)), SAR_OK);
  len = 0;
  ASSERT_EQ(SKF_Encrypt(h, data, 3, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  ASSERT_EQ(SKF_EncryptInit(h, Param(kIv, 1)), SAR_OK);
  len = 8;
  // On a buffer too small, len still reports the 16 bytes needed while the buffer keeps its fill.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(SKF_Encrypt(h, data, 3, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(out[0], 0xEE);

  // Checked before any command: an IV past its field, data past a command.
  key.clearLog();
  BLOCKCIPHERPARAM p = Param(kIv, 0);
  p.IVLen = 33;
  EXPECT_EQ(SKF_EncryptInit(h, p), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptInit(h, p), SAR_INVALIDPARAMERR);
  // Starts as a non-null value, so that the null seen afterwards can only come from SKF_MacInit
  // clearing it on failure.
  HANDLE mac = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(SKF_MacInit(h, &p, &mac), SAR_INVALIDPARAMERR);
  EXPECT_EQ(mac, nullptr);
  // A command is the data and 15 bytes: header, Lc, prefix and Le.
  std::vector<BYTE> big(70000);
  len = sizeof out;
  // 4082 bytes of data and 15 more make 4097, one past the limit.
  EXPECT_EQ(SKF_Encrypt(h, big.data(), 4096 - 14, out, &len), SAR_INDATALENERR);
  EXPECT_EQ(SKF_EncryptUpdate(h, big.data(), 70000, out, &len), 14u);
  EXPECT_EQ(SKF_Encrypt(h, nullptr, 4, out, &len), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(key.log().empty());
  // 4096 bytes in all go.
  ASSERT_EQ(SKF_EncryptInit(h, Param(kIv, 1)), SAR_OK);
  std::vector<BYTE> room(4096);
  len = static_cast<ULONG>(room.size());
  // 4081 + 15 = 4096. Padding takes the 4081 bytes to 4096 as well, so the result fills room
  // exactly.
  EXPECT_EQ(SKF_Encrypt(h, big.data(), 4096 - 15, room.data(), &len), SAR_OK);
  EXPECT_EQ(key.log().back().apdu.size(), 4096u);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
}

TEST_F(Ciphers, HandlesOfTheWrongKind) {
  HAPPLICATION app = createApp();
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("C"), &con), SAR_OK);
  // Closed straight away: the loop below uses it as a stale handle, beside a null one and a live
  // handle of another kind.
  HANDLE h = setKey(SGD_SMS4_ECB);
  ASSERT_EQ(SKF_CloseHandle(h), SAR_OK);
  key.clearLog();
  BYTE buf[32];
  ULONG len = sizeof buf;
  BLOCKCIPHERPARAM p = Param({}, 0);
  HANDLE out = reinterpret_cast<HANDLE>(1);
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), con, h}) {
    EXPECT_EQ(SKF_EncryptInit(bad, p), SAR_FAIL);
    EXPECT_EQ(SKF_Encrypt(bad, buf, 16, buf, &len), SAR_FAIL);
    EXPECT_EQ(SKF_DecryptFinal(bad, buf, &len), SAR_FAIL);
    // The digest and MAC calls answer 14 for a bad handle, where the cipher calls and SKF_MacInit
    // answer SAR_FAIL.
    EXPECT_EQ(SKF_Digest(bad, buf, 1, buf, &len), 14u);
    EXPECT_EQ(SKF_DigestUpdate(bad, buf, 1), 14u);
    EXPECT_EQ(SKF_DigestFinal(bad, buf, &len), 14u);
    EXPECT_EQ(SKF_Mac(bad, buf, 16, buf, &len), 14u);
    EXPECT_EQ(SKF_MacUpdate(bad, buf, 16), 14u);
    EXPECT_EQ(SKF_MacFinal(bad, buf, &len), 14u);
    // Cleared first, so that the value read below was set by this SKF_MacInit and not by an
    // earlier call.
    tessik::SetLastError(0);
    EXPECT_EQ(SKF_MacInit(bad, &p, &out), SAR_FAIL);
    EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SKF_CloseHandle(bad), SAR_FAIL);  // closed twice, or not an object
  }
  EXPECT_TRUE(key.log().empty());
  // SKF_CloseHandle refused the container above, so it is still open and needs its own closing
  // call.
  SKF_CloseContainer(con);
  SKF_CloseApplication(app);
}

TEST_F(Ciphers, DigestsEqualTheCommandLine) {
  struct Case {
    const char* name;
    ULONG alg;
    // The value expected in P2 of the B4 command, which tells the key which digest to run.
    uint8_t p2;
    ULONG length;
  } cases[] = {{"sm3", SGD_SM3, 1, 32}, {"sha1", SGD_SHA1, 2, 20}, {"sha256", SGD_SHA256, 3, 32}};
  const auto data = Pattern(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expect = OpenSsl("dgst -binary -" + std::string(c.name), data);
    ASSERT_EQ(expect.size(), c.length);
    HANDLE h = reinterpret_cast<HANDLE>(1);
    key.clearLog();
    ASSERT_EQ(SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
    EXPECT_EQ(lastApdu(), "80 B4 00 0" + std::to_string(c.p2));
    BYTE out[64];
    ULONG len = 0;
    // A length of 0 asks for the size even though the buffer is not null. The digest stays as it
    // was set up, so the real call below can use the same handle without a new Init.
    ASSERT_EQ(SKF_Digest(h, const_cast<BYTE*>(data.data()), 100, out, &len), SAR_OK);  // size query: no command
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(key.log().size(), 1u);
    len = sizeof out;
    ASSERT_EQ(SKF_Digest(h, const_cast<BYTE*>(data.data()), 100, out, &len), SAR_OK);
    EXPECT_EQ(Hex({out, out + len}), Hex(expect));
    // The first 8 bytes of the command: Lc 0x64 = 100, then 03, the first byte of Pattern. Unlike
    // the cipher commands, the data follows the length with no key prefix.
    EXPECT_EQ(lastApdu().substr(0, 23), "80 B6 00 00 00 00 64 03");

    ASSERT_EQ(SKF_DigestInit(dev, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), 30), SAR_OK);
    EXPECT_EQ(lastApdu().substr(0, 20), "80 B8 00 00 00 00 1E");
    ASSERT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()) + 30, 70), SAR_OK);
    len = sizeof out;
    ASSERT_EQ(SKF_DigestFinal(h, out, &len), SAR_OK);
    EXPECT_EQ(lastApdu(), "80 BA 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex({out, out + len}), Hex(expect));
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
  // B8 carries the data alone: 4089 bytes make a command of 4096.
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  std::vector<BYTE> big(4090);
  key.clearLog();
  // The four header bytes, three length bytes and 4090 of data make 4097, one too many; B8 has no
  // Le.
  EXPECT_EQ(SKF_DigestUpdate(h, big.data(), 4090), SAR_INDATALENERR);
  EXPECT_TRUE(key.log().empty());
  ASSERT_EQ(SKF_DigestUpdate(h, big.data(), 4089), SAR_OK);
  EXPECT_EQ(key.log().back().apdu.size(), 4096u);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
}

TEST_F(Ciphers, DigestSetUpWithAPublicKey) {
  ECCPUBLICKEYBLOB pub{};
  pub.BitLen = 256;
  // A coordinate is right-aligned in its 64-byte field: a 256-bit number takes the last 32 bytes,
  // from offset 32.
  for (int i = 0; i < 32; ++i) pub.XCoordinate[32 + i] = static_cast<BYTE>(i), pub.YCoordinate[32 + i] = static_cast<BYTE>(0x80 + i);
  pub.XCoordinate[0] = 0x77;  // before the number: ignored
  // Compared after the loop to show that the library does not alter the caller's key.
  ECCPUBLICKEYBLOB before = pub;
  BYTE id[] = "1234567812345678";
  HANDLE h = nullptr;
  struct Case {
    ULONG alg;
    // The public key is sent only for SM3 with an id; without an id, or with SHA-256, the plain B4
    // command goes out. In the full form Lc is 0x58 = 88: bit length 4, X 32, Y 32, id length 4,
    // id 16.
    BYTE* id;
    std::string apdu;
  } cases[] = {
      {SGD_SM3, nullptr, "80 B4 00 01"},
      {SGD_SHA256, id, "80 B4 00 03"},
      {SGD_SM3, id, "80 B4 00 01 00 00 58 00 00 01 00 " + Hex({pub.XCoordinate + 32, pub.XCoordinate + 64}) + " " +
                        Hex({pub.YCoordinate + 32, pub.YCoordinate + 64}) + " 00 00 00 10 " + Hex({id, id + 16})},
  };
  for (const auto& c : cases) {
    key.clearLog();
    ASSERT_EQ(SKF_DigestInit(dev, c.alg, &pub, c.id, 16, &h), SAR_OK);
    EXPECT_EQ(lastApdu(), c.apdu);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
  EXPECT_EQ(std::memcmp(&pub, &before, sizeof pub), 0);
  // 520 bits are 65 bytes, one more than the 64 of a coordinate field.
  pub.BitLen = 520;  // more than a field holds
  key.clearLog();
  EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, &pub, id, 16, &h), SAR_INVALIDPARAMERR);
  // h still held the last case's closed handle before the failing call, so null shows that it was
  // cleared.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SKF_DigestInit(reinterpret_cast<DEVHANDLE>(-1), SGD_SM3, nullptr, nullptr, 0, &h), SAR_DEVICE_REMOVED);
  EXPECT_TRUE(key.log().empty());
}

TEST_F(Ciphers, MacsEqualTheLastCbcBlock) {
  HANDLE k = setKey(SGD_SMS4_MAC);
  const auto data = Pattern(48);
  auto cbc = OpenSsl("enc -sm4-cbc -nopad -K " + HexKey(kKey) + " -iv " + HexKey(kIv), data);
  ASSERT_EQ(cbc.size(), 48u);
  // In CBC each block feeds into the next, so the last 16 of the 48 bytes depend on the whole
  // input. That block is the MAC.
  const std::vector<uint8_t> expect(cbc.end() - 16, cbc.end());
  BLOCKCIPHERPARAM p = Param(kIv, 0);
  HANDLE mac = nullptr;
  key.clearLog();
  ASSERT_EQ(SKF_MacInit(k, &p, &mac), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 BC 00 00 00 00 24 00 09 00 09 00 01 00 00 04 10 00 10 " + Hex(kIv) + " 00 00 00 00 00 00 00 00");
  BYTE out[16];
  ULONG len = sizeof out;
  ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE*>(data.data()), 48, out, &len), SAR_OK);
  EXPECT_EQ(Hex({out, out + len}), Hex(expect));
  // Closing the session key leaves the MAC object working: it holds copies.
  ASSERT_EQ(SKF_CloseHandle(k), SAR_OK);
  // Sets the MAC up again from the IV for the piecewise run. k now holds a second MAC object in
  // place of the closed session key, which is why it is closed again at the end.
  ASSERT_EQ(SKF_MacInit(mac, &p, &k), SAR_OK);  // a MAC object names the key by the same number
  ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()), 32), SAR_OK);
  // Lc 0x26 = 38: the 6-byte prefix and 32 bytes of data. The first 13 bytes of the command are
  // compared.
  EXPECT_EQ(lastApdu().substr(0, 38), "80 C0 00 00 00 00 26 00 09 00 09 00 01");
  ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE*>(data.data()) + 32, 16), SAR_OK);
  len = sizeof out;
  ASSERT_EQ(SKF_MacFinal(mac, out, &len), SAR_OK);
  EXPECT_EQ(lastApdu(), "80 C2 00 00 00 00 06 00 09 00 09 00 01 00 00");
  EXPECT_EQ(Hex({out, out + len}), Hex(expect));
  SKF_CloseHandle(k);
  SKF_CloseHandle(mac);
}

TEST_F(Ciphers, SymmCryptSendsItsFieldsAndReturnsTheResult) {
  const auto input = Pattern(32);
  BYTE out[32];
  ULONG len = sizeof out;
  ASSERT_EQ(SKF_SymmCrypt(dev, 1, 0x401, const_cast<BYTE*>(kKey.data()), 16, const_cast<BYTE*>(input.data()), 32, out,
                          &len),
            SAR_OK);
  // Lc 0x3A = 58: the leading 01, algorithm 4, key length 1, key 16, input length 4, input 32.
  EXPECT_EQ(lastApdu(), "80 F5 00 00 00 00 3A 01 00 00 04 01 10 " + Hex(kKey) + " 00 00 00 20 " + Hex(input) + " 00 00");
  EXPECT_EQ(Hex({out, out + len}), Hex(OpenSsl("enc -sm4-ecb -nopad -K " + HexKey(kKey), input)));
  // L is written in every case; a buffer too small is not written.
  len = 0;
  ASSERT_EQ(SKF_SymmCrypt(dev, 1, 0x401, const_cast<BYTE*>(kKey.data()), 16, const_cast<BYTE*>(input.data()), 32,
                          nullptr, &len),
            SAR_OK);
  EXPECT_EQ(len, 32u);
  // An answer whose L claims more than it carries is refused.
  key.answerFor[0xF5] = FromHex("00 00 00 20 01 02 00 90");
  len = sizeof out;
  EXPECT_EQ(SKF_SymmCrypt(dev, 1, 0x401, const_cast<BYTE*>(kKey.data()), 16, const_cast<BYTE*>(input.data()), 32, out,
                          &len),
            SAR_FAIL);
}

TEST_F(Ciphers, EveryObjectCommandAndItsRefusal) {
  HANDLE k = setKey(SGD_SMS4_ECB);
  BLOCKCIPHERPARAM p = Param({}, 0);
  HANDLE mac = nullptr, hash = nullptr;
  ASSERT_EQ(SKF_MacInit(k, &p, &mac), SAR_OK);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_OK);
  const std::string prefix = "00 09 00 09 00 01";
  BYTE in[3] = {1, 2, 3};
  using Call = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
  // The answers are as long as each result is: the input's length for an
  // unpadded cipher, a block for a MAC, 20 bytes for SHA-1.
  struct Case {
    uint8_t ins;
    Call call;
    // A pointer and not a copy, because freshDigest replaces the digest handle between calls and
    // the case must see the new one.
    HANDLE* handle;
    std::string apdu;
    ULONG answered;
  } cases[] = {
      {0xA6, SKF_Encrypt, &k, "80 A6 00 00 00 00 09 " + prefix + " 01 02 03 00 00", 3},
      {0xA8, SKF_EncryptUpdate, &k, "80 A8 00 00 00 00 09 " + prefix + " 01 02 03 00 00", 2},
      {0xAE, SKF_Decrypt, &k, "80 AE 00 00 00 00 09 " + prefix + " 01 02 03 00 00", 3},
      {0xB0, SKF_DecryptUpdate, &k, "80 B0 00 00 00 00 09 " + prefix + " 01 02 03 00 00", 2},
      {0xBE, SKF_Mac, &mac, "80 BE 00 00 00 00 09 " + prefix + " 01 02 03 00 00", 16},
      {0xB6, SKF_Digest, &hash, "80 B6 00 00 00 00 03 01 02 03 00 00", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apdu);
    BYTE out[32];  // room for a MAC block and a digest
    ULONG len = sizeof out;
    // A one-shot digest ends the digest on the key: each call sets one up.
    auto freshDigest = [&] {
      // The cipher and MAC cases keep the handles made at the start.
      if (c.handle != &hash) return;
      SKF_CloseHandle(hash);
      ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_OK);
    };
    freshDigest();
    std::vector<uint8_t> answer(c.answered, 0xAB);
    // A first byte unlike the rest shows up a result copied from the wrong offset.
    answer[0] = 0xAA;
    key.answerFor[c.ins] = answer;
    key.answerFor[c.ins].insert(key.answerFor[c.ins].end(), {0x00, 0x90});
    key.clearLog();
    ASSERT_EQ(c.call(*c.handle, in, 3, out, &len), SAR_OK);
    EXPECT_EQ(lastApdu(), c.apdu);
    EXPECT_EQ(len, c.answered);
    EXPECT_EQ(Hex({out, out + len}), Hex(answer));
    // A refusal of the key maps to its code and leaves the outputs alone.
    key.answerFor.erase(c.ins);
    key.statusFor[c.ins] = 0x6A80;
    freshDigest();
    std::memset(out, 0xEE, sizeof out);
    len = sizeof out;
    EXPECT_EQ(c.call(*c.handle, in, 3, out, &len), SAR_INVALIDPARAMERR);
    // len keeps the capacity passed in, so a caller cannot mistake a refusal for a result.
    EXPECT_EQ(len, sizeof out);
    EXPECT_EQ(out[0], 0xEE);
  }
  // From here on single statuses are checked: 0x6A9D on a MAC's Final gives SAR_HASHOBJERR, 0x6581
  // on a digest's Final gives 14, and 0x6A8C on EncryptInit gives SAR_KEYNOTFOUNTERR.
  key.statusFor[0xC2] = 0x6A9D;
  ULONG len = 32;
  BYTE out[32];
  EXPECT_EQ(SKF_MacFinal(mac, out, &len), SAR_HASHOBJERR);
  // The refused one-shot digest above may have ended the key's digest: a
  // new one is set up.
  SKF_CloseHandle(hash);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &hash), SAR_OK);
  key.statusFor[0xBA] = 0x6581;
  EXPECT_EQ(SKF_DigestFinal(hash, out, &len), 14u);
  key.statusFor[0xA4] = 0x6A8C;
  EXPECT_EQ(SKF_EncryptInit(k, p), SAR_KEYNOTFOUNTERR);
  // Neither refused Final changed the length.
  EXPECT_EQ(len, 32u);
  SKF_CloseHandle(k);
  SKF_CloseHandle(mac);
  SKF_CloseHandle(hash);
}

}  // namespace
