// Capture loops and extraction through the simulated reader: time-outs,
// cancels from a thread and from another process, lift wait, image sizes,
// best of three, and the capture window's flows without a display.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "capture.h"
#include "finger_dlg.h"
#include "imageproc.h"
#include "platform/device.h"
#include "platform/files.h"
#include "quality.h"
#include "sim_fixture.h"

extern char** environ;

namespace {

using namespace fpapitest;
using namespace prindle;

int64_t Now() { return qv::dev::SteadyMs(); }

// Runs the flag tool as a process of its own; its exit code.
int RunStateTool(const char* verb, const std::string& name) {
  const std::string tool = std::string(PRINDLE_STATE_TOOL);
  char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(verb), const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Capture : public SimFixture {
 protected:
  // Lamp switches sent, as (lamp, on) pairs.
  std::vector<std::pair<int, int>> lamps() const {
    std::vector<std::pair<int, int>> out;
    for (auto& r : requests(0x02)) out.emplace_back(r.data.at(0), r.data.at(1));
    return out;
  }
  // Calls f on another thread ms after a capture is seen running: a loaded
  // machine may start the capture after any fixed pause, and a cancel or a
  // lift before it starts is not what these tests ask about.
  std::thread after(int ms, std::function<void()> f) {
    return std::thread([this, ms, f] {
      const int64_t giveUp = Now() + 10000;
      while (!state->running() && Now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      f();
    });
  }
  std::vector<uint8_t> image = std::vector<uint8_t>(92160, 0);
};

TEST_F(Capture, FingerPresentGivesTheDeliveredImageAndLampsEndOff) {
  model->clearLog();
  EXPECT_EQ(CaptureFingerprint(image.data(), 2000, 0), 0);
  EXPECT_EQ(image, delivered());
  EXPECT_EQ(lamps(), (std::vector<std::pair<int, int>>{{1, 1}, {1, 0}, {2, 1}, {1, 0}, {2, 0}}));
  EXPECT_FALSE(state->running());
}

TEST_F(Capture, TimeOuts) {
  model->fingerPresent = false;
  const struct {
    int timeoutMs, minMs, maxMs, detects;
  } cases[] = {{300, 300, 3000, -1}, {-1, 0, 2000, 1}, {-5, 0, 2000, 0}};
  for (const auto& c : cases) {
    model->clearLog();
    const int64_t t0 = Now();
    EXPECT_EQ(CaptureFingerprint(image.data(), c.timeoutMs, 0), -3) << c.timeoutMs;
    const int64_t took = Now() - t0;
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, c.maxMs);
    if (c.detects >= 0) {
      EXPECT_EQ(static_cast<int>(requests(0x09).size()), c.detects) << c.timeoutMs;
    }
    EXPECT_TRUE(requests(0x45).empty());
  }
}

TEST_F(Capture, CancelFromAnotherThreadEndsAnUnlimitedWait) {
  model->fingerPresent = false;
  auto t = after(200, [] { CancelCapture(); });
  const int64_t t0 = Now();
  EXPECT_EQ(CaptureFingerprint(image.data(), 0, 0), -4);
  EXPECT_LT(Now() - t0, 3000);
  t.join();
  EXPECT_FALSE(state->running());
  EXPECT_FALSE(state->cancelRequested());
}

TEST_F(Capture, CancelFromAnotherProcess) {
  model->fingerPresent = false;
  auto t = after(200, [this] { EXPECT_EQ(RunStateTool("cancel", stateName), 0); });
  EXPECT_EQ(CaptureFingerprint(image.data(), 20000, 0), -4);
  t.join();
}

TEST_F(Capture, SecondCaptureAnywhereIsRefusedButADeadOwnerIsNot) {
  uint64_t run = 0;
  ASSERT_EQ(state->tryStart(&run), 0);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -5);
  state->end(run);
  ASSERT_EQ(RunStateTool("die", stateName), 0);
  EXPECT_TRUE(state->running());
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), 0);
  EXPECT_FALSE(state->running());
}

// The flags' file outlives a reboot in a home: a run flag it kept from an
// earlier boot names a process id that may be alive again, here this very
// process, and must not hold captures off.
TEST_F(Capture, ARunFlagOfAnEarlierBootHoldsNoCaptureOff) {
  uint64_t run = 0;
  ASSERT_EQ(state->tryStart(&run), 0);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -5);
  std::string boot;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
  ASSERT_EQ(boot.size(), 36u);
  const std::string file = qv::fs::UserPrivateFolder() + "/" + stateName + ".state";
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = bytes.find(boot);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, boot.size(), "00000000-0000-4000-8000-000000000000");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  // The first process of the new boot.
  SharedCaptureState next(stateName);
  ASSERT_TRUE(next.shared());
  prindle::SetShared(&next);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), 0);
  prindle::SetShared(state.get());
}

// Flags that cannot be shared never become flags of this process alone, which
// a cancel from another process would miss: no capture runs, the reader is
// not touched, and a cancel changes nothing.
TEST_F(Capture, UnsharedFlagsRunNoCapture) {
  for (const char* name : {"", "a/b"}) {
    SCOPED_TRACE(name);
    SharedCaptureState unshared(name);
    ASSERT_FALSE(unshared.shared());
    prindle::SetShared(&unshared);
    CancelCapture();
    EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -1);
    prindle::SetShared(state.get());
  }
  EXPECT_TRUE(lamps().empty());
}

TEST_F(Capture, ExtractionLockOfADeadProcessIsFree) {
  ASSERT_EQ(RunStateTool("die-holding-api", "-"), 0);
  auto taken = std::async(std::launch::async, [] { return static_cast<bool>(dactyr::KSRHold(prindle::ApiMutex())); });
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(taken.get());
}

TEST_F(Capture, CancelledLoopNeverEndsANewerRun) {
  model->fingerPresent = false;
  std::thread t([&] { EXPECT_EQ(CaptureFingerprint(image.data(), 0, 0), -4); });
  while (!state->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  CancelCapture();
  // A new run may start at once; the cancelled loop must still stop and
  // must not clear the new run's flag.
  uint64_t run = 0;
  ASSERT_EQ(state->tryStart(&run), 0);
  t.join();
  EXPECT_TRUE(state->running());
  EXPECT_FALSE(state->cancelled(run));
  state->end(run);
}

TEST_F(Capture, LiftWait) {
  auto lift = after(300, [this] { model->fingerPresent = false; });
  const int64_t t0 = Now();
  EXPECT_EQ(CaptureFingerprint(image.data(), 5000, 1), 0);
  EXPECT_GE(Now() - t0, 250);
  lift.join();
  // A cancel while the finger stays: -4, with the image already delivered.
  model->fingerPresent = true;
  std::fill(image.begin(), image.end(), 0);
  auto cancel = after(300, [] { CancelCapture(); });
  EXPECT_EQ(CaptureFingerprint(image.data(), 0, 1), -4);
  cancel.join();
  EXPECT_EQ(image, delivered());
  // The finger never lifts: time-out.
  EXPECT_EQ(CaptureFingerprint(image.data(), 300, 1), -3);
}

TEST_F(Capture, ImageSizesAndRatings) {
  // A small sensor's image is framed in white.
  model->width = 152;
  model->height = 200;
  model->image.assign(30400, 0);
  for (size_t i = 0; i < 30400; ++i) model->image[i] = (i / 152 + i % 152) % 2 ? 0 : 255;
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), 0);
  std::vector<uint8_t> expanded(92160);
  std::memcpy(expanded.data(), model->image.data(), 30400);
  dactyr::ExpandSmallImage(expanded.data());
  EXPECT_EQ(image, expanded);
  EXPECT_EQ(image[0], 255);
  // Another size: -20.
  model->width = 152;
  model->height = 100;
  model->image.assign(15200, 0);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -20);
  // No finger in a full image: -9.
  model->width = 256;
  model->height = 360;
  model->image.assign(92160, 255);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -9);
  // An image without a genuine mark: -6.
  model->image = HalfFinger();
  model->markImages = false;
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -6);
}

TEST_F(Capture, OpticalImagesAreEnhanced) {
  std::memcpy(model->sensor, "OPT", 3);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), 0);
  auto expected = model->imageBytes();
  dactyr::EnhanceOpticalImage(expected.data());
  dactyr::StampImageMark(expected.data());
  EXPECT_EQ(image, expected);
}

TEST_F(Capture, SmallReaderNeverWritesPastItsImage) {
  model->vendorId = 0x203B;
  model->productId = 0x0101;
  model->width = 152;
  model->height = 200;
  // A checkerboard framed by white blocks rates 98 as 152 x 200.
  model->image.assign(30400, 255);
  for (int y = 8; y < 192; ++y)
    for (int x = 8; x < 144; ++x) model->image[static_cast<size_t>(y) * 152 + x] = (x + y) % 2 ? 0 : 255;
  std::vector<uint8_t> small(30400 + 64, 0xEE);
  EXPECT_EQ(CaptureKDWFingerprint(small.data(), 1000, 0), 0);
  EXPECT_TRUE(std::equal(model->image.begin(), model->image.end(), small.begin()));
  EXPECT_EQ(small[30400], 0xEE);
  // A full-size image from it does not fit: -20, nothing written past.
  model->width = 256;
  model->height = 360;
  model->image = HalfFinger();
  std::fill(small.begin(), small.end(), 0xEE);
  EXPECT_EQ(CaptureKDWFingerprint(small.data(), 1000, 0), -20);
  EXPECT_EQ(small[30400], 0xEE);
  // Without that reader the fallback route is tried; its image is refused.
  model->vendorId = 0x821B;
  EXPECT_EQ(CaptureKDWFingerprint(small.data(), 1000, 0), -1);
}

TEST_F(Capture, ExtractionWithoutWindow) {
  uint8_t t[512] = {};
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 2000, 40, 0, 33, false), 0);
  EXPECT_EQ(t[5], 33);
  EXPECT_EQ(image, delivered());
  // Quality never reached: captures until the time-out.
  model->clearLog();
  const int64_t t0 = Now();
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 400, 101, 0, 99, false), -3);
  EXPECT_GE(Now() - t0, 400);
  EXPECT_GE(requests(0x45).size(), 1u);
  // A template below 20: -21.
  S().templateQuality = 10;
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 2000, 40, 0, 99, false), -21);
  S().templateQuality = 60;
  EXPECT_EQ(ExtractFingerprint(image.data(), t, -2, 40, 0, 99, false), -3);
  // No reader: the version check fails first.
  model->vendorId = 0x1111;
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 1000, 40, 0, 99, false), -1);
}

TEST_F(Capture, BestOfThreeWithoutWindow) {
  uint8_t t[512] = {};
  model->clearLog();
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 5000, 40, 0, 99, true), 0);
  EXPECT_EQ(requests(0x45).size(), 3u);
  EXPECT_EQ(S().extracts.load(), 1);
  EXPECT_EQ(t[5], 99);
  const struct {
    int r[3];
    int best;
  } cases[] = {{{60, 70, 70}, 2}, {{70, 60, 60}, 0}, {{50, 50, 50}, 2}, {{10, 90, 80}, 1}};
  for (const auto& c : cases) EXPECT_EQ(BestOfRatings(c.r, 3), c.best);
  model->fingerPresent = false;
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 300, 40, 0, 99, true), -3);
}

TEST_F(Capture, WindowWithoutDisplay) {
  const struct {
    bool best;
    int minQuality, result, uploads;
  } cases[] = {{false, 0, 0, 1}, {false, 40, 0, 1}, {true, 40, 0, 3}};
  for (const auto& c : cases) {
    model->clearLog();
    FingerDlg dlg(30000, c.minQuality, 42, c.best);
    dlg.closeDelayMs = 0;
    EXPECT_EQ(dlg.DoModal(), c.result) << c.best;
    EXPECT_EQ(static_cast<int>(requests(0x45).size()), c.uploads);
    EXPECT_EQ(dlg.templateOut()[5], 42);
    EXPECT_EQ(dlg.display().quality, "49");
    EXPECT_EQ(std::vector<uint8_t>(dlg.image(), dlg.image() + 92160), delivered());
  }
  // The export copies the window's results out; the worker's 500 ms pause
  // before the close included.
  uint8_t t[512] = {};
  const int64_t t0 = Now();
  EXPECT_EQ(ExtractFingerprint(image.data(), t, 5000, 40, 1, 7, false), 0);
  EXPECT_GE(Now() - t0, 500);
  EXPECT_EQ(t[5], 7);
  EXPECT_EQ(image, delivered());
}

TEST_F(Capture, WindowCancelAndTimeOut) {
  // Cancel pressed while a capture waits: the capture's -4 in both windows.
  model->fingerPresent = false;
  for (bool best : {false, true}) {
    FingerDlg dlg(0, 40, 99, best);
    dlg.closeDelayMs = 0;
    auto press = after(200, [&] { dlg.OnCancel(); });
    EXPECT_EQ(dlg.DoModal(), -4) << best;
    press.join();
  }
  // Pressed while an image is rated: -4 in the single window, -2 in the
  // best-of-three window.
  model->fingerPresent = true;
  const struct {
    bool best;
    int result;
  } cases[] = {{false, -4}, {true, -2}};
  for (const auto& c : cases) {
    FingerDlg dlg(0, 101, 99, c.best);
    dlg.closeDelayMs = 0;
    dlg.afterCapture = [&] { dlg.OnCancel(); };
    EXPECT_EQ(dlg.DoModal(), c.result) << c.best;
  }
  // Extraction fails in the window: -6. Quality never reached: -3.
  S().templateQuality = 5;
  FingerDlg failing(5000, 0, 99, false);
  failing.closeDelayMs = 0;
  EXPECT_EQ(failing.DoModal(), -6);
  S().templateQuality = 60;
  for (bool best : {false, true}) {
    FingerDlg slow(300, 101, 99, best);
    slow.closeDelayMs = 0;
    EXPECT_EQ(slow.DoModal(), -3) << best;
  }
}

// A fallback route serving one image: the loop and the export's mark.
struct FakeRoute {
  static inline std::vector<uint8_t> image;
  static inline int readRc = 1;
  static inline int versionRc = 1;
  static int Ok() { return 1; }
  static int OkSlot(int) { return 1; }
  static int Version(int, char* t) {
    std::strcpy(t, "fallback");
    return versionRc;
  }
  static int Read(int, uint8_t* img) {
    if (readRc == 1) std::memcpy(img, image.data(), 92160);
    return readRc;
  }
  static int Detect(int) { return 1; }
  // "指纹ABCDEFGHIJKLMNOP,指纹采集器,QTR-640K" after the record's 0x12.
  static int Info(uint8_t* record) {
    const std::u16string text = u"指纹ABCDEFGHIJKLMNOP,指纹采集器,QTR-640K";
    record[0] = 0x12;
    for (size_t i = 0; i < text.size(); ++i) {
      record[1 + 2 * i] = static_cast<uint8_t>(text[i]);
      record[2 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
    }
    return 1;
  }
};
const FallbackRoute kFakeRoute = {.open = FakeRoute::Ok,
                                  .close = FakeRoute::Ok,
                                  .readVersion = FakeRoute::Version,
                                  .openSlot = FakeRoute::OkSlot,
                                  .closeSlot = FakeRoute::OkSlot,
                                  .readImage = FakeRoute::Read,
                                  .detectFinger = FakeRoute::Detect,
                                  .readInfo = FakeRoute::Info};

TEST_F(Capture, SerialNumberComesFromTheFallbackRouteFirst) {
  const FallbackRoute* old = SetRoute(&kFakeRoute);
  model->clearLog();
  char serial[64];
  std::memset(serial, 'x', sizeof serial);
  EXPECT_EQ(GetSn(serial), 0);
  // GBK characters 12 to 19: the two Chinese characters take four bytes.
  EXPECT_STREQ(serial, "IJKLMNOP");
  EXPECT_TRUE(model->log().empty()) << "the standard reader was opened";
  SetRoute(old);
}

TEST_F(Capture, FallbackRouteImagesAreMarkedAndItsFailuresReported) {
  model->vendorId = 0x1111;
  const FallbackRoute* old = SetRoute(&kFakeRoute);
  FakeRoute::image = HalfFinger();
  FakeRoute::readRc = 1;
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), 0);
  EXPECT_EQ(dactyr::CheckImageMark(image.data()), 0);
  char text[100] = {};
  EXPECT_EQ(GetDeviceVersion(text, false), 0);
  EXPECT_STREQ(text, "fallback");
  // The driver service's failures are positive codes: only 1 is a version.
  FakeRoute::versionRc = 5;
  EXPECT_EQ(GetDeviceVersion(text, false), -3);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -1);
  FakeRoute::versionRc = 1;
  // Its 256 x 360 images do not fit the small reader's caller: refused.
  std::vector<uint8_t> small(30400 + 64, 0xEE);
  EXPECT_EQ(CaptureKDWFingerprint(small.data(), 1000, 0), -20);
  EXPECT_EQ(small, std::vector<uint8_t>(30400 + 64, 0xEE));
  // A failed read is no image: its code, and nothing stamped.
  FakeRoute::readRc = -104;
  std::fill(image.begin(), image.end(), 0);
  EXPECT_EQ(CaptureFingerprint(image.data(), 1000, 0), -104);
  EXPECT_EQ(image, std::vector<uint8_t>(92160, 0));
  // A cancel on the fallback route: -2.
  FakeRoute::readRc = 1;
  FakeRoute::image.assign(92160, 255);
  auto t = after(200, [] { CancelCapture(); });
  EXPECT_EQ(CaptureFingerprint(image.data(), 0, 0), -2);
  t.join();
  SetRoute(old);
}

}  // namespace
