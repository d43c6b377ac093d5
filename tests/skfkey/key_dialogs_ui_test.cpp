// The fingerprint and PIN dialogs as windows: what they show, Escape, the
// buttons, the message box. With QV_SCREENSHOT_DIR set each window is kept
// there as a PNG.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "finger_dialog.h"
#include "fixture.h"
#include "layout_check.h"
#include "pin_dialog.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"
#include "ui_test.h"

#ifdef KEY_DIALOGS_HOSTLESS
// A host program without windows of its own: the window layer starts its GUI
// thread at the first dialog, and the process ends after the dialogs.
const bool kInitOnMainThread = false;
#else
// The program owns the GUI thread, as a host application with windows does.
const bool kInitOnMainThread = true;
#endif

namespace {

// Runs f on the GUI thread and waits for it: directly when this is it, else
// handed over.
template <class F>
auto OnGui(F f) -> decltype(f()) {
  if (qv::ui::IsGuiThread()) return f();
  using R = decltype(f());
  auto task = std::make_shared<std::packaged_task<R()>>(f);
  auto result = task->get_future();
  EXPECT_TRUE(qv::ui::Post([task] { (*task)(); }));
  return result.get();
}

// A thread that drives the dialogs. When this thread is the GUI thread it
// keeps serving the driver's requests while it waits for it (bounded).
class Driver {
 public:
  template <class F>
  explicit Driver(F f) : thread_([this, f] {
      f();
      done_ = true;
    }) {}
  void join() {
    for (int i = 0; i < 6000 && !done_; ++i) {
      if (qv::ui::IsGuiThread()) QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The visible top-level window with this title, or null; GUI thread.
QWidget* Window(const char* title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == QString::fromUtf8(title)) return w;
  return nullptr;
}

// Waits (at most 10 s) until the window is on show.
bool WaitForWindow(const char* title) {
  for (int i = 0; i < 500; ++i) {
    if (OnGui([title] { return Window(title) != nullptr; })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits (at most 10 s) until no message box is on show.
void WaitForNoBox() {
  for (int i = 0; i < 500; ++i) {
    bool open = OnGui([] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return true;
      return false;
    });
    if (!open) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "a message box stayed open";
}

void Keep(QWidget* w, const char* file) {
  const char* dir = std::getenv("QV_SCREENSHOT_DIR");
  if (!dir) return;
  EXPECT_TRUE(w->grab().save(QString::fromUtf8(dir) + "/" + file)) << file;
}

class GateOps : public tessik::FingerOps {
 public:
  std::deque<int> qualities;
  std::deque<int> verdicts;
  std::atomic<bool> open{false};
  tessik::Rc Capture(uint8_t* tpl, int* length, int* quality) override {
    for (int i = 0; i < 1000 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fill_n(tpl, 512, 1);
    *length = 512;
    *quality = qualities.empty() ? 5 : qualities.front();
    if (!qualities.empty()) qualities.pop_front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return SAR_OK;
  }
  int Verify(const uint8_t*, int) override {
    int v = verdicts.empty() ? 0 : verdicts.front();
    if (!verdicts.empty()) verdicts.pop_front();
    return v;
  }
};

TEST(KeyDialogs, FingerDialogIgnoresEscapeAndEndsAfterCancel) {
  ASSERT_FALSE(qv::ui::Headless());
  GateOps ops;
  tessik::FingerDialog dlg(ops, 3);
  Driver driver([&] {
    ASSERT_TRUE(WaitForWindow(tessik::kFingerCaption));
    OnGui([] {
      QWidget* w = Window(tessik::kFingerCaption);
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(w, &esc);
      EXPECT_EQ(w->findChild<QLabel*>("text")->text().toStdString(), "尝试第1次比对");
      EXPECT_EQ(w->findChild<QPushButton*>("cancel")->text().toStdString(), "取消");
      // Template 22000 (8-point font).
      uitest::ExpectTemplateLayout(w, qv::ui::kDialogFont8pt, 164, 179,
                                   {{22000, "", 26, 149, 110, 20},
                                    {22001, "", 39, 10, 85, 111},
                                    {22002, "", 33, 132, 101, 8}});
      Keep(w, "finger_dialog.png");
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(OnGui([] { return Window(tessik::kFingerCaption) != nullptr; })) << "Escape closed it";
    OnGui([] {
      Window(tessik::kFingerCaption)->findChild<QPushButton*>("cancel")->click();
      return 0;
    });
    ops.open = true;
  });
  EXPECT_EQ(tessik::RunFingerDialog(dlg), static_cast<int>(SAR_FAIL));
  driver.join();
}

// After Cancel or a close request the dialog stays for the pause that gives
// the worker time to see the cancel, also when the worker is done at once
// (its own end pause skipped here). The capture is held until the button or
// the close has been handled, so the worker sees the cancel only then. The
// bound is a lower one: a busy machine only makes the wait longer.
TEST(KeyDialogs, FingerDialogStaysForThePauseAfterCancelOrClose) {
  ASSERT_FALSE(qv::ui::Headless());
  struct Case {
    const char* name;
    void (*act)(QWidget* window);
  } cases[] = {
      {"Cancel button", [](QWidget* w) { w->findChild<QPushButton*>("cancel")->click(); }},
      {"close request", [](QWidget* w) { w->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateOps ops;
    tessik::FingerDialog dlg(ops, 3, [](int) {});
    std::chrono::steady_clock::time_point acted;
    Driver driver([&] {
      ASSERT_TRUE(WaitForWindow(tessik::kFingerCaption));
      acted = std::chrono::steady_clock::now();
      OnGui([&c] {
        c.act(Window(tessik::kFingerCaption));
        return 0;
      });
      ops.open = true;
    });
    const int result = tessik::RunFingerDialog(dlg);
    const auto ended = std::chrono::steady_clock::now();
    driver.join();
    EXPECT_TRUE(result == static_cast<int>(SAR_FAIL) || result == tessik::kNoOutcome) << result;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - acted).count(),
              tessik::kCancelPauseMs);
  }
}

// A window of the host program, active when the dialog is called for.
class HostWindow {
 public:
  HostWindow() {
    window_ = OnGui([] {
      auto* w = new QWidget;
      w->setWindowTitle("host");
      w->show();
      w->activateWindow();
      return w;
    });
    EXPECT_TRUE(uitest::PumpUntil([this] { return OnGui([this] { return QApplication::activeWindow() == window_; }); }));
    id_ = OnGui([this] { return static_cast<qv::ui::WindowId>(window_->winId()); });
  }
  ~HostWindow() {
    OnGui([this] {
      delete window_;
      return 0;
    });
  }
  qv::ui::WindowId Id() const { return id_; }

 private:
  QWidget* window_ = nullptr;
  qv::ui::WindowId id_ = 0;
};

// Closed while the worker is still inside a capture, the dialog goes after
// its pause without waiting for the worker; it fails.
TEST(KeyDialogs, FingerDialogOwnedByTheActiveWindowAndClosedWhileCapturing) {
  ASSERT_FALSE(qv::ui::Headless());
  HostWindow host;
  GateOps ops;
  tessik::FingerDialog dlg(ops, 3);
  bool goneWhileCapturing = false;
  Driver driver([&] {
    ASSERT_TRUE(WaitForWindow(tessik::kFingerCaption));
    OnGui([&] {
      QWidget* w = Window(tessik::kFingerCaption);
      EXPECT_EQ(qv::ui::OwnerWindow(w), host.Id());
      w->close();
      return 0;
    });
    for (int i = 0; i < 500 && !goneWhileCapturing; ++i) {
      goneWhileCapturing = OnGui([] { return Window(tessik::kFingerCaption) == nullptr; });
      if (!goneWhileCapturing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(dlg.Cancelled());
    ops.open = true;  // only now may the capture end
  });
  // No outcome yet as the window went, or the cancelled capture's, which
  // may just have come in.
  const int result = tessik::RunFingerDialog(dlg);
  driver.join();
  EXPECT_TRUE(goneWhileCapturing);
  EXPECT_TRUE(result == tessik::kNoOutcome || result == static_cast<int>(SAR_FAIL)) << result;
}

TEST(KeyDialogs, FingerDialogShowsTheVerifiedPicture) {
  GateOps ops;
  ops.qualities = {70};
  ops.verdicts = {1};
  tessik::FingerDialog dlg(ops, 3);
  Driver driver([&] {
    ASSERT_TRUE(WaitForWindow(tessik::kFingerCaption));
    ops.open = true;
    for (int i = 0; i < 200 && dlg.Picture() != tessik::kPictureVerified; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // drawn
    OnGui([] {
      if (QWidget* w = Window(tessik::kFingerCaption)) Keep(w, "finger_dialog_verified.png");
      return 0;
    });
  });
  EXPECT_EQ(tessik::RunFingerDialog(dlg), 0);
  driver.join();
}

TEST(KeyDialogs, PinDialogKeepsAShortPinAndAcceptsAGoodOne) {
  std::vector<std::string> sent;
  tessik::PinDialog::Ops ops;
  ops.verify = [&](HAPPLICATION, const char* pin) {
    sent.push_back(pin);
    return tessik::Rc{SAR_OK};
  };
  ops.clearSecureState = [](HAPPLICATION) {};
  tessik::PinDialog dlg(nullptr, ops);
  Driver driver([&] {
    ASSERT_TRUE(WaitForWindow(tessik::kPinCaption));
    OnGui([] {
      QWidget* w = Window(tessik::kPinCaption);
      auto* edit = w->findChild<QLineEdit*>("pin");
      EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
      EXPECT_EQ(edit->maxLength(), 16);
      // Template 22004 (8-point font).
      uitest::ExpectTemplateLayout(w, qv::ui::kDialogFont8pt, 224, 51,
                                   {{22003, "", 19, 8, 185, 14},
                                    {22004, "", 18, 26, 93, 14},
                                    {22000, "", 111, 26, 93, 14}});
      edit->setText("12345");
      Keep(w, "pin_dialog.png");
      return 0;
    });
    // The verify button opens the message box, whose loop runs inside the
    // click: clicked from a timer, not from inside a task of the layer.
    OnGui([] {
      QTimer::singleShot(0, Window(tessik::kPinCaption)->findChild<QPushButton*>("verify"), &QPushButton::click);
      return 0;
    });
    ASSERT_TRUE(WaitForWindow(tessik::kPinCaption));
    bool boxSeen = false;
    for (int i = 0; i < 500 && !boxSeen; ++i) {
      boxSeen = OnGui([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(w);
          if (box && box->isVisible()) {
            EXPECT_EQ(box->text().toStdString(), "请输入6~16位数的PIN码!");
            Keep(box, "pin_dialog_message.png");
            box->button(QMessageBox::Ok)->click();
            return true;
          }
        }
        return false;
      });
      if (!boxSeen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(boxSeen);
    WaitForNoBox();
    OnGui([] {
      QWidget* w = Window(tessik::kPinCaption);
      EXPECT_NE(w, nullptr) << "the dialog stays after a short PIN";
      w->findChild<QLineEdit*>("pin")->setText("123456");
      w->findChild<QPushButton*>("verify")->click();
      return 0;
    });
  });
  EXPECT_EQ(tessik::RunPinDialog(dlg), 0);
  driver.join();
  EXPECT_EQ(sent, std::vector<std::string>{"123456"});
  EXPECT_EQ(dlg.Pin(), "123456");
}

TEST(KeyDialogs, PinDialogOwnedByTheActiveWindowAndClosedIsCancelled) {
  HostWindow host;
  tessik::PinDialog::Ops ops;
  ops.verify = [](HAPPLICATION, const char*) { return tessik::Rc{SAR_OK}; };
  ops.clearSecureState = [](HAPPLICATION) {};
  tessik::PinDialog dlg(nullptr, ops);
  Driver driver([&] {
    ASSERT_TRUE(WaitForWindow(tessik::kPinCaption));
    OnGui([&] {
      EXPECT_EQ(qv::ui::OwnerWindow(Window(tessik::kPinCaption)), host.Id());
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(Window(tessik::kPinCaption), &esc);
      return 0;
    });
  });
  EXPECT_EQ(tessik::RunPinDialog(dlg), static_cast<int>(SAR_FAIL));
  driver.join();
  EXPECT_TRUE(dlg.Pin().empty());
}

// ---- the access right with the PIN dialog, on the simulated key ----

class PinRight : public keytest::SimKey {
 protected:
  // Types the PIN into the dialog and presses the verify button; the text of
  // a message box that follows, if any, is returned after pressing OK.
  std::string TypeAndVerify(const char* pin) {
    EXPECT_TRUE(WaitForWindow(tessik::kPinCaption));
    OnGui([pin] {
      QWidget* w = Window(tessik::kPinCaption);
      w->findChild<QLineEdit*>("pin")->setText(pin);
      QTimer::singleShot(0, w->findChild<QPushButton*>("verify"), &QPushButton::click);
      return 0;
    });
    for (int i = 0; i < 1000; ++i) {
      std::string text = OnGui([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(w);
          if (box && box->isVisible()) {
            std::string t = box->text().toStdString();
            box->button(QMessageBox::Ok)->click();
            return t;
          }
        }
        return std::string();
      });
      if (!text.empty()) {
        WaitForNoBox();
        return text;
      }
      if (!OnGui([] { return Window(tessik::kPinCaption) != nullptr; })) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No outcome within the bound: close the dialog, so the test fails
    // rather than waiting on it for ever.
    ADD_FAILURE() << "the PIN dialog neither closed nor showed a message";
    OnGui([] {
      if (QWidget* w = Window(tessik::kPinCaption)) w->close();
      return 0;
    });
    return "";
  }
};

TEST_F(PinRight, TheTypedPinComesBackInTheData) {
  HAPPLICATION app = createApp();
  key.clearLog();
  std::vector<char> data(32, 0);
  INT32 length = 0;
  BYTE secret[16] = {};
  std::string message;
  Driver driver([&] { message = TypeAndVerify("user1234"); });
  EXPECT_EQ(SKF_DevVerifyRight(app, 0, 1, data.data(), &length, secret), SAR_OK);
  driver.join();
  EXPECT_EQ(message, "");
  EXPECT_EQ(length, 8);
  EXPECT_STREQ(data.data(), "user1234");
  EXPECT_TRUE(key.apps.at("APP1").userIn);
  SKF_CloseApplication(app);
}

TEST_F(PinRight, AWrongPinClearsTheStateAndAnswersTheKeysCode) {
  HAPPLICATION app = createApp();
  std::vector<char> data(32, 0);
  INT32 length = 0;
  BYTE secret[16] = {};
  std::string shortMessage, wrongMessage;
  Driver driver([&] {
    shortMessage = TypeAndVerify("12345");  // the dialog stays
    wrongMessage = TypeAndVerify("wrong-pin");
  });
  EXPECT_EQ(SKF_DevVerifyRight(app, 0, 1, data.data(), &length, secret), SAR_PIN_INCORRECT);
  driver.join();
  EXPECT_EQ(shortMessage, "请输入6~16位数的PIN码!");
  EXPECT_EQ(wrongMessage, "登录设备失败!");
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(key.apps.at("APP1").userLeft, 2u);
  SKF_CloseApplication(app);
}

}  // namespace
