// The program's hidden main dialog and its about box, the tray icon, its
// drawn icon and the start-up error box.
#include <QAction>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <cstdio>

#include "app_ui.h"
#include "app_widgets.h"
#include "log.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"

namespace selvane {
namespace {

// A fingerprint's upper ridges on a blue tile, in 64 units.
QPixmap DrawIconPixmap(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // From here all coordinates are in 64ths of the side, so one set of numbers serves each size; at
  // size 16 the scale is 0.25.
  p.scale(size / 64.0, size / 64.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x6f, 0xb2));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // The arcs share the centre (32, 40) and are 1.2 times as high as wide. Qt counts sixteenths of
  // a degree, counter-clockwise from three o'clock: the first arc (r 4.5) runs from -12 to 192
  // degrees, the last (r 24.5) from -28 to 208.
  for (int i = 0; i < 5; ++i) {
    double r = 4.5 + 5.0 * i;
    QRectF box(32 - r, 40 - 1.2 * r, 2 * r, 2.4 * r);
    int open = 12 + 4 * i;  // degrees left out at each end, below the centre
    p.drawArc(box, -open * 16, (180 + 2 * open) * 16);
  }
  return pixmap;
}

}  // namespace

QIcon DrawAppIcon() {
  QIcon icon;
  // Each size is painted from the shapes rather than scaled from one bitmap, so thin ridges are
  // antialiased for their own size.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(DrawIconPixmap(size));
  return icon;
}

ServiceTray::ServiceTray() : icon_(DrawAppIcon()) {
  qv::ui::AssertGuiThread("ServiceTray");
  icon_.setToolTip(QString::fromUtf8(kTrayTip));
  menu_.setTitle(QString::fromUtf8(kTrayPopup));
  QAction* quit = menu_.addAction(QString::fromUtf8(kQuitItem));
  // With icon_ as the context object the connection ends when the icon is destroyed, so the
  // captured this is not used after that.
  QObject::connect(quit, &QAction::triggered, &icon_, [this] {
    icon_.hide();
    qv::ui::Quit(0);
  });
  // QSystemTrayIcon does not take ownership of the menu; it has to stay a member here.
  icon_.setContextMenu(&menu_);
}

bool ServiceTray::Show() {
  icon_.show();
  if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
  WriteLog("无系统托盘，程序在无托盘图标下运行");
  return false;
}

std::unique_ptr<QMessageBox> MakeStartErrorBox() {
  return std::make_unique<QMessageBox>(QMessageBox::NoIcon, QString::fromUtf8(kStartErrorTitle),
                                       QString::fromUtf8(kStartErrorText), QMessageBox::Ok);
}

void ReportStartError() {
  // Log and stderr come before the display check, so the error is reported even when no box can be
  // shown.
  WriteLog("%s", kStartErrorText);
  std::fprintf(stderr, "%s: %s\n", kStartErrorTitle, kStartErrorText);
  if (qv::ui::Headless()) return;
  qv::ui::ModalFlow flow;
  // The view takes ownership of the box. Its OK button ends the session through QDialog::finished
  // and closing the window ends it with 0; the outcome is not looked at, as only the wait matters.
  flow.makeView = [](const std::shared_ptr<qv::ui::ModalSession>& session) {
    return std::make_unique<qv::ui::WidgetView>(MakeStartErrorBox(), session, 0);
  };
  qv::ui::RunModal(qv::ui::ModalSession::Create(), flow);
}

namespace {

constexpr qv::ui::DialogBaseUnits kFont = qv::ui::kDialogFont9pt;

QLabel* AddLabel(QWidget* dialog, const char* name, const QString& text, int x, int y, int w, int h) {
  // The dialog is the label's Qt parent and deletes it; callers use the returned pointer only for
  // further settings.
  auto* label = new QLabel(text, dialog);
  label->setObjectName(QString::fromUtf8(name));
  label->setProperty("controlId", -1);
  qv::ui::Place(label, kFont, x, y, w, h);
  return label;
}

}  // namespace

MainDialogWindow::MainDialogWindow(CSelvaneDlg& logic) : icon_(DrawAppIcon()) {
  qv::ui::AssertGuiThread("MainDialogWindow");
  setWindowTitle(QString::fromUtf8(kMainCaption));
  setWindowIcon(icon_);
  qv::ui::SetDialogTemplate(this, kFont, 320, 200);
  button1_ = new QPushButton(QString::fromUtf8(kButton1Text), this);
  button1_->setObjectName(QString::fromUtf8(kButton1Text));
  button1_->setProperty("controlId", kButton1Id);
  button1_->setAutoDefault(false);
  qv::ui::Place(button1_, kFont, 98, 59, 50, 14);
  // The reference stays valid because logic owns this window through its window_ member.
  connect(button1_, &QPushButton::clicked, this, [&logic] { logic.OnButton1(); });
  // The window manager's menu takes no items of ours: the about item goes,
  // after a separator, into the dialog's own context menu.
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  addAction(separator);
  about_ = new QAction(QString::fromUtf8(kAboutItem), this);
  about_->setData(kAboutCommand);
  addAction(about_);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(about_, &QAction::triggered, this, [&logic] { logic.OnSysCommand(kAboutCommand); });
  // Accepting, rejecting or closing the dialog emits finished and ends the main loop. A plain
  // hide() does not emit it, so the hide in paintEvent leaves the program running.
  connect(this, &QDialog::finished, this, [] { qv::ui::Quit(0); });
  // Shown only to hide at the first paint: kept from taking the focus, and
  // see-through where the desktop can do that.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowOpacity(0.0);
}

void MainDialogWindow::paintEvent(QPaintEvent* event) {
  ++paints_;
  if (isMinimized()) {
    QPainter p(this);
    const QRect box(0, 0, 32, 32);
    // Centres the 32-unit box: in a 200 by 100 window the centres are (99, 49) and (15, 15), so
    // the box moves by (84, 34).
    icon_.paint(&p, box.translated(rect().center() - box.center()));
  } else {
    QDialog::paintEvent(event);
  }
  // Not while the toolkit is painting it.
  QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
}

std::unique_ptr<QDialog> MakeAboutBox() {
  auto box = std::make_unique<QDialog>();
  box->setWindowTitle(QString::fromUtf8(kAboutCaption));
  qv::ui::SetDialogTemplate(box.get(), kFont, 170, 62);
  QLabel* icon = AddLabel(box.get(), "icon", QString(), 14, 14, 21, 20);
  icon->setPixmap(DrawAppIcon().pixmap(32, 32));
  icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Plain text keeps the label from guessing that the name is rich text.
  AddLabel(box.get(), "name", QString::fromUtf8(kAboutName), 42, 14, 114, 8)->setTextFormat(Qt::PlainText);
  AddLabel(box.get(), "secondLine", QString::fromUtf8(kAboutSecondLine), 42, 26, 114, 8);
  auto* ok = new QPushButton(QString::fromUtf8(kAboutOk), box.get());
  ok->setObjectName(QStringLiteral("ok"));
  ok->setProperty("controlId", kAboutOkId);
  ok->setDefault(true);
  qv::ui::Place(ok, kFont, 113, 41, 50, 14);
  // accept() emits finished with 1, which WidgetView passes to the session as its result.
  QObject::connect(ok, &QPushButton::clicked, box.get(), &QDialog::accept);
  return box;
}

bool RunAboutBox() {
  qv::ui::ModalFlow flow;
  flow.makeView = [](const std::shared_ptr<qv::ui::ModalSession>& session) {
    return std::make_unique<qv::ui::WidgetView>(MakeAboutBox(), session, QDialog::Rejected);
  };
  // OK (1) and closing the window (0) both end as kDone, so both give true. If the application
  // quits while the box is open, the status is kAborted and the answer false.
  return qv::ui::RunModal(qv::ui::ModalSession::Create(), flow).status == qv::ui::ModalStatus::kDone;
}

CSelvaneDlg::CSelvaneDlg() {
  // Without a display window_ stays null, so users of Window() have to test it.
  if (qv::ui::Headless()) return;
  window_ = std::make_unique<MainDialogWindow>(*this);
  window_->show();
}

// Defined here because the header only forward-declares MainDialogWindow, and unique_ptr needs the
// complete type to delete it.
CSelvaneDlg::~CSelvaneDlg() = default;

void CSelvaneDlg::OnButton1() { qv::ui::Quit(0); }

bool CSelvaneDlg::OnSysCommand(int id) {
  // The mask drops the low four bits: 27 (0x1B) becomes 16 and matches, 32 (0x20) stays 32 and
  // does not.
  if ((id & 0xFFF0) != kAboutCommand) return false;
  RunAboutBox();
  return true;
}

int RunUntilQuit() {
  CSelvaneDlg dialog;
  if (qv::ui::Headless()) return qv::ui::RunMainLoop();
  // Declared after the dialog, the tray is destroyed before it.
  ServiceTray tray;
  tray.Show();
  return qv::ui::RunMainLoop();
}

}  // namespace selvane
