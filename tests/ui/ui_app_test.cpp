// The program's tray icon and start-up error box.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_ui.h"
#include "app_widgets.h"
#include "log.h"
#include "platform/ui.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = true;

namespace {

namespace fs = std::filesystem;

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ui_app_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    selvane::SetLogDirectory(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Log() const {
    std::string all;
    if (!fs::exists(dir_)) return all;
    for (const auto& f : fs::directory_iterator(dir_)) {
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }
  fs::path dir_;
};

using ServiceTray = LogFolder;

TEST_F(ServiceTray, MenuHoldsOnlyQuitWhichEndsTheLoopWithZero) {
  selvane::ServiceTray tray;
  EXPECT_EQ(tray.Icon().toolTip(), QString::fromUtf8("VD-530设备驱动程序"));
  EXPECT_FALSE(tray.Icon().icon().isNull());
  EXPECT_EQ(tray.Icon().contextMenu(), &tray.Menu());
  const auto actions = tray.Menu().actions();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("退出"));

  // The offscreen platform has no tray: the program runs on and says so.
  EXPECT_FALSE(tray.Show());
  EXPECT_TRUE(tray.Icon().isVisible());
  EXPECT_NE(Log().find("无系统托盘"), std::string::npos);

  actions[0]->trigger();
  EXPECT_FALSE(tray.Icon().isVisible());
  EXPECT_EQ(qv::ui::RunMainLoop(), 0);
}

TEST(AppIcon, DrawnInTheSizesTraysAskFor) {
  QIcon icon = selvane::DrawAppIcon();
  for (int size : {16, 22, 32, 48}) {
    QImage image = icon.pixmap(size, size).toImage();
    ASSERT_EQ(image.width(), size);
    // Not empty: the centre of the tile is painted.
    EXPECT_GT(qAlpha(image.pixel(size / 2, size / 4)), 0) << size;
  }
}

TEST(StartErrorBox, TitleTextAndOneOkButton) {
  auto box = selvane::MakeStartErrorBox();
  EXPECT_EQ(box->windowTitle(), QString::fromUtf8("错误提示"));
  EXPECT_EQ(box->text(), QString::fromUtf8("启动指纹侦听服务错误!"));
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(box->buttons().size(), 1);

  box->show();
  QImage shot = box->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), box->size());
  // The text is drawn: some pixels are much darker than the background.
  int dark = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) dark += qGray(shot.pixel(x, y)) < 96;
  EXPECT_GT(dark, 50);
  // Kept for review when asked for (the screenshot test under Xvfb).
  if (const char* out = std::getenv("QV_SCREENSHOT")) {
    EXPECT_TRUE(shot.save(QString::fromUtf8(out), "PNG"));
  }
}

using StartError = LogFolder;

TEST_F(StartError, ReportShowsTheBoxAndReturnsWhenItIsClosed) {
  // The user presses OK once the box is up and has the focus.
  int looks = 0;
  std::function<void()> pressOk = [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box && box->isVisible() && box->isActiveWindow()) {
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8("错误提示"));
        box->button(QMessageBox::Ok)->click();
        return;
      }
    }
    if (++looks < 500) QTimer::singleShot(10, pressOk);
  };
  QTimer::singleShot(0, pressOk);
  testing::internal::CaptureStderr();
  selvane::ReportStartError();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(looks, 500);
  EXPECT_EQ(err, "错误提示: 启动指纹侦听服务错误!\n");
  EXPECT_NE(Log().find("启动指纹侦听服务错误!"), std::string::npos);
}

}  // namespace
