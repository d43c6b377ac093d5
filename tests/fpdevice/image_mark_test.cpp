// The image mark and the authentication answer: the frozen choices, the
// simulator's independent stamp against the library's, and the cipher
// against the OpenSSL command line.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "image_mark.h"
#include "reader_secrets.h"

namespace fpdtest {
namespace {

using namespace dactyr;

// Fills an image from a 32-bit linear congruential generator with wrapping arithmetic, using the
// top byte of each state as the pixel. The golden table depends on this exact sequence, so
// changing a constant here invalidates its marks and keys.
std::vector<uint8_t> Seeded(uint32_t seed) {
  std::vector<uint8_t> img(kMarkImageSize);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& p : img) x = x * 1664525u + 1013904223u, p = static_cast<uint8_t>(x >> 24);
  return img;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(t, sizeof t, "%02x", p[i]), s += t;
  return s;
}

// Reads digits in pairs, so a trailing odd digit is dropped; std::stoul throws on a pair it cannot
// convert.
std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

TEST(ImageMark, PixelSetsAreFixedAndDisjoint) {
  // 0x29B1 is the well-known check value of the CRC-16 with polynomial 0x1021 and initial value
  // 0xFFFF, so this pins the variant.
  EXPECT_EQ(MarkCrc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x29B1);
  std::set<size_t> all;
  for (int i = 0; i < 16; ++i) {
    for (size_t p : {MarkPixel(i), SourcePixel(i), KeyPixel(i)}) {
      EXPECT_LT(p, kMarkImageSize);
      all.insert(p);
    }
  }
  // Three sets of 16 give 48 entries if no position repeats within a set or between sets; one
  // shared pixel would leave 47.
  EXPECT_EQ(all.size(), 48u);
  EXPECT_EQ(MarkPixel(0), 40u * 256 + 37);
  EXPECT_EQ(SourcePixel(15), 302u * 256 + 65);
  EXPECT_EQ(KeyPixel(15), 285u * 256 + 195);
}

// Frozen: a change here refuses every reader built for the old choice.
TEST(ImageMark, GoldenTable) {
  struct {
    uint32_t seed;
    uint16_t mark;
    const char* key;
  } golden[] = {
      {1, 0xE8E4, "09644fa0c839d2a1a075887fb5d7b739"},
      {2, 0xC8D2, "c0e96ebd7edca8b6ce4feef9cb185d1e"},
      {3, 0x93AD, "766d8dda33807eccfd295573e1580403"},
  };
  for (auto& g : golden) {
    auto img = Seeded(g.seed);
    EXPECT_EQ(ComputeImageMark(img.data()), g.mark) << g.seed;
    uint8_t key[16];
    DeriveAuthKey(img.data(), key);
    EXPECT_EQ(Hex(key, 16), g.key) << g.seed;
    // The reader simulator, written apart from the library, agrees.
    auto byReader = img;
    // Each side stamps its own copy and the whole images are compared, so a stray write outside
    // the mark fails too.
    sim::StampImageMark(byReader);
    auto byLibrary = img;
    StampImageMark(byLibrary.data());
    EXPECT_EQ(byReader, byLibrary);
    EXPECT_EQ(StoredImageMark(byLibrary.data()), g.mark);
    auto k = sim::AuthKey(img);
    EXPECT_EQ(Hex(k.data(), 16), g.key);
  }
}

TEST(ImageMark, StampThenCheck) {
  auto img = Seeded(9);
  StampImageMark(img.data());
  EXPECT_EQ(CheckImageMark(img.data()), 0);
  for (int i : {0, 7, 15}) {
    auto bad = img;
    // Flipping the lowest bit of one mark pixel must be enough for a mismatch, reported as 1; a
    // match is 0.
    bad[MarkPixel(i)] ^= 1;
    EXPECT_EQ(CheckImageMark(bad.data()), 1) << i;
  }
  auto changed = img;
  changed[SourcePixel(3)] ^= 0x10;
  EXPECT_EQ(CheckImageMark(changed.data()), 1);
  // Pixels outside the three sets do not matter.
  changed = img;
  changed[0] ^= 0xFF;
  EXPECT_EQ(CheckImageMark(changed.data()), 0);
}

// The answer as the OpenSSL command line computes it.
std::vector<uint8_t> OpensslAnswer(const std::string& keyHex, const std::vector<uint8_t>& challenge) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
  char in[] = "/tmp/qv-auth-XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0) return {};
  if (write(fd, challenge.data(), challenge.size()) != static_cast<ssize_t>(challenge.size())) return {};
  close(fd);
  // A 16-byte raw key selects two-key triple DES. The tool's default padding adds a full block of
  // 8 to a 16-byte challenge, giving 24 bytes.
  std::string cmd = "openssl enc -des-ede-ecb -nosalt -K " + keyHex + " -in " + in;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<uint8_t> out;
  // If the command cannot run, the result stays empty and the callers' size assertions stop the
  // test before they read from it.
  if (p) {
    int c;
    while (out.size() < 64 && (c = fgetc(p)) != EOF) out.push_back(static_cast<uint8_t>(c));
    pclose(p);
  }
  unlink(in);
  return out;
}

TEST(DeviceAuthentication, AnswerAgreesWithTheOpensslCommandLine) {
  const std::string keyHex = "0123456789abcdeffedcba9876543210";
  auto key = Unhex(keyHex);
  auto challenge = Unhex("00112233445566778899aabbccddeeff");
  auto answer = OpensslAnswer(keyHex, challenge);
  ASSERT_EQ(answer.size(), 24u);
  EXPECT_EQ(Hex(answer.data(), 24), "31a7364cac91ca39c0489f69bec54fa22e24eeb85aef49ae");
  EXPECT_EQ(VerifyAnswer(key.data(), challenge.data(), answer.data()), 0);
  std::array<uint8_t, 16> k;
  std::copy(key.begin(), key.end(), k.begin());
  EXPECT_EQ(sim::AuthAnswer(k, challenge.data(), 16), answer);
  // Parity bits of the key play no part.
  auto parity = key;
  for (auto& b : parity) b ^= 1;
  EXPECT_EQ(VerifyAnswer(parity.data(), challenge.data(), answer.data()), 0);

  auto wrong = answer;
  // Under ECB a change in byte 3 garbles just the first 8-byte block, so the padding in the last
  // block stays valid and the refusal has to come from comparing the challenge.
  wrong[3] ^= 0x80;
  EXPECT_EQ(VerifyAnswer(key.data(), challenge.data(), wrong.data()), -1);
  auto other = challenge;
  other[0] ^= 1;
  EXPECT_EQ(VerifyAnswer(key.data(), other.data(), answer.data()), -1);
  auto badPadding = sim::AuthAnswer(k, challenge.data(), 16, true);
  EXPECT_EQ(VerifyAnswer(key.data(), challenge.data(), badPadding.data()), -1);
  // Sixteen bytes padded by 8 are required: a 20-byte plain text with valid padding is refused.
  std::vector<uint8_t> longer(challenge);
  // Twenty bytes take 4 of padding and reach 24, the size of a true answer, and the first 16 still
  // equal the challenge. DecryptAnswer succeeds below with n = 20, so the refusal rests on the
  // plain-text length.
  longer.insert(longer.end(), {1, 2, 3, 4});
  auto twenty = OpensslAnswer(keyHex, longer);
  ASSERT_EQ(twenty.size(), 24u);
  uint8_t plain[24];
  size_t n = 0;
  EXPECT_EQ(DecryptAnswer(key.data(), twenty.data(), plain, &n), 0);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(VerifyAnswer(key.data(), challenge.data(), twenty.data()), -1);
}

}  // namespace
}  // namespace fpdtest
