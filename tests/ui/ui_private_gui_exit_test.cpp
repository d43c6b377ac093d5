// A program without an application object of its own shows windows through
// the layer's GUI thread, as a library's dialogs do, and returns from main.
// Each case runs in a process of its own, and its end is the test: static
// destructors and exit handlers run with the toolkit's objects made while
// the windows were up (a toolkit warning or a sanitizer's report then fails it).
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "platform/ui_qt.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = false;

namespace {

using namespace uitest;

// A dialog that draws text into a picture, closed by its own button.
std::unique_ptr<QDialog> PaintedDialog() {
  auto dialog = std::make_unique<QDialog>();
  QPixmap pixmap(96, 32);
  pixmap.fill(Qt::white);
  {
    QPainter painter(&pixmap);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("指纹 1234"));
  }
  auto* picture = new QLabel(dialog.get());
  picture->setPixmap(pixmap);
  auto* ok = new QPushButton(QStringLiteral("OK"), dialog.get());
  ok->move(0, 40);
  QObject::connect(ok, &QPushButton::clicked, dialog.get(), &QDialog::accept);
  QTimer::singleShot(100, ok, &QPushButton::click);
  return dialog;
}

// A dialog whose message box (a loop of its own on the GUI thread) comes
// and goes before the dialog closes with 7.
std::unique_ptr<QDialog> DialogWithMessageBox() {
  auto dialog = std::make_unique<QDialog>();
  QDialog* raw = dialog.get();
  QTimer::singleShot(50, raw, [raw] {
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("消息"), QMessageBox::Ok, raw);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QTimer::singleShot(100, box, [box] { box->button(QMessageBox::Ok)->click(); });
    box->exec();
    raw->done(7);
  });
  return dialog;
}

// Shows the dialog through the layer from the calling thread.
ModalOutcome ShowDialog(std::function<std::unique_ptr<QDialog>()> make) {
  ModalFlow flow;
  flow.makeView = [make](const std::shared_ptr<ModalSession>& s) -> std::unique_ptr<qv::ui::View> {
    return std::make_unique<qv::ui::WidgetView>(make(), s, -1);
  };
  return qv::ui::RunModal(ModalSession::Create(), flow);
}

void ExpectDone(const ModalOutcome& outcome, int result) {
  EXPECT_EQ(outcome.status, ModalStatus::kDone);
  EXPECT_EQ(outcome.result, result);
}

TEST(PrivateGuiExit, Dialog) {
  ASSERT_FALSE(qv::ui::Headless());
  ExpectDone(ShowDialog(PaintedDialog), QDialog::Accepted);
}

TEST(PrivateGuiExit, MessageBox) {
  ASSERT_FALSE(qv::ui::Headless());
  ExpectDone(ShowDialog(DialogWithMessageBox), 7);
}

// The process ends with a picture window on show.
TEST(PrivateGuiExit, PictureLeftOpen) {
  ASSERT_FALSE(qv::ui::Headless());
  std::vector<uint8_t> grey(16 * 16, 90);
  qv::ui::ShowPictureWindow("left open", grey.data(), 16, 16, 1);
  ExpectDone(ShowDialog(PaintedDialog), QDialog::Accepted);
}

// Only another thread ever asks for windows, as a connection thread of a host
// program does; the main thread just ends the process.
TEST(PrivateGuiExit, OtherThread) {
  ASSERT_FALSE(qv::ui::Headless());
  ModalOutcome painted{}, boxed{};
  std::thread([&] {
    painted = ShowDialog(PaintedDialog);
    boxed = ShowDialog(DialogWithMessageBox);
  }).join();
  ExpectDone(painted, QDialog::Accepted);
  ExpectDone(boxed, 7);
}

}  // namespace
