#pragma once
// Widgets of the program, GUI thread only.
#include <memory>

#include <QAction>
#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace selvane {

// The program's icon, drawn here in the sizes trays ask for.
QIcon DrawAppIcon();

// The tray icon: the tooltip and its popup "右键" with one item, "退出", which
// removes the icon and ends the main loop with 0. The popup opens on the
// icon's context click; other clicks on the icon do nothing.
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

class CSelvaneDlg;

// The main dialog's window (template 102): hidden again at every paint, so
// it never stays on screen. Its button, Enter, Escape and closing end the
// main loop with 0. The about item stands in its context menu.
class MainDialogWindow : public QDialog {
 public:
  explicit MainDialogWindow(CSelvaneDlg& logic);
  QPushButton& Button1() { return *button1_; }
  QAction& AboutItem() { return *about_; }
  int Paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QIcon icon_;
  QPushButton* button1_;
  QAction* about_;
  int paints_ = 0;
};

// The about box (template 100).
std::unique_ptr<QDialog> MakeAboutBox();

}  // namespace selvane
