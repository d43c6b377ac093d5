// The program's tray icon and start-up error box.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QApplication>
#include <QImage>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_ui.h"
#include "app_widgets.h"
#include "layout_check.h"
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
  EXPECT_EQ(tray.Menu().title(), QString::fromUtf8("右键"));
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

// The visible about box, or null.
QDialog* AboutBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QString::fromUtf8("关于 Selvane")) return qobject_cast<QDialog*>(w);
  return nullptr;
}

// Closes every about box that comes with its "确定", after checking it.
class AboutCloser {
 public:
  AboutCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QDialog* box = AboutBox();
      if (!box) return;
      ++seen_;
      auto label = [box](const char* name) { return box->findChild<QLabel*>(name); };
      EXPECT_EQ(label("name")->text(), QString::fromUtf8("Selvane，1.0 版"));
      EXPECT_EQ(label("secondLine")->text(), QString::fromUtf8("Copyright (C) 2020"));
      EXPECT_FALSE(label("icon")->pixmap(Qt::ReturnByValue).isNull());
      uitest::ExpectTemplateLayout(box, qv::ui::kDialogFont9pt, 170, 62,
                                   {{-1, "icon", 14, 14, 21, 20},
                                    {-1, "name", 42, 14, 114, 8},
                                    {-1, "secondLine", 42, 26, 114, 8},
                                    {1, "", 113, 41, 50, 14}});
      auto* ok = qobject_cast<QPushButton*>(uitest::FindControl(box, {1, "", 0, 0, 0, 0}));
      EXPECT_EQ(ok->text(), QString::fromUtf8("确定"));
      ok->click();
    });
    timer_.start(10);
  }
  int Seen() const { return seen_; }

 private:
  QTimer timer_;
  int seen_ = 0;
};

TEST(MainDialog, TemplateTextsAndHiddenAtItsFirstPaint) {
  ASSERT_FALSE(qv::ui::Headless());
  selvane::CSelvaneDlg dlg;
  selvane::MainDialogWindow* w = dlg.Window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("VD530 V1.0.1.20200113"));
  EXPECT_EQ(w->Button1().text(), QString::fromUtf8("Button1"));
  EXPECT_FALSE(w->windowIcon().isNull());
  // Template 102 (9-point font).
  uitest::ExpectTemplateLayout(w, qv::ui::kDialogFont9pt, 320, 200, {{1000, "", 98, 59, 50, 14}});
  // Shown, painted once, hidden: it never stays on screen.
  ASSERT_TRUE(uitest::PumpUntil([&] { return w->Paints() > 0 && !w->isVisible(); }));
  // The about item stands after a separator in the dialog's own menu.
  const auto actions = w->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_TRUE(actions[0]->isSeparator());
  EXPECT_EQ(actions[1], &w->AboutItem());
  EXPECT_EQ(w->AboutItem().text(), QString::fromUtf8("关于 Selvane(&A)..."));
}

TEST(MainDialog, SystemCommandsOpenTheAboutBoxOrAreLeftAlone) {
  selvane::CSelvaneDlg dlg;
  AboutCloser closer;
  const std::pair<int, bool> commands[] = {{16, true}, {17, true}, {31, true}, {15, false}, {32, false}, {0xF060, false}};
  int boxes = 0;
  for (auto [id, about] : commands) {
    EXPECT_EQ(dlg.OnSysCommand(id), about) << id;
    boxes += about;
    EXPECT_EQ(closer.Seen(), boxes) << id;
    EXPECT_EQ(AboutBox(), nullptr);
  }
  dlg.Window()->AboutItem().trigger();
  EXPECT_EQ(closer.Seen(), boxes + 1);
}

TEST(MainDialog, Button1EndsTheProgramWithZero) {
  selvane::CSelvaneDlg dlg;
  dlg.Window()->Button1().click();
  EXPECT_EQ(qv::ui::RunMainLoop(), 0);
}

// Without a display the dialog is there all the same, without a window; run
// by the no-display variant of this test.
TEST(MainDialogHeadless, CommandsWorkWithoutWindows) {
  if (!qv::ui::Headless()) GTEST_SKIP() << "a display is there";
  selvane::CSelvaneDlg dlg;
  EXPECT_EQ(dlg.Window(), nullptr);
  EXPECT_TRUE(dlg.OnSysCommand(16));  // no box to show; answered at once
  EXPECT_FALSE(selvane::RunAboutBox());
  dlg.OnButton1();
  EXPECT_EQ(qv::ui::RunMainLoop(), 0);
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
