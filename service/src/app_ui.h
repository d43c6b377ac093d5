#pragma once
// The program's own windows: the tray icon and the start-up error box. Without
// a display both are left out and the program runs on its signals alone.

namespace selvane {

inline constexpr char kTrayTip[] = "VD-530设备驱动程序";
inline constexpr char kQuitItem[] = "退出";
inline constexpr char kStartErrorTitle[] = "错误提示";
inline constexpr char kStartErrorText[] = "启动指纹侦听服务错误!";

// The listening socket could not be had: the log, stderr and, with windows,
// the message box, which this waits for.
void ReportStartError();
// Adds the tray icon (with windows) and runs the main loop until "退出" or a
// termination signal; the program's exit code.
int RunUntilQuit();

}  // namespace selvane
