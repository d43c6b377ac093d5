#pragma once
// Widgets of the program, GUI thread only.
#include <memory>

#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

namespace selvane {

// The program's icon, drawn here in the sizes trays ask for.
QIcon DrawAppIcon();

// The tray icon: the tooltip and one menu item, "退出", which removes the icon
// and ends the main loop with 0. Clicks on the icon itself do nothing.
class ServiceTray {
 public:
  ServiceTray();
  // Adds the icon; false when the desktop has no tray (logged). The service
  // runs on without it, and the icon comes when a tray does.
  bool Show();
  QSystemTrayIcon& Icon() { return icon_; }
  QMenu& Menu() { return menu_; }

 private:
  QMenu menu_;  // outlives the icon that shows it
  QSystemTrayIcon icon_;
};

std::unique_ptr<QMessageBox> MakeStartErrorBox();

}  // namespace selvane
