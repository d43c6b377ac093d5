/*
 * Drives the command dispatcher with fake device and face libraries and checks the return codes
 * and reply texts. Each test fills a Backends with lambdas, sends a command name and data through
 * Dispatch, and compares the answer with what the lambdas produced. The lambdas often capture
 * locals by reference, so a test can change their answer between calls or see which arguments
 * arrived. The enrolment tests share a fixture with a working decode, detect and extract chain,
 * and replace links of it to provoke failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "bmp.h"
#include "commands.h"
#include "request.h"

namespace selvane {
namespace {

// The request's integer is fixed at 0, so these tests vary just the name, the data and the
// backends.
int Dispatch(const Backends& b, const char* command, std::string data, std::string& reply) {
  Request r{command, 0, std::move(data)};
  return DispatchCommand(r, reply, b);
}

std::string Text(const std::vector<uint8_t>& bytes) { return Base64Text(bytes.data(), bytes.size()); }

TEST(FingerprintCommands, VersionIsSentAsUtf8AndFailuresPassTheirCode) {
  Backends b;
  std::string reply;
  // The 8 copied bytes are two GBK characters of 2 bytes each and " 1.0". The other 92 of the 100
  // bytes stay 'V', so the expected reply ends in 92 of them and a read past the buffer would show
  // as extra text.
  b.getDeviceVersion = [](char* t) {
    std::memset(t, 'V', 100);  // no terminator inside the 100 bytes
    std::memcpy(t, "\xD6\xB8\xCE\xC6 1.0", 8);
    return 0;
  };
  EXPECT_EQ(0, Dispatch(b, "FPGetVersion", "", reply));
  EXPECT_EQ("指纹 1.0" + std::string(92, 'V'), reply);
  b.getDeviceVersion = [](char*) { return -9; };
  EXPECT_EQ(-9, Dispatch(b, "FPGetVersion", "", reply));
  // The reply still held the version from the call before, so the dispatcher must clear it on
  // failure.
  EXPECT_EQ("", reply);
}

TEST(FingerprintCommands, ImageAndTemplatesAreAnsweredInBase64) {
  Backends b;
  std::vector<uint8_t> image(kFingerImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31);
  std::vector<int> args;
  b.captureFingerprint = [&](uint8_t* img, int timeout, int lift) {
    args = {timeout, lift};
    std::memcpy(img, image.data(), image.size());
    return 0;
  };
  std::string reply;
  ASSERT_EQ(0, Dispatch(b, "FPImage", "", reply));
  // The capture must be asked for with a timeout of 10000 and a lift argument of 0.
  EXPECT_EQ((std::vector<int>{10000, 0}), args);
  ASSERT_EQ(124320u, reply.size());
  // The expected file comes from the same converter the library offers, so this checks that the
  // command converts and encodes the captured image. The BMP layout itself is checked in the Bmp
  // tests.
  std::vector<uint8_t> bmp(kFingerBmpSize), expected(kFingerBmpSize);
  FingerImageToBmp(expected.data(), image.data());
  ASSERT_EQ(kFingerBmpSize, Base64Decode(reply.size(), bmp.data(), bmp.size(), reply.data()));
  EXPECT_EQ(expected, bmp);

  std::vector<uint8_t> templ(512, 0x43);
  b.extractFingerprint = [&](uint8_t*, uint8_t* t, int timeout, int quality, int window) {
    args = {timeout, quality, window};
    std::memcpy(t, templ.data(), 512);
    return 0;
  };
  // Both names must lead to the same extraction with the same arguments, and the 512 bytes come
  // back as 684 characters.
  for (const char* cmd : {"FPGetTz", "FPGetMb"}) {
    ASSERT_EQ(0, Dispatch(b, cmd, "", reply)) << cmd;
    EXPECT_EQ((std::vector<int>{10000, 55, 1}), args);
    EXPECT_EQ(Text(templ), reply);
  }
  b.captureFingerprint = [](uint8_t*, int, int) { return -4; };
  b.extractFingerprint = [](uint8_t*, uint8_t*, int, int, int) { return -100; };
  EXPECT_EQ(-4, Dispatch(b, "FPImage", "", reply));
  EXPECT_EQ(-100, Dispatch(b, "FPGetTz", "", reply));
  EXPECT_EQ("", reply);
}

TEST(FingerprintCommands, MatchPassesTheSecondTemplateFirstAndRefusesBadText) {
  std::vector<uint8_t> a(512, 1), c(512, 2);
  Backends b;
  std::vector<uint8_t> first, second;
  int level = 0;
  // Copies both templates so that their order can be compared after the call. The -1 it returns
  // must reach the caller unchanged.
  b.matchFingerprint = [&](const uint8_t* x, const uint8_t* y, int l) {
    first.assign(x, x + 512);
    second.assign(y, y + 512);
    level = l;
    return -1;
  };
  std::string reply;
  EXPECT_EQ(-1, Dispatch(b, "FPMatch", Text(a) + Text(c), reply));
  EXPECT_EQ(c, first);
  EXPECT_EQ(a, second);
  EXPECT_EQ(3, level);

  std::string good = Text(a);
  std::string star = good;
  star[10] = '*';
  // Two templates need 684 + 684 characters. The cases break this by one missing character (1367),
  // by a bad character in the second half, by a second half that decodes to 513 bytes instead of
  // 512, and by no text at all.
  struct Case {
    const char* name;
    std::string data;
  } bad[] = {{"short", good + good.substr(0, 683)},
             {"star", good + star},
             {"no padding: 513 bytes", good + std::string(684, 'A')},
             {"empty", ""}};
  level = 0;
  for (const auto& k : bad) EXPECT_EQ(-3, Dispatch(b, "FPMatch", k.data, reply)) << k.name;
  // The level would be 3 if any bad text had reached the matcher, so 0 shows that it was refused
  // before the call.
  EXPECT_EQ(0, level);
}

TEST(FaceCommands, MatchAnswersZeroOnlyAboveTheThreshold) {
  std::vector<uint8_t> f(520, 7);
  const std::string pair = Text(f) + Text(f);
  Backends b;
  float score = 0;
  int result = 0;
  b.matchFeature = [&](const uint8_t*, const uint8_t*, float* s) {
    *s = score;
    return result;
  };
  // The threshold itself does not match: 0.76 answers -1 and 0.7601 answers 0. A library failure
  // also answers -1, not its own code 17, even with a score of 0.99.
  struct Case {
    float score;
    int result;
    int answer;
  } cases[] = {{0.76f, 0, -1}, {0.7601f, 0, 0}, {0.99f, 17, -1}, {0.1f, 0, -1}};
  std::string reply;
  for (const auto& c : cases) {
    score = c.score;
    result = c.result;
    EXPECT_EQ(c.answer, Dispatch(b, "FaceMatch", pair, reply)) << c.score;
  }
  EXPECT_EQ(-3, Dispatch(b, "FaceMatch", Text(f), reply));
}

// Gives each enrolment test a private folder and fake libraries that succeed for data starting
// with "BM". The path goes from decoded pixels to the boxes in boxes_, then to the one face handed
// to the extractor, whose number lands in chosen_. Tests change boxes_ or replace a lambda before
// dispatching.
class FaceEnrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/face" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0700);
    // Decoding takes two calls: with a null px it reports the size and returns 0, and with a
    // buffer it fills the 4 * 2 * 3 = 24 bytes and returns 1. A fake that replaces this one must
    // keep both answers apart.
    b_.imageDecode = [this](const uint8_t* data, int len, uint8_t* px, int* w, int* h) {
      if (len < 2 || data[0] != 'B' || data[1] != 'M') return -1;
      *w = 4;
      *h = 2;
      if (px) std::memset(px, 9, 4 * 2 * 3);
      return px ? 1 : 0;
    };
    b_.detectFaceRGB = [this](const uint8_t*, int, int, QVFACEINFOEX* faces, int* count, void*) {
      // The count goes in as the room in the faces array, 100, and comes out as the number of
      // faces found.
      EXPECT_EQ(100, *count);
      for (size_t i = 0; i < boxes_.size(); ++i) {
        faces[i].width = boxes_[i].first;
        faces[i].height = boxes_[i].second;
        // The track id carries the index of the box, so the extractor can tell which face was
        // chosen.
        faces[i].trackId = static_cast<int32_t>(i);
      }
      *count = static_cast<int>(boxes_.size());
      return 0;
    };
    b_.getFeatureSize = [] { return 520; };
    b_.extractFeatureRGB = [this](const uint8_t*, int, int, QVFACEINFOEX* faces, int count, void*, uint8_t* out) {
      EXPECT_EQ(1, count);
      chosen_ = faces[0].trackId;
      std::memset(out, 0x51, 520);
      return 0;
    };
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string WriteFile(const char* name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  Backends b_;
  // The areas are 2500, 4800 and 4800, so face 1 must win: it beats face 0 on size and comes
  // before its equal, face 2.
  std::vector<std::pair<int, int>> boxes_{{50, 50}, {80, 60}, {80, 60}};
  int chosen_ = -1;
};

TEST_F(FaceEnrolment, TheLargestFaceWinsAndTheFirstOfEqualOnes) {
  std::string reply;
  ASSERT_EQ(0, Dispatch(b_, "FaceEnroll", WriteFile("a.bmp", "BM...."), reply));
  EXPECT_EQ(1, chosen_);
  EXPECT_EQ(Text(std::vector<uint8_t>(520, 0x51)), reply);
  EXPECT_EQ(696u, reply.size());

  // The photo command takes the image itself in Base64 instead of a path: 38862 bytes, or 51816
  // characters.
  std::vector<uint8_t> photo(38862, 0);
  photo[0] = 'B';
  photo[1] = 'M';
  // Reset so that the second command cannot pass on the choice left by the first.
  chosen_ = -1;
  ASSERT_EQ(0, Dispatch(b_, "EnrollIDPhoto", Text(photo), reply));
  EXPECT_EQ(1, chosen_);
}

TEST_F(FaceEnrolment, FilesAndImagesThatCannotBeUsedGiveTheirCodes) {
  std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading normally waits until a writer comes. None ever does here, so a
  // plain open would hang the test.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* name;
    std::string path;
    int result;
  } cases[] = {
      {"missing file", dir_ + "/none.bmp", -2},
      {"empty file", WriteFile("empty.bmp", ""), -2},
      {"a FIFO does not block the command", fifo, -2},
      {"a directory", dir_, -2},
      {"path over 255 characters", "/" + std::string(300, 'p'), -2},
      {"text file", WriteFile("a.txt", "hello"), -3},
  };
  std::string reply;
  for (const auto& c : cases) EXPECT_EQ(c.result, Dispatch(b_, "FaceEnroll", c.path, reply)) << c.name;
  // The length is right for a photo, 51816 characters, but '*' is no Base64 character.
  EXPECT_EQ(-3, Dispatch(b_, "EnrollIDPhoto", std::string(51816, '*'), reply));
}

TEST_F(FaceEnrolment, LimitsOnFilesPixelsAndFeatureSizeAnswerMinus3) {
  std::string image = WriteFile("a.bmp", "BM....");
  // A sparse file just over 64 MiB: refused before anything is read.
  std::string huge = WriteFile("huge.bmp", "BM");
  ASSERT_EQ(0, ::truncate(huge.c_str(), (64 << 20) + 1));
  std::string reply;
  EXPECT_EQ(-3, Dispatch(b_, "FaceEnroll", huge, reply));
  // Exactly 64 MiB is still accepted. Truncating keeps the leading "BM", and the rest reads as
  // zeros, so the fake decoder takes it.
  ASSERT_EQ(0, ::truncate(huge.c_str(), 64 << 20));
  EXPECT_EQ(0, Dispatch(b_, "FaceEnroll", huge, reply));

  // 65536 * 65536 is 2^32, which becomes 0 in 32-bit arithmetic and would slip under a cap checked
  // that way. The last two cases keep the usable 4x2 size, so the feature size, below or above
  // 520, is what refuses them.
  struct Case {
    const char* name;
    int width, height, featureSize, result;
  } cases[] = {
      {"pixels over the cap", 8192, 8193, 520, -3},
      {"width times height past 32 bits", 65536, 65536, 520, -3},
      {"negative height", 4, -2, 520, -3},
      {"feature of 512 bytes", 4, 2, 512, -3},
      {"feature of 1040 bytes", 4, 2, 1040, -3},
  };
  for (const auto& c : cases) {
    bool extracted = false;
    // Reports the sizes of the case without writing pixels, whatever buffer it is given.
    b_.imageDecode = [&](const uint8_t*, int, uint8_t* px, int* w, int* h) {
      *w = c.width;
      *h = c.height;
      return px ? 1 : 0;
    };
    b_.getFeatureSize = [&] { return c.featureSize; };
    b_.extractFeatureRGB = [&](const uint8_t*, int, int, QVFACEINFOEX*, int, void*, uint8_t*) {
      extracted = true;
      return 0;
    };
    // A filled reply shows that a refusal clears it.
    reply = "unset";
    EXPECT_EQ(c.result, Dispatch(b_, "FaceEnroll", image, reply)) << c.name;
    EXPECT_FALSE(extracted) << c.name;
    EXPECT_EQ("", reply) << c.name;
  }
}

TEST_F(FaceEnrolment, ADetectionWithoutFacesIsNoFeature) {
  boxes_.clear();
  std::string reply;
  // The detector succeeds with a count of 0, and the command answers 13 by itself. Below, the
  // detector fails and its own code 12 is passed on.
  EXPECT_EQ(13, Dispatch(b_, "FaceEnroll", WriteFile("a.bmp", "BM"), reply));
  EXPECT_EQ("", reply);
  boxes_ = {{10, 10}};
  b_.detectFaceRGB = [](const uint8_t*, int, int, QVFACEINFOEX*, int*, void*) { return 12; };
  EXPECT_EQ(12, Dispatch(b_, "FaceEnroll", WriteFile("a.bmp", "BM"), reply));
}

// Face commands queue on one lock: one runs, a few wait, and the rest are
// answered busy at once instead of holding their connections.
TEST(FaceCommands, TooManyWaitingForTheFaceLockAreAnsweredBusy) {
  Backends b;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int busy = 0;
  // Holds a face command inside the library until the test releases it. Waiting gives up m, so the
  // other threads can record their results meanwhile, and the 20 second limit keeps a failure from
  // hanging the test.
  auto block = [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return 0;
  };
  b.initAlg = [&](const char*) { return block(); };
  b.freeAlg = block;
  constexpr int kRequests = 12, kWaiting = 8;
  // Starts at 1, which is neither success (0) nor busy (-100), so a slot that was not written is
  // noticed.
  std::vector<int> results(kRequests, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      std::string reply;
      // Mixes two commands to show that they queue on the same lock. m must not be held here,
      // since the fake library takes it.
      int r = Dispatch(b, i % 2 ? "FaceAlgIni" : "FaceAlgFree", "", reply);
      std::lock_guard<std::mutex> lock(m);
      results[i] = r;
      busy += r == -100;
      cv.notify_all();
    });
  {
    // One runs and eight wait: the other three are answered at once.
    std::unique_lock<std::mutex> lock(m);
    // The release has to wait for the three busy answers (12 - 1 - 8): freeing the lock earlier
    // would open places for late threads. This is no ASSERT, because returning here would destroy
    // threads that were not joined and end the program.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return busy == kRequests - 1 - kWaiting; }));
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(kRequests - 1 - kWaiting, std::count(results.begin(), results.end(), -100));
  EXPECT_EQ(1 + kWaiting, std::count(results.begin(), results.end(), 0));
}

TEST(FaceCommands, InitUsesTheModelFolderBesideTheProgramFolder) {
  Backends b;
  std::string folder;
  b.initAlg = [&](const char* f) {
    folder = f;
    return 26;
  };
  b.freeAlg = [] { return 12; };
  std::string reply;
  EXPECT_EQ(26, Dispatch(b, "FaceAlgIni", "", reply));
  EXPECT_EQ(ModelFolder(), folder);
  // The suffix is 15 characters long; with a shorter folder the subtraction below would wrap
  // around and substr would throw.
  ASSERT_GT(folder.size(), 15u);
  EXPECT_EQ("/QARVENModelsV5", folder.substr(folder.size() - 15));
  EXPECT_EQ(12, Dispatch(b, "FaceAlgFree", "", reply));
}

TEST(ICCardCommand, AnswerIsHexPairsAndTheLengthIsBounded) {
  Backends b;
  uint16_t length = 4;
  b.findICCard = [&](int mode, uint8_t* answer, uint16_t* len) {
    EXPECT_EQ(0, mode);
    // Fills 201 bytes whatever length is reported, so the second call can claim 60000 and the
    // reply must still stop at 201 pairs, each with a space: 603 characters.
    for (int i = 0; i < 201; ++i) answer[i] = static_cast<uint8_t>(0x0A + i);
    *len = length;
    return 0;
  };
  std::string reply;
  ASSERT_EQ(0, Dispatch(b, "ICCard", "", reply));
  EXPECT_EQ("0A 0B 0C 0D ", reply);
  length = 60000;
  ASSERT_EQ(0, Dispatch(b, "ICCard", "", reply));
  EXPECT_EQ(201u * 3, reply.size());
  b.findICCard = [](int, uint8_t*, uint16_t*) { return 1; };
  EXPECT_EQ(1, Dispatch(b, "ICCard", "", reply));
  EXPECT_EQ("", reply);
}

}  // namespace
}  // namespace selvane
