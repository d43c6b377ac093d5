// Model files: the cipher, and every way a file can fail to load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cryvel.h"
#include "model_fixture.h"

using namespace facetest;
using oculen::ModelId;

namespace {

// Seals a 22-byte text, opens it again, then tries damaged copies of the sealed bytes and a
// changed key. Each damaged attempt must return non-zero and report a length of 0.
TEST(Cipher, RoundTripAndRejection) {
  const std::string plain = "length-prefixed blocks";
  std::vector<unsigned char> sealed(plain.size() + CRYVEL_OVERHEAD);
  int n = 0;
  ASSERT_EQ(des3_encrypt_data("k3y-of-17-chars!!", reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size()), sealed.data(), int(sealed.size()), &n),
            0);
  // Sealing adds exactly CRYVEL_OVERHEAD bytes, so the 22-byte text fills the buffer to its end.
  ASSERT_EQ(n, int(sealed.size()));
  // The case table below treats byte 0 as salt, 20 as nonce and 30 as data; the text's 22 bytes
  // are looked for from 28 on, where they must not appear in the clear.
  ASSERT_NE(std::memcmp(sealed.data() + 28, plain.data(), plain.size()), 0);

  std::vector<unsigned char> out(sealed.size(), 0xAA);
  int outLen = -1;
  ASSERT_EQ(des3_decrypt_data("k3y-of-17-chars!!", sealed.data(), n, out.data(), &outLen), 0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + outLen), plain);

  // Wrong key, each changed byte region, a cut text: refused, nothing usable.
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&, std::string&)> change;
  } cases[] = {
      {"wrong key", [](auto&, std::string& k) { k[0] ^= 1; }},
      {"salt", [](auto& s, std::string&) { s[0] ^= 1; }},
      {"nonce", [](auto& s, std::string&) { s[20] ^= 1; }},
      {"data", [](auto& s, std::string&) { s[30] ^= 0x80; }},
      {"tag", [](auto& s, std::string&) { s.back() ^= 1; }},
      {"cut", [](auto& s, std::string&) { s.pop_back(); }},
      {"shorter than the overhead", [](auto& s, std::string&) { s.erase(s.begin() + CRYVEL_OVERHEAD - 1, s.end()); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    std::vector<unsigned char> s = sealed;
    std::string key = "k3y-of-17-chars!!";
    c.change(s, key);
    std::vector<unsigned char> o(s.size() + 1, 0);
    // Starting at -1 shows that a refusal itself sets the length to 0.
    outLen = -1;
    EXPECT_NE(des3_decrypt_data(key.c_str(), s.data(), int(s.size()), o.data(), &outLen), 0) << c.what;
    EXPECT_EQ(outLen, 0) << c.what;
    // The shortest case has a small output buffer, hence the bound on the range. A match needs the
    // whole text at the front of the output.
    EXPECT_EQ(std::string(o.begin(), o.begin() + std::min(o.size(), plain.size())).find(plain), std::string::npos)
        << c.what;
  }
}

TEST(Cipher, RefusesAnOutputTooSmall) {
  // Four bytes need CRYVEL_OVERHEAD + 4 of output; this buffer is one short.
  unsigned char in[4] = {1, 2, 3, 4}, out[CRYVEL_OVERHEAD + 3];
  int n = 0;
  EXPECT_NE(des3_encrypt_data("k", in, 4, out, sizeof out, &n), 0);
  EXPECT_NE(des3_encrypt_data("", in, 4, out, sizeof out, &n), 0);
}

// A key file holds 17 characters and may end in one line break, \n or \r\n. Sixteen or eighteen
// characters, a control character in the 17th place or a second line break make it invalid.
TEST(ModelKey, FileForms) {
  struct Case {
    const char* content;
    bool valid;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQ", true},     {"ABCDEFGHIJKLMNOPQ\n", true}, {"ABCDEFGHIJKLMNOPQ\r\n", true},
      {"ABCDEFGHIJKLMNOP\n", false},   {"ABCDEFGHIJKLMNOPQR", false}, {"ABCDEFGHIJKLMNOP\x01", false},
      {"ABCDEFGHIJKLMNOPQ\n\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no earlier key file can be read by mistake.
    TempDir dir;
    WriteBytes(dir.path() + "/" + oculen::kModelKeyFile,
               std::vector<uint8_t>(c.content, c.content + std::strlen(c.content)));
    oculen::ModelKey key;
    EXPECT_EQ(key.Read(dir.path().c_str()), c.valid) << '"' << c.content << '"';
  }
  TempDir empty;
  oculen::ModelKey key;
  EXPECT_FALSE(key.Read(empty.path().c_str()));
}

// Counts the calls of the cipher routine.
int gDecryptCalls = 0;
// Forwards to the real routine unchanged. The count tells a file refused by its outer checks from
// one refused during or after decryption.
int CountingDecrypt(const char* key, const unsigned char* in, int inLen, unsigned char* out, int* outLen) {
  ++gDecryptCalls;
  return des3_decrypt_data(key, in, inLen, out, outLen);
}

class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = qvmodel::NewModelKey();
    ASSERT_TRUE(qvmodel::WriteKeyFile(dir_.path(), key_));
    gDecryptCalls = 0;
  }
  // Loads the key from the folder on each call and ignores the result, so that a missing key file
  // reaches ReadModelBlocks, which has to answer for it.
  int Read(ModelId id, oculen::Blocks& blocks) {
    oculen::ModelKey key;
    key.Read(dir_.path().c_str());
    return oculen::ReadModelBlocks(dir_.path().c_str(), oculen::Model(id), key, blocks, CountingDecrypt);
  }
  TempDir dir_;
  std::string key_;
};

TEST_F(ModelFileTest, ValidFileGivesItsBlocks) {
  // Zero bytes and an empty block must survive, so the contents are compared by length and not as
  // C strings.
  std::vector<std::string> blocks = {"graph one", std::string(1000, '\0'), ""};
  WriteBlocks(ModelFile(dir_.path(), ModelId::FaceDetect), blocks, key_);
  oculen::Blocks read;
  ASSERT_EQ(Read(ModelId::FaceDetect, read), 0);
  ASSERT_EQ(read.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::string(read[i].begin(), read[i].end()), blocks[i]);
  // One decryption covers the whole file, however many blocks it holds.
  EXPECT_EQ(gDecryptCalls, 1);
}

TEST_F(ModelFileTest, EveryFailureAnswersTheModelsCode) {
  struct Case {
    const char* what;
    ModelId model;
    // Writes the broken file (or nothing) given its path, the good file and the key.
    std::function<void(const std::string& path, std::vector<uint8_t> good, const std::string& key)> make;
    // False where the file must be refused before the cipher runs.
    bool decryptCalled;
  };
  // Leaves the check byte as it was, so the file no longer agrees with it.
  auto flip = [](size_t at, uint8_t bits) {
    return [at, bits](const std::string& p, std::vector<uint8_t> f, const std::string&) {
      f[at] ^= bits;
      WriteBytes(p, f);
    };
  };
  // Seals a chosen plain text properly, so only the block framing is wrong. Length fields take
  // four bytes, low byte first: {9, 0, 0, 0} promises nine bytes where four follow, and 0xffffffff
  // plus the field's own 4 would wrap to 3 in 32 bits.
  auto lengths = [](std::vector<uint8_t> plain) {
    return [plain](const std::string& p, std::vector<uint8_t>, const std::string& k) { WritePlain(p, plain, k); };
  };
  const Case cases[] = {
      {"missing file", ModelId::FaceDetect, [](auto&, auto, auto&) {}, false},
      {"zero-length file", ModelId::FaceRecog, [](const std::string& p, auto, auto&) { WriteBytes(p, {}); }, false},
      {"file of 8 bytes", ModelId::FaceQuality,
       [](const std::string& p, std::vector<uint8_t> f, auto&) {
         f.erase(f.begin() + 8, f.end());
         // With the check byte recomputed, the refusal must come from the length: tag and check
         // byte fill all eight bytes.
         oculen::SetCheckByte(f);
         WriteBytes(p, f);
       },
       false},
      {"tag QV_V5.1", ModelId::FaceQuality,
       [](const std::string& p, std::vector<uint8_t> f, auto&) {
         f[6] = '1';
         oculen::SetCheckByte(f);
         WriteBytes(p, f);
       },
       false},
      {"check byte off by one bit", ModelId::FaceMaskAlign, flip(7, 0x01), false},
      {"cipher byte changed, check byte off", ModelId::FaceMaskAlign, flip(40, 0x10), false},
      {"cipher byte changed, check byte fixed", ModelId::FaceMaskDetect,
       [](const std::string& p, std::vector<uint8_t> f, auto&) {
         // The middle lies past the eight-byte header. As the check byte is made to fit again, the
         // cipher has to notice the change.
         f[f.size() / 2] ^= 0x10;
         oculen::SetCheckByte(f);
         WriteBytes(p, f);
       },
       true},
      {"truncated cipher text, check byte fixed", ModelId::LivenessDetect,
       [](const std::string& p, std::vector<uint8_t> f, auto&) {
         f.erase(f.end() - 5, f.end());
         oculen::SetCheckByte(f);
         WriteBytes(p, f);
       },
       true},
      {"wrong key", ModelId::FaceMaskRecog,
       [](const std::string& p, auto, const std::string& k) {
         std::string other = k;
         // The replacement always differs from the original character and keeps the key's length.
         other[3] = other[3] == 'x' ? 'y' : 'x';
         WriteBlocks(p, {"description", "weights"}, other);
       },
       true},
      {"block length past the plain text", ModelId::FaceQuality, lengths({9, 0, 0, 0, 'a', 'b', 'c', 'd'}), true},
      {"block length wrapping 32 bits", ModelId::FaceQuality, lengths({0xff, 0xff, 0xff, 0xff, 'a'}), true},
      {"length field cut short", ModelId::FaceQuality, lengths({1, 0}), true},
      {"empty plain text", ModelId::FaceQuality, lengths({}), true},
      {"fewer blocks than the model has", ModelId::FaceRecog, lengths({1, 0, 0, 0, 'x'}), true},
      {"a directory in the file's place", ModelId::FaceDetect,
       [](const std::string& p, auto, auto&) { fs::create_directory(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const oculen::ModelSpec& spec = oculen::Model(c.model);
    std::string path = ModelFile(dir_.path(), c.model);
    // As many blocks as the model requires, so the file would load if the case did not break it.
    std::vector<std::string> blocks(size_t(spec.blockCount), "block");
    WriteBlocks(path, blocks, key_);
    std::vector<uint8_t> good = ReadBytes(path);
    // The case starts with nothing at the path: the missing-file case leaves it so, and the
    // directory case needs the name free.
    fs::remove(path);
    c.make(path, good, key_);
    gDecryptCalls = 0;
    oculen::Blocks read;
    EXPECT_EQ(Read(c.model, read), spec.failureCode);
    // No blocks may be left behind, even where the first one was well formed.
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(gDecryptCalls > 0, c.decryptCalled);
    // Copes with a file, a directory or nothing at the path.
    fs::remove_all(path);
  }
}

TEST_F(ModelFileTest, KeyMissingOrFolderTooLong) {
  WriteBlocks(ModelFile(dir_.path(), ModelId::FaceQuality), {"graph"}, key_);
  fs::remove(dir_.path() + "/" + oculen::kModelKeyFile);
  oculen::Blocks read;
  // The model file is intact; without a key the answer is still the model's own code, and the
  // cipher is not tried.
  EXPECT_EQ(Read(ModelId::FaceQuality, read), 25);
  EXPECT_EQ(gDecryptCalls, 0);

  // The path is built in 256 bytes: a folder that leaves no room is missing.
  oculen::ModelKey key;
  ASSERT_TRUE(key.Set(key_));
  // 250 characters leave six of the 256 bytes, too few for a separator and the model's file name.
  std::string longFolder(250, 'a');
  EXPECT_TRUE(oculen::ModelPath(longFolder.c_str(), oculen::Model(ModelId::FaceQuality)).empty());
  EXPECT_EQ(oculen::ReadModelBlocks(longFolder.c_str(), oculen::Model(ModelId::FaceQuality), key, read), 25);
  // A null folder also gives the model's code, here 26 for FaceRecog.
  EXPECT_EQ(oculen::ReadModelBlocks(nullptr, oculen::Model(ModelId::FaceRecog), key, read), 26);
}

}  // namespace
