// The capture window on a real window system (Qt's offscreen platform, or an
// X server under Xvfb): it shows the capture and its rating, ignores Enter
// and Escape, and its Cancel button ends the capture with -4.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "finger_dlg.h"
#include "sim_fixture.h"
#include "ui_test.h"

// The layer as a library uses it: its own GUI thread, started at the first window.
extern const bool kInitOnMainThread = false;

namespace {

using namespace fpapitest;

// Runs f on the GUI thread and waits for its answer.
template <class F>
auto OnGui(F f) -> decltype(f()) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(f);
  auto result = task->get_future();
  EXPECT_TRUE(qv::ui::Post([task] { (*task)(); }));
  return result.get();
}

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
  bool shown = false;
  for (int i = 0; i < 1000 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown = dlg.display().quality == "49" && OnGui([] {
              QWidget* w = FindWindow();
              auto* q = w ? w->findChild<QLineEdit*>("quality") : nullptr;
              return q && q->text() == "49";
            });
  }
  ASSERT_TRUE(shown) << "the window never showed a rated capture";
  const bool checked = OnGui([] {
    QWidget* w = FindWindow();
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("请按手指..."));
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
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
    return true;
  });
  ASSERT_TRUE(checked);
  EXPECT_EQ(modal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  OnGui([] {
    FindWindow()->findChild<QPushButton*>("cancel")->click();
    return true;
  });
  ASSERT_EQ(modal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(modal.get(), -4);
  EXPECT_EQ(OnGui([] { return FindWindow(); }), nullptr);
}

TEST_F(FingerWindow, ClosesItselfWithTheTemplate) {
  prindle::FingerDlg dlg(5000, 40, 12, true);
  EXPECT_EQ(dlg.DoModal(), 0);
  EXPECT_EQ(dlg.templateOut()[5], 12);
}

}  // namespace
