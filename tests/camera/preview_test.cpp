// The preview's logic without a window, and CamShowVideo without a display.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base64.h"
#include "bmp.h"
#include "camera_preview.h"
#include "commands.h"
#include "fake_backends.h"
#include "platform/files.h"
#include "request.h"
#include "../fpdevice/other_user.h"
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

// The preview file's folder is the user's own: made 0700 in the user's
// private folder, and refused when something else stands under its name.
TEST_F(Preview, PrivateFolderOfThePreviewFile) {
  const std::string base = qv::fs::UserPrivateFolder();
  if (base.empty()) GTEST_SKIP() << "this user has neither a session nor a home of its own";
  const std::string tag = "-preview-test-" + std::to_string(::getpid());
  struct Removed {
    ~Removed() {
      for (const char* n : {"made", "linked", "open"}) fs::remove_all(fs::path(base) / (n + tag));
    }
    std::string base, tag;
  } removed{base, tag};
  const std::string made = qv::fs::PrivateTempDirectory("made" + tag);
  EXPECT_EQ(base + "/made" + tag, made);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(made.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  fs::create_directory_symlink(dir_, fs::path(base) / ("linked" + tag));
  EXPECT_EQ("", qv::fs::PrivateTempDirectory("linked" + tag));
  fs::create_directory(fs::path(base) / ("open" + tag));
  fs::permissions(fs::path(base) / ("open" + tag), fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ("", qv::fs::PrivateTempDirectory("open" + tag));
  for (const char* name : {"", ".", "..", "a/b"}) EXPECT_EQ("", qv::fs::PrivateTempDirectory(name)) << name;
}

// The folder in /tmp that earlier releases kept the preview file in, made
// first by another user, no longer switches a user's preview off: a user with
// a home of its own previews as usual, its frames in its own folder. A user
// with neither a session nor a home has no folder that no other user could
// make first and never uses one in /tmp, not even its own: the preview then
// answers that it has no private folder.
TEST_F(Preview, AFolderMadeFirstInTmpByAnotherUserSwitchesNoPreviewOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t uid = fpdtest::SpareUid();
  if (::access(("/run/user/" + std::to_string(uid)).c_str(), F_OK) == 0) GTEST_SKIP() << "the spare user has a session";
  const std::string tmpFolder = "/tmp/selvane-" + std::to_string(uid);
  struct Removed {
    ~Removed() { fs::remove_all(path); }
    std::string path;
  } removed{tmpFolder};
  const struct {
    const char* name;
    bool home;
    uid_t tmpOwner;
    int exit;  // the child's: 0 a frame taken, 2 no private folder
  } cases[] = {
      {"a home of its own, the /tmp folder another user's", true, 0, 0},
      {"neither a session nor a home, the /tmp folder its own", false, uid, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmpFolder);
    ASSERT_EQ(0, ::mkdir(tmpFolder.c_str(), 0700));
    ASSERT_EQ(0, ::chown(tmpFolder.c_str(), c.tmpOwner, static_cast<gid_t>(-1)));
    std::unique_ptr<fpdtest::SpareHome> home;
    if (c.home) home = std::make_unique<fpdtest::SpareHome>(uid);
    const pid_t child = ::fork();
    if (child == 0) {
      if (!(home ? fpdtest::BecomeUserWithHome(uid, home->passwd.path()) : fpdtest::BecomeUser(uid))) ::_exit(120);
      fakecam::InProcessCamera cam;
      Backends b = cam.Backends();
      CameraPreview preview(b, 0, qv::fs::PrivateTempDirectory("selvane"));
      int shown = 0;
      const int result = preview.CaptureLoop([&] {
        if (++shown == 1) preview.PressCapture();
        if (shown > 50) preview.PressCancel();
      });
      ::_exit(result == kResultOk ? 0 : result == kNoTempFolder ? 2 : 3);
    }
    const int rc = qvtest::WaitChild(child, 60000);
    if (rc == fpdtest::kNoNamespace) GTEST_SKIP() << "no mount namespace to give the spare user a home";
    EXPECT_EQ(c.exit, rc);
    if (home) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(home->path) / ".qv-locks/selvane" / kPreviewFileName));
    }
    EXPECT_TRUE(fs::is_empty(tmpFolder));
  }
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
