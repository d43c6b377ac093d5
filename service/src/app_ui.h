#pragma once
// The program's own windows: the hidden main dialog with its about box, the
// tray icon and the start-up error box. Without a display the main dialog
// exists without a window, the rest is left out and the program runs on its
// signals alone.
#include <memory>

namespace selvane {

inline constexpr char kMainCaption[] = "VD530 V1.0.1.20200113";
inline constexpr char kButton1Text[] = "Button1";
inline constexpr int kButton1Id = 1000;
// The about item's command; 16 to 31 are its variants.
inline constexpr int kAboutCommand = 16;
inline constexpr char kAboutItem[] = "关于 Selvane(&A)...";
inline constexpr char kTrayPopup[] = "右键";
inline constexpr char kAboutCaption[] = "关于 Selvane";
inline constexpr char kAboutName[] = "Selvane，1.0 版";
inline constexpr char kAboutSecondLine[] = "Copyright (C) 2020";
inline constexpr char kAboutOk[] = "确定";
inline constexpr int kAboutOkId = 1;

inline constexpr char kTrayTip[] = "VD-530设备驱动程序";
inline constexpr char kQuitItem[] = "退出";
inline constexpr char kStartErrorTitle[] = "错误提示";
inline constexpr char kStartErrorText[] = "启动指纹侦听服务错误!";

// The listening socket could not be had: the log, stderr and, with windows,
// the message box, which this waits for.
void ReportStartError();
class MainDialogWindow;

// The main dialog. It hides at its first paint, so it never shows; it serves
// the about box and ends the program from its button.
class CSelvaneDlg {
 public:
  // Makes the dialog's window on the GUI thread (with a display) and shows
  // it, to hide again at once.
  CSelvaneDlg();
  ~CSelvaneDlg();
  CSelvaneDlg(const CSelvaneDlg&) = delete;
  CSelvaneDlg& operator=(const CSelvaneDlg&) = delete;

  // "Button1": ends the main loop with 0.
  void OnButton1();
  // A system command: 16 to 31 show the about box modally (true); any other
  // is left to the window's own handling (false).
  bool OnSysCommand(int id);
  // The window, or null without a display.
  MainDialogWindow* Window() const { return window_.get(); }

 private:
  std::unique_ptr<MainDialogWindow> window_;
};

// Shows the about box modally; false when it cannot be shown (no display).
bool RunAboutBox();

// Makes the main dialog, adds the tray icon (with windows) and runs the main loop until "退出" or a
// termination signal; the program's exit code.
int RunUntilQuit();

}  // namespace selvane
