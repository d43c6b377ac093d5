// The preview's logic without a window, and CamShowVideo without a display.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base64.h"
#include "bmp.h"
#include "camera_preview.h"
#include "commands.h"
#include "fake_backends.h"
#include "platform/files.h"
#include "request.h"
#include "../service/page_paths.h"

namespace selvane {
namespace {

namespace fs = std::filesystem;

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("preview_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  fakecam::InProcessCamera cam_;
};

// The 640 x 480 frame the fake draws as number n, fitted from its size.
std::vector<uint8_t> Expected(int w, int h, uint32_t n) {
  std::vector<uint8_t> camera(size_t(w) * h * 3), fitted(kPreviewFrameBytes);
  fakecam::Draw(camera.data(), w, h, n);
  FitFrame(camera.data(), w, h, fitted.data());
  return fitted;
}

TEST_F(Preview, EndingsAndTheirResults) {
  struct Case {
    const char* name;
    bool opens;
    int width, height, failAfter;
    bool tempDirectory;
    int pressAt;  // frame shown when a button is pressed; 0 none
    bool capture;
    int result, closes;
    uint32_t frameTaken;
  };
  const Case cases[] = {
      {"no camera", false, 640, 480, -1, true, 0, false, kCameraNotOpened, 0, 0},
      {"no size", true, 0, 480, -1, true, 0, false, kCameraNotOpened, 1, 0},
      {"no temporary folder", true, 640, 480, -1, false, 0, false, kNoTempFolder, 1, 0},
      {"cancelled", true, 640, 480, -1, true, 2, false, kPreviewCancelled, 1, 0},
      // The frame read in the pass after the press is the one taken.
      {"captured", true, 640, 480, -1, true, 3, true, kResultOk, 1, 4},
      {"captured from a smaller camera", true, 320, 240, -1, true, 1, true, kResultOk, 1, 2},
      {"captured from a larger camera", true, 1280, 720, -1, true, 1, true, kResultOk, 1, 2},
      {"frames stop", true, 640, 480, 2, true, 0, false, kCameraStopped, 1, 0},
      // The press comes with the last frame; the next read fails: the frame shown is taken.
      {"captured as frames stop", true, 640, 480, 2, true, 2, true, kResultOk, 1, 2},
      {"no frame ever", true, 640, 480, 0, true, 0, false, kCameraStopped, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakecam::InProcessCamera cam;
    cam.opens = c.opens;
    cam.width = c.width;
    cam.height = c.height;
    cam.failAfter = c.failAfter;
    Backends b = cam.Backends();
    CameraPreview preview(b, 0, c.tempDirectory ? dir_.string() : std::string());
    int shown = 0;
    int result = preview.CaptureLoop([&] {
      if (++shown == c.pressAt) c.capture ? preview.PressCapture() : preview.PressCancel();
      // A preview nobody ends is ended here.
      if (shown > 50) preview.PressCancel();
    });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.closes, cam.closed.load());
    EXPECT_EQ(cam.opened.load(), cam.closed.load());
    if (c.result == kResultOk) {
      ASSERT_EQ(kPreviewFrameBytes, preview.Frame().size());
      EXPECT_TRUE(Expected(c.width, c.height, c.frameTaken) == preview.Frame());
    }
  }
}

TEST_F(Preview, FramesShownAreWrittenToThePreviewFile) {
  Backends b = cam_.Backends();
  CameraPreview preview(b, 0, dir_.string());
  std::vector<uint8_t> shown;
  int w = 0, h = 0;
  EXPECT_FALSE(preview.ShownFrame(shown, w, h));
  preview.CaptureLoop([&] {
    ASSERT_TRUE(preview.ShownFrame(shown, w, h));
    preview.PressCancel();
  });
  std::vector<uint8_t> camera(640 * 480 * 3);
  fakecam::Draw(camera.data(), 640, 480, 1);
  EXPECT_TRUE(camera == shown);
  std::ifstream file(dir_ / kPreviewFileName, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Bmp24Bytes(camera.data(), 640, 480) == bytes);
}

// The preview file's folder is the user's own: made 0700 under the runtime
// folder, and refused when something else stands under its name.
TEST_F(Preview, PrivateFolderOfThePreviewFile) {
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  const fs::path runtime = dir_ / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string made = qv::fs::PrivateTempDirectory("selvane");
  EXPECT_EQ((runtime / "selvane").string(), made);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(made.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  fs::create_directory_symlink(dir_, runtime / "linked");
  EXPECT_EQ("", qv::fs::PrivateTempDirectory("linked"));
  fs::create_directory(runtime / "open");
  fs::permissions(runtime / "open", fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ("", qv::fs::PrivateTempDirectory("open"));
  if (before)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The page names the path of the frame's BMP: only an absolute one without
// any link, to a regular file of the service's user with no other name, or a
// new one, left for that user alone. Every refusal answers -4 with no reply
// and writes nothing.
TEST_F(Preview, UnusablePagePathAnswersMinus4AndWritesNothing) {
  const std::vector<uint8_t> frame = Expected(640, 480, 1);
  const std::string bmp = Bmp24Bytes(frame.data(), 640, 480);
  pagepaths::UnusablePagePaths paths(dir_.string());
  std::vector<pagepaths::UnusablePagePaths::Case> cases = paths.Cases();
  cases.push_back({"empty", ""});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string reply = "x";
    EXPECT_EQ(kBmpNotReadBack, AnswerCameraFrame(frame, k.path, reply));
    EXPECT_EQ("x", reply);
  }
  paths.ExpectNothingWritten();
  for (const std::string& path : paths.Usable()) {
    std::string reply;
    EXPECT_EQ(kResultOk, AnswerCameraFrame(frame, path, reply)) << path;
    EXPECT_EQ(1228872u, reply.size());
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(bmp == std::string(std::istreambuf_iterator<char>(in), {})) << path;
    paths.ExpectOwnerOnly(path);
  }
  if (!paths.TriedAnotherUsersFile()) GTEST_SKIP() << "another user's file needs root to be made";
}

// No window: no one can take a frame, and none is taken.
TEST_F(Preview, CommandWithoutADisplay) {
  ASSERT_TRUE(qv::ui::Headless());
  Backends b = cam_.Backends();
  std::string reply = "x";
  std::string path = (dir_ / "frame.bmp").string();
  EXPECT_EQ(kPreviewCancelled, DispatchCommand(Request{"CamShowVideo", 0, path}, reply, b));
  EXPECT_EQ("", reply);
  EXPECT_EQ(1, cam_.opened.load());
  EXPECT_EQ(1, cam_.closed.load());
  EXPECT_EQ(0u, cam_.frames.load());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(kCameraNotOpened, DispatchCommand(Request{"CamShowVideo", 3, path}, reply, b));
}

}  // namespace
}  // namespace selvane
