// The program's tray icon, its drawn icon and the start-up error box.
#include <QAction>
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
  p.scale(size / 64.0, size / 64.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x6f, 0xb2));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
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
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(DrawIconPixmap(size));
  return icon;
}

ServiceTray::ServiceTray() : icon_(DrawAppIcon()) {
  qv::ui::AssertGuiThread("ServiceTray");
  icon_.setToolTip(QString::fromUtf8(kTrayTip));
  QAction* quit = menu_.addAction(QString::fromUtf8(kQuitItem));
  QObject::connect(quit, &QAction::triggered, &icon_, [this] {
    icon_.hide();
    qv::ui::Quit(0);
  });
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
  WriteLog("%s", kStartErrorText);
  std::fprintf(stderr, "%s: %s\n", kStartErrorTitle, kStartErrorText);
  if (qv::ui::Headless()) return;
  qv::ui::ModalFlow flow;
  flow.makeView = [](const std::shared_ptr<qv::ui::ModalSession>& session) {
    return std::make_unique<qv::ui::WidgetView>(MakeStartErrorBox(), session, 0);
  };
  qv::ui::RunModal(qv::ui::ModalSession::Create(), flow);
}

int RunUntilQuit() {
  if (qv::ui::Headless()) return qv::ui::RunMainLoop();
  ServiceTray tray;
  tray.Show();
  return qv::ui::RunMainLoop();
}

}  // namespace selvane
