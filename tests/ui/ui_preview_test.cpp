// The camera preview's window over CamShowVideo, with a camera in the test
// process: the buttons, Esc, Enter and closing, and a screenshot when asked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/stat.h>

#include "base64.h"
#include "camera_preview.h"
#include "fake_backends.h"
#include "layout_check.h"
#include "preview_view.h"
#include "request.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = true;

namespace {

using namespace selvane;
namespace fs = std::filesystem;

class PreviewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPreviewWindow();
    dir_ = fs::temp_directory_path() / ("ui_preview_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "frame.bmp").string();
    // A camera at its own pace.
    cam_.afterRead = [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    backends_ = cam_.Backends();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs CamShowVideo on a connection's thread while this (GUI) thread serves
  // the window; act gets the dialog once frames are shown.
  int Run(const std::function<void(PreviewDialog&)>& act) { return Run(act, backends_); }
  int Run(const std::function<void(PreviewDialog&)>& act, const Backends& backends) {
    std::atomic<bool> done{false};
    int result = 1;
    std::thread connection([&] {
      result = DispatchCommand(Request{"CamShowVideo", 0, path_}, reply_, backends);
      done = true;
    });
    bool acted = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (acted) continue;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = dynamic_cast<PreviewDialog*>(w);
        if (dialog && dialog->isVisible() && dialog->FramesDrawn() >= 3) {
          act(*dialog);
          acted = true;
        }
      }
    }
    // Past the limit the camera stops, which ends the preview.
    if (!done) cam_.failAfter = 0;
    connection.join();
    EXPECT_TRUE(acted);
    return result;
  }

  fakecam::InProcessCamera cam_;
  Backends backends_;
  fs::path dir_;
  std::string path_;
  std::string reply_;
};

// The window as drawn: title, buttons, the camera's picture; a screenshot
// when asked for.
void LookAndTake(PreviewDialog& d) {
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("获取视频流"));
  EXPECT_EQ(d.CaptureButton().text(), QString::fromUtf8("拍照比对"));
  EXPECT_EQ(d.CancelButton().text(), QString::fromUtf8("取消"));
  EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
  QCoreApplication::processEvents();
  QImage shot = d.grab().toImage();
  QImage picture = d.Picture().grab().toImage().convertToFormat(QImage::Format_RGB888);
  // Template 129 (8-point font); the frame is stretched over the picture.
  uitest::ExpectTemplateLayout(&d, qv::ui::kDialogFont8pt, 526, 322,
                               {{1003, "", 88, 25, 427, 295}, {1004, "", 12, 25, 69, 37}, {1005, "", 14, 110, 69, 37}});
  EXPECT_EQ(picture.size(), QSize(641, 479));
  QColor c = picture.pixelColor(300, 200);
  EXPECT_NEAR(c.blue(), 300 & 255, 1);
  EXPECT_NEAR(c.green(), 200, 1);
  EXPECT_EQ(c.red(), 128);
  if (const char* out = std::getenv("QV_SCREENSHOT")) {
    EXPECT_TRUE(shot.save(QString::fromUtf8(out), "PNG"));
  }
  d.CaptureButton().click();
}

// The reply and the file: the 640 x 480 BMP of the fake camera's picture.
void CheckTaken(const std::string& reply, const std::string& path) {
  ASSERT_EQ(1228872u, reply.size());
  std::vector<uint8_t> bmp(921654);
  ASSERT_EQ(bmp.size(), Base64Decode(reply.size(), bmp.data(), bmp.size(), reply.data()));
  EXPECT_EQ(bmp.size(), fs::file_size(path));
  // Rows bottom-up in the file: turn them back and check the fake's picture.
  std::vector<uint8_t> frame(kPreviewFrameBytes);
  for (int r = 0; r < 480; ++r) std::memcpy(&frame[r * 1920], &bmp[54 + (479 - r) * 1920], 1920);
  uint32_t counter = 0;
  EXPECT_TRUE(fakecam::Check(frame.data(), 640, 480, counter));
  EXPECT_GE(counter, 3u);
}

TEST_F(PreviewWindow, CaptureAnswersTheFrameAsABmp) {
  ASSERT_EQ(0, Run(LookAndTake));
  CheckTaken(reply_, path_);
  EXPECT_EQ(cam_.opened.load(), cam_.closed.load());
}

// Through the camera library the program is linked with: the fake one, when
// the test puts it in the library path (the screenshot test under Xvfb).
TEST_F(PreviewWindow, CaptureThroughTheLinkedCameraLibrary) {
  if (!std::getenv("QV_FAKE_CAMERA_LIBRARY")) GTEST_SKIP() << "the real camera library is linked";
  ASSERT_EQ(0, Run(LookAndTake, LinkedBackends()));
  CheckTaken(reply_, path_);
}

// The page's path takes only a regular file: a FIFO or a folder there is
// answered -4 at once, without waiting for a reader.
TEST_F(PreviewWindow, PathThatIsNoRegularFile) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& p : {fifo, dir_.string(), std::string()}) {
    SCOPED_TRACE(p);
    path_ = p;
    EXPECT_EQ(-4, Run([](PreviewDialog& d) { d.CaptureButton().click(); }));
    EXPECT_EQ("", reply_);
  }
}

TEST_F(PreviewWindow, CancelEscEnterAndClosingAnswerMinusThree) {
  const std::pair<const char*, std::function<void(PreviewDialog&)>> ways[] = {
      {"取消", [](PreviewDialog& d) { d.CancelButton().click(); }},
      {"Esc",
       [](PreviewDialog& d) {
         QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QCoreApplication::sendEvent(&d, &key);
       }},
      {"Enter",
       [](PreviewDialog& d) {
         QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
         QCoreApplication::sendEvent(&d, &key);
       }},
      {"closed", [](PreviewDialog& d) { d.close(); }},
  };
  for (const auto& [name, act] : ways) {
    SCOPED_TRACE(name);
    cam_.frames = 0;
    EXPECT_EQ(kPreviewCancelled, Run(act));
    EXPECT_EQ("", reply_);
    EXPECT_FALSE(fs::exists(path_));
  }
  EXPECT_EQ(cam_.opened.load(), cam_.closed.load());
}

}  // namespace
