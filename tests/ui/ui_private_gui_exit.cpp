// A program without an application object of its own shows windows through
// the layer's GUI thread, as a library's dialogs do, and returns from main.
// Its end is the test: static destructors and exit handlers run with the
// toolkit's objects made while the windows were up. Toolkit warnings print
// with "qt: " and, from exit on, end the process with a failure code.
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "platform/ui_qt.h"

namespace {

using qv::ui::ModalFlow;
using qv::ui::ModalSession;
using qv::ui::ModalStatus;

std::atomic<bool> gReturned{false};
std::atomic<int> gWarnings{0};

// What the offscreen platform lacks is no fault of the code.
void OnToolkitMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const QByteArray line = text.toLocal8Bit();
  if (type == QtDebugMsg || type == QtInfoMsg || line.startsWith("QStandardPaths:") ||
      line.startsWith("This plugin does not support"))
    return;
  std::fprintf(stderr, "qt: %s\n", line.constData());
  ++gWarnings;
  if (gReturned) std::_Exit(3);  // too late for main to answer
}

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

// Shows the dialog through the layer from the calling thread; true when it
// ended with expected.
bool ShowDialog(std::function<std::unique_ptr<QDialog>()> make, int expected) {
  ModalFlow flow;
  flow.makeView = [make](const std::shared_ptr<ModalSession>& s) -> std::unique_ptr<qv::ui::View> {
    return std::make_unique<qv::ui::WidgetView>(make(), s, -1);
  };
  const qv::ui::ModalOutcome outcome = qv::ui::RunModal(ModalSession::Create(), flow);
  if (outcome.status == ModalStatus::kDone && outcome.result == expected) return true;
  std::fprintf(stderr, "window ended with status %d, result %d\n", static_cast<int>(outcome.status), outcome.result);
  return false;
}

struct Case {
  const char* name;
  std::function<bool()> run;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"dialog", [] { return ShowDialog(PaintedDialog, QDialog::Accepted); }},
      {"message-box", [] { return ShowDialog(DialogWithMessageBox, 7); }},
      // The process ends with a picture window on show.
      {"picture-left-open",
       [] {
         std::vector<uint8_t> grey(16 * 16, 90);
         qv::ui::ShowPictureWindow("left open", grey.data(), 16, 16, 1);
         return ShowDialog(PaintedDialog, QDialog::Accepted);
       }},
      // Only another thread ever asks for windows, as a connection thread of
      // a host program does; the main thread just ends the process.
      {"other-thread",
       [] {
         bool ok = false;
         std::thread([&] { ok = ShowDialog(PaintedDialog, QDialog::Accepted) && ShowDialog(DialogWithMessageBox, 7); })
             .join();
         return ok;
       }},
  };
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(OnToolkitMessage);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s case\n", argv[0]);
    return 2;
  }
  for (const Case& c : Cases()) {
    if (std::strcmp(c.name, argv[1]) != 0) continue;
    if (qv::ui::Headless()) {
      std::fprintf(stderr, "no display\n");
      return 1;
    }
    const bool ok = c.run();
    gReturned = true;
    return ok && gWarnings == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "no case %s\n", argv[1]);
  return 2;
}
