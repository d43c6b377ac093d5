#pragma once
// Window layer. Every window of the process lives on one GUI thread; any other
// thread that needs a modal window asks that thread for it and waits for the
// window's result. Without a display the same flows run without windows.
// This header knows nothing of the toolkit: views are built behind View.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qv_export.h"

#define QV_UI_API QV_VISIBLE

namespace qv::ui {

struct InitOptions {
  // Run without windows even when a display is there.
  bool forceHeadless = false;
  // SIGINT and SIGTERM end RunMainLoop with 0. Init blocks both in the
  // calling thread, so call it before any other thread starts.
  bool quitOnTerminationSignals = false;
};

// The program's own start of the layer, on its main thread. With a display
// this thread becomes the GUI thread; argc and argv must live as long as the
// process (the toolkit takes its own options out of them). True when windows
// can be shown. Later calls only answer that.
QV_UI_API bool Init(int& argc, char** argv, const InitOptions& options);
// True when no window can be shown in this process. A process that has not
// called Init, has no application object and has a display gets its own GUI
// thread at the first window, so this is false there. That thread ends, with
// its windows and its application object, as the process ends.
QV_UI_API bool Headless();
QV_UI_API bool IsGuiThread();
// Runs the main loop on the thread that called Init until Quit; its code.
// Headless it just waits for Quit.
QV_UI_API int RunMainLoop();
// Ends the main loop (and every modal window) with code; any thread.
QV_UI_API void Quit(int code);
// Runs f later on the GUI thread (started if need be); false when there is none.
QV_UI_API bool Post(std::function<void()> f);

// Named picture windows: the first show of a name makes its window, later
// shows replace the picture, hiding destroys it. Pixels are copied; rows of
// width * channels bytes, top row first; 1 channel grey, 3 blue-green-red,
// 4 blue-green-red-alpha. Any thread; nothing happens without a display.
QV_UI_API void ShowPictureWindow(const std::string& name, const uint8_t* pixels, int width, int height,
                                 int channels);
QV_UI_API void HidePictureWindow(const std::string& name);

// Dialog templates place their controls in dialog units of the dialog's font:
// a horizontal unit is a quarter of the font's base width, a vertical unit an
// eighth of its base height, each value rounded to the nearest pixel (halves
// away from zero). The base units are stated here, for "MS Shell Dlg" at 96
// dots per inch, rather than measured, so every window has the same layout on
// every machine whatever fonts it has: 8 point 6 x 13 pixels, 9 point 7 x 15.
// The windows draw their texts in that size (11 and 12 pixels to the em).
struct DialogBaseUnits {
  int points;
  int x;
  int y;
};
inline constexpr DialogBaseUnits kDialogFont8pt{8, 6, 13};
inline constexpr DialogBaseUnits kDialogFont9pt{9, 7, 15};

struct PixelRect {
  int x, y, width, height;
  friend constexpr bool operator==(const PixelRect&, const PixelRect&) = default;
};

constexpr int DialogUnitsToPixels(int units, int base, int perBase) {
  const int scaled = units * base;
  return scaled >= 0 ? (2 * scaled + perBase) / (2 * perBase) : -((-2 * scaled + perBase) / (2 * perBase));
}

// A template's position and size (x, y, width, height in dialog units) in pixels.
constexpr PixelRect DialogRect(DialogBaseUnits font, int x, int y, int width, int height) {
  return {DialogUnitsToPixels(x, font.x, 4), DialogUnitsToPixels(y, font.y, 8), DialogUnitsToPixels(width, font.x, 4),
          DialogUnitsToPixels(height, font.y, 8)};
}

// A top-level window of the process, to be given to a dialog as its owner;
// 0 for none. The window may be gone by the time it is used.
using WindowId = uintptr_t;
// The window that is active in the process at this moment (asked of the GUI
// thread, waiting for its answer); 0 without one, and always 0 without a
// display or before the process has shown any window.
QV_UI_API WindowId ForegroundWindow();

// The window of one modal flow. Made, used and destroyed on the GUI thread.
class QV_UI_API View {
 public:
  virtual ~View();
  virtual void Show() = 0;
  // Draws again from the dialog's state; asked for by ModalSession::Refresh.
  virtual void Refresh() {}
};

enum class ModalStatus {
  kDone,           // the flow was finished; result holds its code
  kNoDisplay,      // no window could be shown and the flow needs one
  kWouldDeadlock,  // the GUI thread itself called the waiting path
  kAborted,        // the main loop ended while the window was open
};

struct ModalOutcome {
  ModalStatus status;
  int result;
};

// One modal flow: its result and the link to its window. The dialog's logic
// (a plain class of its user) and its worker threads end the flow through
// Finish; the window is closed and destroyed on the GUI thread before the
// waiting RunModal returns, so the view may hold references to that logic.
class QV_UI_API ModalSession : public std::enable_shared_from_this<ModalSession> {
 public:
  static std::shared_ptr<ModalSession> Create();
  ~ModalSession();
  ModalSession(const ModalSession&) = delete;
  ModalSession& operator=(const ModalSession&) = delete;

  // Ends the flow with result; the first call wins (false for later ones).
  // Any thread, the view's own handlers included.
  bool Finish(int result);
  // Asks the window to redraw; any thread; calls made before the GUI thread
  // gets to it are served by one View::Refresh.
  void Refresh();
  bool Finished() const;

 private:
  ModalSession() = default;
  friend struct SessionAccess;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool withWindow_ = false;  // the GUI thread owns the closing
  bool finished_ = false;
  bool closed_ = false;  // no window any more (or never one)
  int result_ = 0;
  ModalOutcome outcome_{ModalStatus::kDone, 0};  // fixed when closed
  std::atomic<bool> refreshPending_{false};
  // GUI thread only.
  std::unique_ptr<View> view_;
  std::function<void()> wakeGui_;
};

struct ModalFlow {
  // Builds the window on the GUI thread; its handlers finish the session.
  // A null view counts as no display.
  std::function<std::unique_ptr<View>(const std::shared_ptr<ModalSession>&)> makeView;
  // Without a display: true when something besides the window (a worker
  // thread) finishes the flow, so it is waited for all the same; false
  // answers kNoDisplay at once.
  bool endsWithoutWindow = false;
};

// Shows the flow's window and returns when the flow is finished and its
// window gone. On the GUI thread it runs a loop of its own; on any other
// thread it takes the waiting path. Several flows may be open at once. A
// session runs once; later calls answer its first outcome.
QV_UI_API ModalOutcome RunModal(const std::shared_ptr<ModalSession>& session, const ModalFlow& flow);
// The waiting path alone: posts the window to the GUI thread and blocks.
// On the GUI thread that would wait for itself, so it answers kWouldDeadlock.
QV_UI_API ModalOutcome WaitModal(const std::shared_ptr<ModalSession>& session, const ModalFlow& flow);

}  // namespace qv::ui
