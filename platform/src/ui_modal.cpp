// Modal flows: a window on the GUI thread, its result handed to whoever waits.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "platform/ui.h"
#include "platform/ui_qt.h"

namespace qv::ui {

View::~View() = default;

// Open and close run on the GUI thread only; so do the view and the list of
// open sessions.
struct SessionAccess {
  static std::vector<std::shared_ptr<ModalSession>>& OpenSessions() {
    static std::vector<std::shared_ptr<ModalSession>> open;
    return open;
  }

  // The main loop ending takes every open window with it.
  static void AbortOnQuit() {
    static bool hooked = false;
    if (hooked) return;
    hooked = true;
    QCoreApplication* app = QCoreApplication::instance();
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
      auto open = OpenSessions();
      for (auto& s : open) Close(s, ModalStatus::kAborted);
    });
  }

  static void Open(const std::shared_ptr<ModalSession>& s, const ModalFlow& flow) {
    AssertGuiThread("ModalSession open");
    AbortOnQuit();
    bool finished;
    {
      std::lock_guard<std::mutex> lock(s->mutex_);
      if (s->closed_) return;  // a Finish got here first
      finished = s->finished_;
    }
    if (finished) return Close(s, ModalStatus::kDone);
    std::unique_ptr<View> view = flow.makeView ? flow.makeView(s) : nullptr;
    if (!view) return Close(s, ModalStatus::kNoDisplay);
    // A Finish from here on queues its Close behind this.
    s->view_ = std::move(view);
    OpenSessions().push_back(s);
    s->view_->Show();
  }

  static void Close(const std::shared_ptr<ModalSession>& s, ModalStatus status) {
    AssertGuiThread("ModalSession close");
    auto& open = OpenSessions();
    open.erase(std::remove(open.begin(), open.end(), s), open.end());
    // The window goes before anyone is told: the waiter may free what it shows.
    s->view_.reset();
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(s->mutex_);
      MarkClosed(*s, status);
      wake = s->wakeGui_;
    }
    if (wake) wake();
  }

  // With the session's lock held.
  static void MarkClosed(ModalSession& s, ModalStatus status) {
    if (s.closed_) return;
    s.closed_ = true;
    s.outcome_ = s.finished_ ? ModalOutcome{ModalStatus::kDone, s.result_} : ModalOutcome{status, 0};
    s.changed_.notify_all();
  }

  // Marks the session started; true when it has already ended (outcome set).
  static bool Begin(ModalSession& s, ModalOutcome& outcome) {
    std::unique_lock<std::mutex> lock(s.mutex_);
    if (s.started_) {
      s.changed_.wait(lock, [&] { return s.closed_; });
      outcome = s.outcome_;
      return true;
    }
    s.started_ = true;
    if (s.finished_) {
      outcome = s.outcome_;
      return true;
    }
    return false;
  }

  static ModalOutcome RunHeadless(ModalSession& s, const ModalFlow& flow) {
    std::unique_lock<std::mutex> lock(s.mutex_);
    if (!flow.endsWithoutWindow) MarkClosed(s, ModalStatus::kNoDisplay);
    s.changed_.wait(lock, [&] { return s.closed_; });
    return s.outcome_;
  }

  static ModalOutcome Wait(const std::shared_ptr<ModalSession>& s, const ModalFlow& flow) {
    ModalOutcome outcome{};
    if (Begin(*s, outcome)) return outcome;
    if (Headless()) return RunHeadless(*s, flow);
    {
      std::lock_guard<std::mutex> lock(s->mutex_);
      s->withWindow_ = true;
    }
    if (!Post([s, flow] { Open(s, flow); })) {
      std::lock_guard<std::mutex> lock(s->mutex_);
      MarkClosed(*s, ModalStatus::kNoDisplay);
    }
    std::unique_lock<std::mutex> lock(s->mutex_);
    s->changed_.wait(lock, [&] { return s->closed_; });
    return s->outcome_;
  }

  // On the GUI thread: the window's events run in a loop of this call's own.
  static ModalOutcome Nested(const std::shared_ptr<ModalSession>& s, const ModalFlow& flow) {
    ModalOutcome outcome{};
    if (Begin(*s, outcome)) return outcome;
    {
      std::lock_guard<std::mutex> lock(s->mutex_);
      s->withWindow_ = true;
    }
    QEventLoop loop;
    s->wakeGui_ = [&loop] { loop.quit(); };
    Open(s, flow);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(s->mutex_);
        if (s->closed_) break;
      }
      loop.exec();
      bool closed;
      {
        std::lock_guard<std::mutex> lock(s->mutex_);
        closed = s->closed_;
      }
      // Out of the loop without a close: the application is quitting.
      if (!closed) Close(s, ModalStatus::kAborted);
    }
    s->wakeGui_ = nullptr;
    std::lock_guard<std::mutex> lock(s->mutex_);
    return s->outcome_;
  }
};

std::shared_ptr<ModalSession> ModalSession::Create() {
  return std::shared_ptr<ModalSession>(new ModalSession());
}

ModalSession::~ModalSession() = default;

bool ModalSession::Finish(int result) {
  bool postClose;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    result_ = result;
    postClose = withWindow_ && !closed_;
    if (!withWindow_) SessionAccess::MarkClosed(*this, ModalStatus::kDone);
  }
  if (postClose) {
    auto self = shared_from_this();
    if (!Post([self] { SessionAccess::Close(self, ModalStatus::kDone); })) {
      std::lock_guard<std::mutex> lock(mutex_);
      SessionAccess::MarkClosed(*this, ModalStatus::kDone);
    }
  }
  return true;
}

void ModalSession::Refresh() {
  if (refreshPending_.exchange(true)) return;
  auto self = shared_from_this();
  bool posted = Post([self] {
    self->refreshPending_ = false;
    if (self->view_) self->view_->Refresh();
  });
  if (!posted) refreshPending_ = false;
}

bool ModalSession::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

ModalOutcome RunModal(const std::shared_ptr<ModalSession>& session, const ModalFlow& flow) {
  if (IsGuiThread()) return SessionAccess::Nested(session, flow);
  return SessionAccess::Wait(session, flow);
}

ModalOutcome WaitModal(const std::shared_ptr<ModalSession>& session, const ModalFlow& flow) {
  if (IsGuiThread()) return {ModalStatus::kWouldDeadlock, 0};
  return SessionAccess::Wait(session, flow);
}

namespace {

class WindowFilter : public QObject {
 public:
  WindowFilter(std::weak_ptr<ModalSession> session, int result) : session_(std::move(session)), result_(result) {}

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      // Focus goes to a window once it is on screen; asked for earlier, an X
      // server without a window manager refuses it.
      auto* window = static_cast<QWindow*>(object);
      if (window->isExposed()) {
        window->removeEventFilter(this);
        window->requestActivate();
      }
      return false;
    }
    if (event->type() != QEvent::Close) return false;
    // The layer closes the window once the flow is finished.
    event->ignore();
    if (auto s = session_.lock()) s->Finish(result_);
    return true;
  }

 private:
  std::weak_ptr<ModalSession> session_;
  int result_;
};

}  // namespace

WidgetView::WidgetView(std::unique_ptr<QWidget> widget, std::shared_ptr<ModalSession> session, int closeResult)
    : filter_(std::make_unique<WindowFilter>(session, closeResult)), widget_(std::move(widget)) {
  AssertGuiThread("WidgetView");
  widget_->installEventFilter(filter_.get());
  if (auto* dialog = qobject_cast<QDialog*>(widget_.get())) {
    std::weak_ptr<ModalSession> weak = session;
    QObject::connect(dialog, &QDialog::finished, dialog, [weak](int code) {
      if (auto s = weak.lock()) s->Finish(code);
    });
  }
}

WidgetView::~WidgetView() {
  AssertGuiThread("~WidgetView");
  widget_.reset();
}

void WidgetView::Show() {
  widget_->show();
  widget_->raise();
  QWindow* window = widget_->windowHandle();
  if (window && !window->isExposed())
    window->installEventFilter(filter_.get());
  else
    widget_->activateWindow();
}

}  // namespace qv::ui
