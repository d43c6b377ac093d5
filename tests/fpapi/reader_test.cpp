// The export frame on a simulated reader: busy flag, versions, detection,
// device commands, matching levels and template lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conversions.h"
#include "sim_fixture.h"
#include "wait_child.h"

namespace {

using namespace fpapitest;
using namespace prindle;

// Runs the library's exports against a simulated reader and a scripted matcher. The fixture tests
// set ids, finger state, confirmations or delays on the shared model, call an export, then check
// its result or the requests the model logged. The plain tests need no reader: they install
// kScripted through SetAlgorithm and steer it through the state behind S(). That state and the
// installed algorithm outlive a test, so each of these tests hands the old algorithm back at its
// end.
class Reader : public SimFixture {};

TEST_F(Reader, VersionsAndDetection) {
  char text[100];
  EXPECT_EQ(GetDriverVersion(text), 0);
  EXPECT_STREQ(text, "QARVEN Prindo API V2.0.5.20181126");
  EXPECT_EQ(GetAlgVersion(text), 0);
  EXPECT_STREQ(text, "1401-V2.0.1.20171219");
  EXPECT_EQ(GetDeviceVersion(text, false), 0);
  EXPECT_STREQ(text, "Velomar FP V2.31");
  EXPECT_EQ(DetectFingerprint(false), 1);
  model->fingerPresent = false;
  EXPECT_EQ(DetectFingerprint(false), 0);
  // A confirmation set for command 0x09 turns detection into -1, which callers can tell from 0,
  // the answer for an empty sensor.
  model->confirmation[0x09] = 0x01 + 0x20;
  EXPECT_EQ(DetectFingerprint(false), -1);
}

TEST_F(Reader, VersionErrorGivesTheDriverText) {
  // An error on the version request is not passed on: the call still answers 0 and gives a fixed
  // text instead.
  model->confirmation[0x0D] = 0x05;
  char text[100] = {};
  EXPECT_EQ(GetDeviceVersion(text, false), 0);
  EXPECT_STREQ(text, "QARVEN Wireless Fingerprint Driver V2.0.6.20160405");
}

TEST_F(Reader, SmallReaderIsSearchedByItsOwnIds) {
  char text[100];
  // Only the standard reader is attached: the small-image exports find none
  // and go to the fallback route, which is absent.
  EXPECT_EQ(DetectFingerprint(true), kNoDriverService);
  EXPECT_EQ(GetDeviceVersion(text, true), kNoDriverService);
  // The same simulated reader under other ids is now found by the small-image exports and lost to
  // the standard ones.
  model->vendorId = 0x203B;
  model->productId = 0x0101;
  EXPECT_EQ(DetectFingerprint(true), 1);
  EXPECT_EQ(DetectFingerprint(false), kNoDriverService);
}

TEST_F(Reader, BusyAnswersAtOnceAndChangesNothing) {
  DeviceHandle* h = nullptr;
  // The open handle keeps the library busy until CloseReader, so the calls in between are turned
  // away without touching their output buffers.
  ASSERT_EQ(OpenStandardReader(&h), 0);
  char text[100] = "unchanged";
  std::vector<uint8_t> image(92160, 7);
  EXPECT_EQ(DetectFingerprint(false), kBusy);
  EXPECT_EQ(GetDeviceVersion(text, false), kBusy);
  EXPECT_EQ(Beep(1), kBusy);
  EXPECT_EQ(GetSn(text), kBusy);
  EXPECT_STREQ(text, "unchanged");
  // Exports without a reader run all the same.
  EXPECT_EQ(GetAlgVersion(text), 0);
  CloseReader(h);
  EXPECT_EQ(DetectFingerprint(false), 1);
}

TEST_F(Reader, TwoThreadsDetectingLeaveTheFlagClear) {
  // The 30 ms answer makes the two calls likely to overlap. Which one wins is open, so each may
  // answer 1 or kBusy, but the flag must be clear after both.
  model->delayMs[0x09] = 30;
  for (int round = 0; round < 5; ++round) {
    int a = 0, b = 0;
    std::thread t([&] { a = DetectFingerprint(false); });
    b = DetectFingerprint(false);
    t.join();
    EXPECT_TRUE((a == 1 || a == kBusy) && (b == 1 || b == kBusy)) << a << " " << b;
    EXPECT_FALSE(Busy());
  }
}

// A child of fork, while a call of its parent waits for the library mutex
// that another exchange holds: the child has no such call, so the reader is
// not busy there, and it gets its turn once that exchange ends.
TEST_F(Reader, ChildOfForkIsNotKeptOutByItsParentsCall) {
  std::promise<void> taken, done;
  // This thread owns the library mutex until done is set. Waiting for taken ensures that it is
  // held before the parent's detection starts.
  std::thread exchange([&] {
    dactyr::KSRHold g(dactyr::Lib().mutex);
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  int parentRc = 0;
  std::thread waiting([&] { parentRc = DetectFingerprint(false); });
  // Polls for up to 5 s (500 times 10 ms) until the waiting call has raised the busy flag, so that
  // the fork copies a raised flag.
  for (int i = 0; i < 500 && !Busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Busy());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait for the mutex
  const pid_t child = fork();
  if (child == 0) {
    // The alarm ends a hung child even if the parent has stopped waiting for it.
    alarm(60);
    const int rc = DetectFingerprint(false);
    // _exit leaves the child without running the test program's exit handlers; the code tells the
    // parent whether detection worked, was busy or failed otherwise.
    _exit(rc == 1 ? 0 : rc == kBusy ? 2 : 3);
  }
  // Gives the child time to enter its call while the mutex is still held. done must be set before
  // the joins, or neither thread would end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done.set_value();
  exchange.join();
  waiting.join();
  EXPECT_EQ(parentRc, 1);
  const int rc = qvtest::WaitChild(child, 30000);
  EXPECT_EQ(rc, 0) << "child: " << rc << " (2: busy, -1: hung)";
}

TEST_F(Reader, DeviceCommandsForwardTheirArguments) {
  model->clearLog();
  EXPECT_EQ(Beep(3), 0);
  auto beeps = requests(0x04);
  ASSERT_EQ(beeps.size(), 1u);
  // The caller gives only the 3; the library adds the second byte, 100.
  EXPECT_EQ(beeps[0].data, (std::vector<uint8_t>{3, 100}));
  EXPECT_EQ(PlayVoice(5), 0);
  EXPECT_EQ(requests(0x46).at(0).data.at(0), 5);
  EXPECT_EQ(PlayVoiceFP(2, 9), 0);
  EXPECT_EQ(requests(0x59).at(0).data, (std::vector<uint8_t>{2, 9}));
  char serial[64];
  EXPECT_EQ(GetSn(serial), 0);
  EXPECT_STREQ(serial, "SN20260001");
}

// Only an empty voice download can be asked for; any other is refused after
// the reader was opened, so the open's connect check still goes out.
TEST_F(Reader, RefusedVoiceDownloadSendsOnlyTheConnectCheck) {
  struct Case {
    int data, length;
    int result;
    size_t downloads;
  } cases[] = {{0, 0, 0, 1}, {4096, 0, -1, 0}, {0, 16, -1, 0}};
  for (const auto& c : cases) {
    model->clearLog();
    EXPECT_EQ(DownVoice(5, c.data, c.length), c.result) << c.data << " " << c.length;
    EXPECT_EQ(requests(0x08).size(), 1u) << c.data << " " << c.length;
    EXPECT_EQ(requests(0x70).size(), c.downloads) << c.data << " " << c.length;
  }
}

TEST_F(Reader, NoReaderAnywhere) {
  model->vendorId = 0x1111;
  std::vector<uint8_t> image(92160);
  char text[100];
  EXPECT_EQ(GetDeviceVersion(text, false), kNoDriverService);
  EXPECT_EQ(DetectFingerprint(false), kNoDriverService);
  // Without any reader, detection and the device version answer kNoDriverService, while the device
  // commands answer kNoReader.
  EXPECT_EQ(Beep(1), kNoReader);
  EXPECT_EQ(GetSn(text), kNoReader);
}

TEST(MatchLevels, ThresholdsOfTheFiveLevels) {
  const Algorithm* old = SetAlgorithm(&kScripted);
  uint8_t a[512] = {}, b[512] = {};
  // Each level is tried just below and just above its threshold; level 3 starts at exactly 0.34.
  // Levels outside 1 to 5 (0, 9 and -1 here) act as level 3.
  struct Case {
    float similarity;
    int level, result;
  } cases[] = {
      {0.135f, 1, -1}, {0.145f, 1, 0},  {0.225f, 2, -1}, {0.235f, 2, 0},  {0.339f, 3, -1}, {0.34f, 3, 0},
      {0.475f, 4, -1}, {0.485f, 4, 0},  {0.605f, 5, -1}, {0.615f, 5, 0},  {0.339f, 0, -1}, {0.34f, 9, 0},
      {0.339f, -1, -1}, {0.34f, 0, 0},
  };
  for (const auto& c : cases) {
    S().similarity = c.similarity;
    EXPECT_EQ(MatchAtLevel(a, b, c.level), c.result) << c.similarity << " at level " << c.level;
  }
  int score = -7;
  // 0.875 gives 87.5 percent, which is cut to 87, not rounded to 88.
  S().similarity = 0.875f;
  EXPECT_EQ(MatchScorePercent(a, b, &score), 0);
  EXPECT_EQ(score, 87);
  // A matcher failure becomes -2, apart from the -1 for no match, and leaves the caller's score as
  // it was.
  S().matchRc = -9;
  score = -7;
  EXPECT_EQ(MatchScorePercent(a, b, &score), -2);
  EXPECT_EQ(score, -7);
  EXPECT_EQ(MatchAtLevel(a, b, 3), -2);
  S().matchRc = 1;
  S().similarity = -1;
  SetAlgorithm(old);
}

// Templates with the same marker are identical in all 512 bytes, and the scripted matcher tells
// them apart by content while similarity is -1.
std::vector<uint8_t> Tmpl(uint8_t marker) {
  std::vector<uint8_t> t(512, 0);
  t[0] = 'C';
  t[100] = marker;
  return t;
}

// 512 bytes are 170 groups of three and two bytes over, so 171 groups of four characters: 684,
// ending in one padding sign. Lists join these texts without a separator.
std::string Text(const std::vector<uint8_t>& t) {
  std::string s(684, 0);
  Base64Encode(t.data(), 512, s.data(), 684);
  return s;
}

TEST(TemplateLists, FirstMatchingEntryOrMinusTwo) {
  const Algorithm* old = SetAlgorithm(&kScripted);
  S().similarity = -1;
  std::vector<uint8_t> list;
  // Marker 2 stands at indexes 1 and 2, so the answer 1 shows that the first match wins.
  for (uint8_t m : {1, 2, 2}) {
    auto t = Tmpl(m);
    list.insert(list.end(), t.begin(), t.end());
  }
  const auto probe = Tmpl(2), stranger = Tmpl(9);
  EXPECT_EQ(MatchList512(list.data(), 3, probe.data(), 3), 1);
  EXPECT_EQ(MatchList512(list.data(), 3, stranger.data(), 3), -2);
  EXPECT_EQ(MatchList512(list.data(), 0, probe.data(), 3), -2);
  EXPECT_EQ(MatchList512(list.data(), -5, probe.data(), 3), -2);

  std::string texts = Text(Tmpl(1)) + Text(Tmpl(5)) + Text(Tmpl(2));
  EXPECT_EQ(MatchListBase64(texts.c_str(), 3, Text(probe).c_str(), 3), 2);
  // An entry that does not decode matches nothing; later entries still count.
  std::string broken = texts;
  // Offset 694 lies in the second entry, so marker 5 is no longer found while marker 2 is still
  // found at index 2.
  broken[684 + 10] = '*';
  EXPECT_EQ(MatchListBase64(broken.c_str(), 3, Text(Tmpl(5)).c_str(), 3), -2);
  EXPECT_EQ(MatchListBase64(broken.c_str(), 3, Text(probe).c_str(), 3), 2);
  std::string badProbe = Text(probe);
  badProbe[683] = 'A';  // no padding: 513 bytes, not a template
  EXPECT_EQ(MatchListBase64(texts.c_str(), 3, badProbe.c_str(), 3), -2);
  EXPECT_EQ(MatchBase64Pair(Text(probe).c_str(), Text(Tmpl(2)).c_str(), 3), 0);
  EXPECT_EQ(MatchBase64Pair(Text(probe).c_str(), badProbe.c_str(), 3), -2);
  SetAlgorithm(old);
}

TEST(Algorithm, QualityAndExtractionCodes) {
  const Algorithm* old = SetAlgorithm(&kScripted);
  std::vector<uint8_t> image(92160, 128);
  uint8_t q = 0, t[512];
  S().qualityRc = 1;
  EXPECT_EQ(GetQualityScore(image.data(), &q), 0);
  EXPECT_EQ(q, 77);
  // A failed quality call gives -2, whereas a failed algorithm start, set below through initRc,
  // gives -1.
  S().qualityRc = -9;
  EXPECT_EQ(GetQualityScore(image.data(), &q), -2);
  S().qualityRc = 1;
  S().initRc = -9;
  EXPECT_EQ(GetQualityScore(image.data(), &q), -1);
  char text[100];
  EXPECT_EQ(GetAlgVersion(text), -1);
  S().initRc = 1;
  // Quality 20 is the lowest accepted: 19 answers 0 although extraction succeeded. An extraction
  // error comes back unchanged, whatever the quality.
  const struct {
    int quality, rc, result;
  } cases[] = {{20, 1, 1}, {19, 1, 0}, {60, -9, -9}};
  for (const auto& c : cases) {
    S().templateQuality = c.quality;
    S().extractRc = c.rc;
    EXPECT_EQ(ExtractChecked(image.data(), 7, t), c.result) << c.quality;
  }
  S().extractRc = 1;
  S().templateQuality = 60;
  // Only the low byte of the number reaches the template: 0x1234 leaves 0x34 in byte 5.
  EXPECT_EQ(ExtractChecked(image.data(), 0x1234, t), 1);
  EXPECT_EQ(t[5], 0x34);
  SetAlgorithm(old);
}

}  // namespace
