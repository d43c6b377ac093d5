// The capture window on a real window system (Qt's offscreen platform, or an
// X server under Xvfb): it shows the capture and its rating, ignores Enter
// and Escape, and its Cancel button ends the capture with -4.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "finger_dlg.h"
#include "layout_check.h"
#include "sim_fixture.h"
#include "ui_test.h"

#ifdef FINGER_WINDOW_HOSTLESS
// A host program without windows of its own: the window layer starts its GUI
// thread for the capture window, and the process ends after it.
extern const bool kInitOnMainThread = false;
#else
// The layer as the program starts it: the main thread is the GUI thread, and
// the library is called on another thread, as on a connection thread.
extern const bool kInitOnMainThread = true;
#endif

namespace {

using namespace fpapitest;
using uitest::PumpUntil;

QWidget* FindWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "FingerDlg" && w->isVisible()) return w;
  return nullptr;
}

using FingerWindow = SimFixture;

TEST_F(FingerWindow, ShowsTheCaptureAndCancels) {
  ASSERT_FALSE(qv::ui::Headless());
  // Quality 101 is never reached: the window captures until cancelled.
  prindle::FingerDlg dlg(0, 101, 99, false);
  dlg.closeDelayMs = 0;
  auto modal = std::async(std::launch::async, [&] { return dlg.DoModal(); });
  ASSERT_TRUE(PumpUntil([] {
    QWidget* w = FindWindow();
    auto* q = w ? w->findChild<QLineEdit*>("quality") : nullptr;
    return q && q->text() == "49";
  })) << "the window never showed a rated capture";
  QWidget* w = FindWindow();
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("请按手指..."));
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  // Template 15000 (8-point font).
  uitest::ExpectTemplateLayout(w, qv::ui::kDialogFont8pt, 185, 248,
                               {{7000, "", 6, 3, 171, 222},
                                {-1, "caption", 6, 232, 59, 8},
                                {7001, "", 65, 230, 35, 14},
                                {7002, "", 129, 230, 49, 14}});
  const QPixmap picture = w->findChild<QLabel*>("picture")->pixmap(Qt::ReturnByValue);
  EXPECT_EQ(picture.size(), QSize(256, 360));
  // The capture drawn upright: left half a fine checkerboard, right half white.
  const QImage img = picture.toImage();
  EXPECT_EQ(qGray(img.pixel(200, 10)), 255);
  EXPECT_NE(qGray(img.pixel(10, 10)), qGray(img.pixel(11, 10)));
  const QPixmap shot = w->grab();
  if (const char* out = std::getenv("QV_SCREENSHOT")) {
    EXPECT_TRUE(shot.save(QString::fromUtf8(out), "PNG"));
  }
  // Enter and Escape change nothing.
  for (int key : {Qt::Key_Escape, Qt::Key_Return}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w->findChild<QPushButton*>("cancel"), &press);
    QApplication::sendEvent(w, &press);
  }
  for (int i = 0; i < 30; ++i) {  // 300 ms in which nothing closes it
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(modal.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  w->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(PumpUntil([&] { return modal.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(modal.get(), -4);
  EXPECT_EQ(FindWindow(), nullptr);
}

TEST_F(FingerWindow, ClosesItselfWithTheTemplate) {
  prindle::FingerDlg dlg(5000, 40, 12, true);
  auto modal = std::async(std::launch::async, [&] { return dlg.DoModal(); });
  ASSERT_TRUE(PumpUntil([&] { return modal.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(modal.get(), 0);
  EXPECT_EQ(dlg.templateOut()[5], 12);
}

}  // namespace
