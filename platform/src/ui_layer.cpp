// Which thread is the GUI thread, how the process gets one, and the main loop.
#include <QApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <future>
#include <string_view>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/ui.h"
#include "platform/ui_qt.h"
#include "ui_internal.h"

namespace qv::ui {
namespace {

enum class Mode {
  kUnknown,   // nothing decided yet
  kHeadless,  // no windows in this process
  kHost,      // Init made the application on the program's main thread
  kShared,    // the process made its own application; windows go to its thread
  kPrivate,   // the layer runs a GUI thread of its own
};

// Work handed to the GUI thread. The handing thread never calls the toolkit:
// it fills a locked queue and counts up an eventfd that the GUI thread's loop
// watches. Made on the GUI thread; never freed, as other threads may still
// hand work over while the process ends.
class GuiQueue {
 public:
  GuiQueue() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) {
      std::perror("qvui: eventfd");
      std::abort();
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Drain(); });
  }

  bool Push(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(f));
    }
    uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return true;
  }

  // GUI thread, once its loop has ended for good.
  void Close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
    }
    delete notifier_;
    notifier_ = nullptr;
  }

 private:
  // One item at a time: an item that runs a loop of its own (a modal window
  // on the GUI thread) leaves the rest to the drains inside that loop.
  void Drain() {
    uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return;
        f = std::move(items_.front());
        items_.pop_front();
      }
      f();
    }
  }

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
};

struct State {
  std::mutex mutex;  // deciding the mode
  std::atomic<Mode> mode{Mode::kUnknown};
  // kHost and kPrivate; written before mode, cleared when a GUI thread of the
  // layer's own has ended (its id may come again for another thread).
  std::atomic<std::thread::id> guiThread;
  GuiQueue* queue = nullptr;
  int displayKnown = -1;      // -1 not probed yet, else 0 or 1

  std::mutex loopMutex;
  std::condition_variable loopChanged;
  bool quitRequested = false;
  int quitCode = 0;
  bool privateReady = false;
  bool privateEnded = false;
  bool privateStopping = false;
  std::thread privateThread;  // kPrivate; joined once its application is gone
};

// Never destroyed: detached threads use it until the process ends.
State& S() {
  static State* state = new State;
  return *state;
}

// Qt aborts the process when it cannot reach the X server it is told about,
// so ask the server first.
bool XServerReachable() {
  void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
  bool ok = false;
  if (connect && hasError && disconnect) {
    void* c = connect(nullptr, nullptr);
    if (c) {
      ok = hasError(c) == 0;
      disconnect(c);
    }
  }
  ::dlclose(lib);
  return ok;
}

// The toolkit's own choice of platform wins (offscreen in tests); otherwise
// windows need a reachable X display.
bool DisplayAvailable(State& s) {
  if (s.displayKnown < 0) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if (platform && *platform && !std::string_view(platform).starts_with("xcb"))
      s.displayKnown = 1;
    else
      s.displayKnown = display && *display && XServerReachable() ? 1 : 0;
  }
  return s.displayKnown == 1;
}

QApplication* MakeApplication(int& argc, char** argv) {
  auto* app = new QApplication(argc, argv);
  // Windows come and go with commands; the last one closing ends nothing.
  app->setQuitOnLastWindowClosed(false);
  return app;
}

bool OnMainThread() { return ::gettid() == ::getpid(); }

// Ends the layer's own GUI thread: its windows close, its application object
// is deleted on it and the thread is joined. Qt makes some of its global
// objects only while windows are up (the pixmap cache, per-thread window
// storage), so their destructors are registered after anything the layer
// registered when the thread started, and they run first at exit. The
// application must be gone before them: deleting it afterwards uses and frees
// them again.
void StopPrivateGui() {
  State& s = S();
  if (s.mode.load() != Mode::kPrivate || IsGuiThread()) return;
  {
    std::lock_guard<std::mutex> lock(s.loopMutex);
    if (s.privateStopping) return;
    s.privateStopping = true;
  }
  s.queue->Push([] { QCoreApplication::exit(0); });
  // Open windows are aborted on the way; a GUI thread stuck in a view is left
  // to the end of the process.
  std::unique_lock<std::mutex> lock(s.loopMutex);
  const bool ended = s.loopChanged.wait_for(lock, std::chrono::seconds(5), [&] { return s.privateEnded; });
  lock.unlock();
  if (ended)
    s.privateThread.join();  // the toolkit's own end of the thread, too
  else
    s.privateThread.detach();
}

// The destructors of the thread_local objects of the thread that ends the
// process run before every static destructor (the language says so), so this
// is the one hook that comes before Qt's late statics. Only the main thread
// carries it: other threads end without ending the process.
struct ExitWatch {
  ~ExitWatch() { StopPrivateGui(); }
};

void WatchExit() {
  if (!OnMainThread()) return;
  static thread_local ExitWatch watch;
  (void)watch;
}

// The main thread usually loads the layer; a program that loads it from
// another thread still gets the watch when its main thread opens a window.
[[maybe_unused]] const bool kExitWatched = (WatchExit(), true);

// The GUI thread of a process that has windows but no application object.
void StartPrivateGui(State& s) {
  s.privateThread = std::thread([&s] {
    static int argc = 1;
    static char name[] = "qvui";
    static char* argv[] = {name, nullptr};
    QApplication* app = MakeApplication(argc, argv);
    s.queue = new GuiQueue;
    {
      std::lock_guard<std::mutex> lock(s.loopMutex);
      s.guiThread = std::this_thread::get_id();
      s.privateReady = true;
      s.loopChanged.notify_all();
    }
    app->exec();
    s.queue->Close();
    // Every widget goes on its own thread, before the application.
    ClosePictureWindows();
    delete app;
    s.guiThread = std::thread::id();
    std::lock_guard<std::mutex> lock(s.loopMutex);
    s.privateEnded = true;
    s.loopChanged.notify_all();
  });
  std::unique_lock<std::mutex> lock(s.loopMutex);
  s.loopChanged.wait(lock, [&] { return s.privateReady; });
  lock.unlock();
  WatchExit();
  // For a process that ends from another thread: registered after the
  // application's own statics, so at least those are still there.
  std::atexit(StopPrivateGui);
}

// The mode, deciding it when still open. start: a library needs windows now.
Mode Resolve(bool start) {
  State& s = S();
  Mode m = s.mode.load(std::memory_order_acquire);
  if (m != Mode::kUnknown) return m;
  std::lock_guard<std::mutex> lock(s.mutex);
  m = s.mode.load();
  if (m != Mode::kUnknown) return m;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    m = qobject_cast<QApplication*>(app) ? Mode::kShared : Mode::kHeadless;
  } else if (!DisplayAvailable(s)) {
    m = Mode::kHeadless;
  } else if (start) {
    StartPrivateGui(s);
    m = Mode::kPrivate;
  } else {
    return Mode::kUnknown;
  }
  s.mode.store(m, std::memory_order_release);
  return m;
}

}  // namespace

bool Init(int& argc, char** argv, const InitOptions& options) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Mode m = s.mode.load();
  if (m != Mode::kUnknown) return m != Mode::kHeadless;
  if (options.quitOnTerminationSignals) {
    // Before the toolkit starts threads of its own: they inherit the mask.
    qv::proc::BlockTerminationSignals();
    std::thread([] {
      for (;;) {
        qv::proc::WaitTerminationSignal();
        Quit(0);
      }
    }).detach();
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    m = qobject_cast<QApplication*>(app) ? Mode::kShared : Mode::kHeadless;
  } else if (options.forceHeadless || !DisplayAvailable(s)) {
    m = Mode::kHeadless;
  } else {
    MakeApplication(argc, argv);
    s.queue = new GuiQueue;
    s.guiThread = std::this_thread::get_id();
    m = Mode::kHost;
  }
  s.mode.store(m, std::memory_order_release);
  return m != Mode::kHeadless;
}

bool Headless() {
  Mode m = Resolve(false);
  return m == Mode::kHeadless;
}

bool IsGuiThread() {
  State& s = S();
  switch (s.mode.load(std::memory_order_acquire)) {
    case Mode::kHost:
    case Mode::kPrivate:
      return std::this_thread::get_id() == s.guiThread.load();
    case Mode::kShared: {
      QCoreApplication* app = QCoreApplication::instance();
      return app && QThread::currentThread() == app->thread();
    }
    default:
      return false;
  }
}

bool Post(std::function<void()> f) {
  switch (Resolve(true)) {
    case Mode::kHost:
    case Mode::kPrivate:
      return S().queue->Push(std::move(f));
    case Mode::kShared: {
      // Someone else's application: its own cross-thread post.
      QCoreApplication* app = QCoreApplication::instance();
      return app && QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    }
    default:
      return false;
  }
}

namespace {
// Takes a pending quit request; false when there is none.
bool TakeQuit(State& s, int& code) {
  if (!s.quitRequested) return false;
  s.quitRequested = false;
  code = s.quitCode;
  return true;
}
}  // namespace

int RunMainLoop() {
  State& s = S();
  int code = 0;
  if (s.mode.load() == Mode::kHost) {
    {
      std::lock_guard<std::mutex> lock(s.loopMutex);
      if (TakeQuit(s, code)) return code;
    }
    return QApplication::exec();
  }
  std::unique_lock<std::mutex> lock(s.loopMutex);
  s.loopChanged.wait(lock, [&] { return TakeQuit(s, code); });
  return code;
}

void Quit(int code) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.loopMutex);
    s.quitRequested = true;
    s.quitCode = code;
    s.loopChanged.notify_all();
  }
  if (s.mode.load() != Mode::kHost) return;
  // Whichever comes first, this or a RunMainLoop not yet running, takes it.
  Post([&s] {
    int taken = 0;
    {
      std::lock_guard<std::mutex> lock(s.loopMutex);
      if (!TakeQuit(s, taken)) return;
    }
    QCoreApplication::exit(taken);
  });
}

WindowId ForegroundWindow() {
  auto active = [] {
    QWidget* w = QApplication::activeWindow();
    return w ? static_cast<WindowId>(w->winId()) : WindowId{0};
  };
  if (IsGuiThread()) return active();
  // No GUI thread yet: no window was ever shown, and none is started for this.
  const Mode m = Resolve(false);
  if (m == Mode::kHeadless || m == Mode::kUnknown) return 0;
  auto answer = std::make_shared<std::promise<WindowId>>();
  std::future<WindowId> result = answer->get_future();
  if (!Post([answer, active] { answer->set_value(active()); })) return 0;
  return result.get();
}

void SetOwnerWindow(QWidget* window, WindowId owner) {
  AssertGuiThread("SetOwnerWindow");
  QWidget* found = owner ? QWidget::find(static_cast<WId>(owner)) : nullptr;
  if (!found || found == window) return;
  window->winId();  // its own native window, to carry the link
  // Not a parent widget: the owner may go first and must not take the window along.
  window->windowHandle()->setTransientParent(found->window()->windowHandle());
}

void SetDialogTemplate(QWidget* dialog, DialogBaseUnits font, int width, int height) {
  AssertGuiThread("SetDialogTemplate");
  QFont f = dialog->font();
  f.setPixelSize((font.points * 96 + 36) / 72);
  dialog->setFont(f);
  const PixelRect size = DialogRect(font, 0, 0, width, height);
  dialog->setFixedSize(size.width, size.height);
}

WindowId OwnerWindow(QWidget* window) {
  AssertGuiThread("OwnerWindow");
  QWindow* handle = window->windowHandle();
  QWindow* owner = handle ? handle->transientParent() : nullptr;
  return owner ? static_cast<WindowId>(owner->winId()) : WindowId{0};
}

void AssertGuiThread(const char* where) {
  if (IsGuiThread()) return;
  std::fprintf(stderr, "qvui: %s called off the GUI thread\n", where);
  std::abort();
}

}  // namespace qv::ui
