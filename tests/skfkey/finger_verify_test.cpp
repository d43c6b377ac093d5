// Fingerprint verification: the silent loop and the dialog's logic against
// scripted captures, and whole verifications on the simulated key with real
// prints.
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "finger_dialog.h"
#include "finger_extract.h"
#include "finger_fixture.h"
#include "finger_verify.h"
#include "support.h"

namespace {

using namespace keytest;
using tessik::FingerDialog;

// ScriptOps returns this once its script is empty. No test here expects it as a result, so a loop
// that captures more often than its script allows fails its result check instead of running on.
constexpr ULONG kRanOut = SAR_UNKNOWNERR;

// Captures and verdicts in the order a test gives them; a capture past the
// script ends the flow.
struct Shot {
  // With rc left at SAR_OK, a test writes {40} for a successful capture of quality 40 and {0,
  // SAR_DEVICE_REMOVED} for a failed one.
  int quality;
  tessik::Rc rc = SAR_OK;
};

class ScriptOps : public tessik::FingerOps {
 public:
  std::deque<Shot> captures;
  std::deque<int> verdicts;
  int compared = 0;
  int captured = 0;
  std::function<void()> onCapture;

  // The counter rises before the hook runs, so a hook that tests captured == 3 acts inside the
  // third capture, before its shot is taken from the script.
  tessik::Rc Capture(uint8_t* tpl, int* length, int* quality) override {
    ++captured;
    if (onCapture) onCapture();
    if (captures.empty()) return kRanOut;
    auto c = captures.front();
    captures.pop_front();
    // The template is filled with the quality as a byte, so that one kept after acceptance has a
    // nonzero first byte (quality 60 gives 0x3C) and differs from an empty store.
    std::fill_n(tpl, 512, static_cast<uint8_t>(c.quality));
    *length = c.rc == SAR_OK ? 512 : 0;
    *quality = c.quality;
    return c.rc;
  }
  // 1 accepts, 0 refuses and a negative value is a failed step. An exhausted script refuses, so a
  // comparison the test did not foresee cannot turn into an acceptance.
  int Verify(const uint8_t*, int) override {
    ++compared;
    if (verdicts.empty()) return 0;
    int v = verdicts.front();
    verdicts.pop_front();
    return v;
  }
};

struct SilentCase {
  const char* name;
  std::vector<Shot> captures;
  std::vector<int> verdicts;
  uint32_t attempts;
  ULONG rc;
  int compared;
};

// With attempts at 1 a second comparison is still made: {0, 1} is accepted on it, while {0, 0, 1}
// ends with SAR_FAIL after two, leaving the accepting third verdict unused.
TEST(SilentLoop, ComparesGoodCapturesUntilAcceptedRefusedOrFailed) {
  const SilentCase cases[] = {
      {"right finger", {{60}}, {1}, 3, SAR_OK, 1},
      {"wrong then right", {{60}, {70}}, {0, 1}, 1, SAR_OK, 2},
      {"attempts + 1 refusals", {{60}, {60}, {60}}, {0, 0, 1}, 1, SAR_FAIL, 2},
      {"quality 40 is not compared", {{40}, {41}}, {1}, 1, SAR_OK, 1},
      {"a failed capture ends it", {{60}, {0, SAR_DEVICE_REMOVED}}, {0}, 5, SAR_DEVICE_REMOVED, 1},
      {"a template the key cannot load", {{60}}, {-1}, 5, static_cast<ULONG>(-1), 1},
  };
  for (const auto& c : cases) {
    ScriptOps ops;
    ops.captures.assign(c.captures.begin(), c.captures.end());
    ops.verdicts.assign(c.verdicts.begin(), c.verdicts.end());
    // The cancel flag and the verify store outlive a call, so both are reset for each case.
    // Otherwise a template kept by an accepted case would still be there when the next one expects
    // an empty store.
    tessik::CancelFlag() = false;
    tessik::ResetVerifyStore();
    EXPECT_EQ(tessik::VerifySilently(ops, c.attempts), c.rc) << c.name;
    EXPECT_EQ(ops.compared, c.compared) << c.name;
    auto store = tessik::VerifyStoreBytes();
    EXPECT_EQ(store.size(), 512u) << c.name;
    // The store keeps its 512 bytes whatever the outcome; only the first byte tells whether a
    // template was kept.
    EXPECT_EQ(store[0] != 0, c.rc == SAR_OK) << c.name;
  }
}

TEST(SilentLoop, ACancelStopsItAfterTheCurrentRound) {
  ScriptOps ops;
  // Quality 5 is too poor to be compared, so nothing but the cancel or the end of the script can
  // stop this loop. A missed cancel would end in kRanOut after 50 captures.
  for (int i = 0; i < 50; ++i) ops.captures.push_back({5});
  ops.onCapture = [&] {
    if (ops.captured == 3) tessik::CancelFlag() = true;
  };
  tessik::CancelFlag() = false;
  EXPECT_EQ(tessik::VerifySilently(ops, 3), SAR_FAIL);
  EXPECT_EQ(ops.captured, 3);
  // Already cancelled: not one capture.
  ScriptOps none;
  // The flag is still set from the loop above, and VerifySilently looks at it before its first
  // capture. With the empty script, a capture would have returned kRanOut instead of SAR_FAIL.
  EXPECT_EQ(tessik::VerifySilently(none, 3), SAR_FAIL);
  EXPECT_EQ(none.captured, 0);
  // Left set, the flag would cancel a later silent verification that does not clear it first.
  tessik::CancelFlag() = false;
}

// ---- the dialog's logic ----

struct DialogRun {
  int result;
  std::vector<int> pictures;
  std::vector<std::string> texts;
  bool closed;
};

// Runs the worker to its end with instant pauses, recording what the window
// would show.
DialogRun RunDialog(ScriptOps& ops, uint32_t attempts) {
  FingerDialog dlg(ops, attempts, [](int) {});
  DialogRun run{0, {}, {}, false};
  // Guards run, which the callbacks fill while this thread waits for the close.
  std::mutex m;
  std::condition_variable cv;
  dlg.Start(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        // Only changes are recorded: a repaint with the same picture adds nothing, and picture and
        // text are compared separately, so the two lists may differ in length.
        if (run.pictures.empty() || run.pictures.back() != dlg.Picture()) run.pictures.push_back(dlg.Picture());
        if (run.texts.empty() || run.texts.back() != dlg.Text()) run.texts.push_back(dlg.Text());
      },
      [&] {
        std::lock_guard<std::mutex> lock(m);
        run.closed = true;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return run.closed; }));
  // Released before Ended, so that a callback still needing the lock can finish and is not waited
  // for by a thread that holds it.
  lock.unlock();
  run.result = dlg.Result();
  dlg.Ended();
  return run;
}

TEST(FingerDialogLogic, RightFingerShowsTheVerifiedPicture) {
  ScriptOps ops;
  ops.captures = {{20}, {75}};
  ops.verdicts = {1};
  auto run = RunDialog(ops, 3);
  EXPECT_EQ(run.result, 0);
  // The poor capture of quality 20 changes nothing on the window; only the accepted one moves it
  // from 22002 to 22001.
  EXPECT_EQ(run.pictures, (std::vector<int>{22002, 22001}));
  EXPECT_EQ(run.texts, std::vector<std::string>{"尝试第1次比对"});
  EXPECT_EQ(ops.compared, 1);
}

TEST(FingerDialogLogic, WrongFingerThenLiftedThenRight) {
  ScriptOps ops;
  // Refused; the finger stays (30), is lifted (9); a poor capture; accepted.
  ops.captures = {{60}, {30}, {9}, {40}, {60}};
  // Two verdicts serve five captures: only the two of quality 60 are compared. The 30 and the 9
  // are used up waiting for the lift, and the 40 is too poor.
  ops.verdicts = {0, 1};
  auto run = RunDialog(ops, 3);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.pictures, (std::vector<int>{22002, 22003, 22002, 22001}));
  EXPECT_EQ(run.texts, (std::vector<std::string>{"尝试第1次比对", "比对失败,重新按压指纹", "尝试第2次比对"}));
}

// Unlike the silent loop, which compares twice with attempts at 1, the dialog compares once. After
// the lift it takes the next good capture and then ends with SAR_FAIL without comparing it.
TEST(FingerDialogLogic, AttemptsUsedUpAfterTheNextGoodCapture) {
  ScriptOps ops;
  ops.captures = {{60}, {5}, {60}};
  ops.verdicts = {0};
  auto run = RunDialog(ops, 1);
  EXPECT_EQ(run.result, static_cast<int>(SAR_FAIL));
  EXPECT_EQ(ops.compared, 1);
  EXPECT_EQ(ops.captures.size(), 0u);  // the capture after the lift was made
}

TEST(FingerDialogLogic, OutcomesOfFailedStepsAreTheirCodes) {
  ScriptOps load;
  load.captures = {{60}};
  load.verdicts = {-1};
  EXPECT_EQ(RunDialog(load, 2).result, -1);
  ScriptOps capture;
  capture.captures = {{0, SAR_DEVICE_REMOVED}};
  EXPECT_EQ(RunDialog(capture, 2).result, static_cast<int>(SAR_DEVICE_REMOVED));
}

TEST(FingerDialogLogic, CancelEndsItAfterTheCurrentCapture) {
  ScriptOps ops;
  for (int i = 0; i < 1000; ++i) ops.captures.push_back({5});
  // The hook needs the dialog, which is built from the ops that carry the hook. The pointer is
  // filled in before Start, so no capture can find it null.
  FingerDialog* self = nullptr;
  ops.onCapture = [&] {
    if (ops.captured == 4) self->Cancel();
  };
  FingerDialog dlg(ops, 3, [](int) {});
  self = &dlg;
  std::atomic<bool> closed{false};
  dlg.Start([] {}, [&] { closed = true; });
  // Waits up to about 10 s for the close, so a cancel that is not noticed fails the test instead
  // of hanging it.
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed);
  EXPECT_EQ(dlg.Result(), static_cast<int>(SAR_FAIL));
  EXPECT_EQ(ops.captured, 4);
  EXPECT_TRUE(FingerDialog::SwallowsKey(true));
  dlg.Ended();
}

TEST(FingerDialogLogic, ADialogEndedFirstLeavesNoOutcomeAndNoWorker) {
  ScriptOps ops;
  // A handshake: inCapture tells the test that a capture is under way, and release lets it go on.
  // Both waits are bounded at 500 rounds of 2 ms.
  std::atomic<bool> inCapture{false}, release{false};
  ops.captures = {{60}};
  ops.verdicts = {1};
  ops.onCapture = [&] {
    inCapture = true;
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::atomic<int> closes{0};
  FingerDialog dlg(ops, 3);  // real pauses: the end must not wait them out
  dlg.Start([] {}, [&] { ++closes; });
  for (int i = 0; i < 500 && !inCapture; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int result = dlg.Result();  // the window closed now
  // Must come before Ended: an unreleased capture would last a full second, past the 900 ms
  // allowed below.
  release = true;
  const auto start = std::chrono::steady_clock::now();
  dlg.Ended();
  EXPECT_EQ(result, tessik::kNoOutcome);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(closes, 0);  // nothing asked of a dialog that is gone
}

// ---- whole verifications on the simulated key ----

class Verify : public SensorKey {
 protected:
  // Prints 0 and 1 are two impressions of one finger and print 2 is another finger, so after
  // enrolling print 0, Place(1) is the right finger and Place(2) a wrong one.
  void SetUp() override {
    SensorKey::SetUp();
    const char* names[] = {"fvc2002-db1b/101_1", "fvc2002-db1b/101_2", "fvc2002-db1b/102_1"};
    for (int i = 0; i < 3; ++i)
      if (!fpalgo_test::LoadRealPrint(names[i], prints[i])) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
    sensor.extractor = [](const std::vector<uint8_t>& image) {
      std::vector<uint8_t> t(512);
      tessik::ExtractorFlag() = 1;
      tessik::ExtractKeyTemplate(image.data(), t.data());
      tessik::ExtractorFlag() = 0;
      return t;
    };
    // Enrolled on the key from the first impression.
    sensor.push({256, 360, prints[0].image, std::array<char, 3>{'F', 'P', 'C'}});
    ASSERT_EQ(SKF_GetTz(app, 0, 0), SAR_OK);
    // Drops the commands of the enrolment, so that insSent lists only what a verification sends.
    key.clearLog();
  }
  void Place(int print) { sensor.push({256, 360, prints[print].image, std::array<char, 3>{'F', 'P', 'C'}}); }

  fpalgo_test::RealPrint prints[3];
};

TEST_F(Verify, RightFingerIsAcceptedAndKept) {
  Place(1);
  ASSERT_EQ(SKF_VerifyFinger(app, 0, 3, 0), SAR_OK);
  auto store = tessik::VerifyStoreBytes();
  EXPECT_EQ(store, sensor.loaded());
  EXPECT_TRUE(sim::KeySensor::DigestValid(store));
  // Size, two blocks, list... in that order.
  EXPECT_EQ(insSent(), (std::vector<std::string>{"E3", "D0", "D1", "D1", "D4", "D5"}));
}

TEST_F(Verify, WrongFingerThenRightWithTheDialog) {
  Place(2);
  Place(1);  // not lifted: compared again only after a poor capture
  // A blank white image of 256 x 360 = 92160 bytes, which serves as the poor capture that counts
  // as lifting the finger.
  sensor.push({256, 360, std::vector<uint8_t>(92160, 255), std::nullopt});
  Place(1);
  ASSERT_EQ(SKF_VerifyFinger(app, 0, 3, 1), SAR_OK);
  // Four images but two comparisons: the first Place(1) comes before the lift and the blank image
  // is too poor.
  EXPECT_EQ(sensor.comparisons(), 2u);
  EXPECT_EQ(tessik::VerifyStoreBytes(), sensor.loaded());
}

TEST_F(Verify, AttemptsUsedUpLeaveTheStoreEmpty) {
  // Two images, because one attempt allows two comparisons in the silent loop.
  Place(2);
  Place(2);
  EXPECT_EQ(SKF_VerifyFinger(app, 0, 1, 0), SAR_FAIL);
  EXPECT_EQ(tessik::VerifyStoreBytes(), std::vector<uint8_t>(512, 0));
}

TEST_F(Verify, ACancelFromAnotherThreadEndsTheLoop) {
  sensor.push({256, 360, std::vector<uint8_t>(92160, 255), std::nullopt});
  sensor.repeatLast = true;  // no finger, for ever
  std::thread canceller([&] {
    // Waits, for at most about 2 s, until two images were served, so that the cancel meets a loop
    // already running.
    for (int i = 0; i < 200 && sensor.imagesServed() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(SKF_CancelVerifyFinger(reinterpret_cast<HAPPLICATION>(0x77)), SAR_OK);  // sets nothing
    EXPECT_EQ(SKF_CancelVerifyFinger(app), SAR_OK);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_VerifyFinger(app, 0, 3, 0), SAR_FAIL);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(sensor.comparisons(), 0u);
}

TEST_F(Verify, ArgumentsAndAnEmptyKeyAreRefusedBeforeACapture) {
  Place(1);
  EXPECT_EQ(SKF_VerifyFinger(app, 0, 0, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyFinger(reinterpret_cast<HAPPLICATION>(0x77), 0, 3, 0), 14u);
  // Zero attempts and the made-up handle are both refused before any command goes to the key.
  EXPECT_TRUE(key.log().empty());
  ASSERT_EQ(SKF_DeleteTz(app, 0), SAR_OK);
  key.clearLog();
  EXPECT_EQ(SKF_VerifyFinger(app, 0, 3, 1), SAR_FAIL);
  // With the template deleted, E3 is the only command sent; no D0 follows, so no image is asked
  // for, even with the dialog requested.
  EXPECT_EQ(insSent(), std::vector<std::string>{"E3"});
  EXPECT_EQ(tessik::VerifyStoreBytes(), std::vector<uint8_t>(512, 0));
}

// The key keeps one loaded template: another caller's load between this
// verification's load and its comparison would have the key decide on that
// template, and a wrong finger pass. Here the other caller keeps loading the
// enrolled template itself while a wrong finger is placed.
TEST_F(Verify, AnotherCallersTemplateNeverDecidesAComparison) {
  const auto enrolled = sensor.stored(appId, 0);
  ASSERT_TRUE(enrolled);
  int accepted = 0;
  EXPECT_GT(WhileAnotherCallerLoads(*enrolled,
                                    [&] {
                                      for (int round = 0; round < 10; ++round) {
                                        // Two wrong prints for each round, since one attempt
                                        // allows two comparisons; both must be refused.
                                        Place(2);
                                        Place(2);
                                        if (SKF_VerifyFinger(app, 0, 1, 0) == SAR_OK) ++accepted;
                                      }
                                    }),
            0);
  EXPECT_EQ(accepted, 0) << "a wrong finger passed on another caller's template";
}

TEST_F(Verify, AnImageLargerThanTheCaptureAreaIsNotRead) {
  sensor.push({641, 480, {}, std::nullopt});
  EXPECT_EQ(SKF_VerifyFinger(app, 0, 3, 0), SAR_FAIL);
  // D0 brings the size, 641 x 480, and no D1 follows to fetch a block of the image.
  EXPECT_EQ(insSent(), (std::vector<std::string>{"E3", "D0"}));
}

}  // namespace
