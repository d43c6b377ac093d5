// The window layer with the GUI thread on the main thread, as in the program.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "platform/ui_qt.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = true;

namespace {

using namespace uitest;

// A window that checks it is only ever touched on the GUI thread and tells
// the test when it shows, refreshes and goes.
class ProbeView : public qv::ui::WidgetView {
 public:
  struct Hooks {
    std::function<void()> shown;
    std::function<void()> refreshed;
    std::function<void()> gone;
  };

  ProbeView(std::unique_ptr<QWidget> widget, const std::shared_ptr<ModalSession>& session, Hooks hooks,
            int closeResult = -4)
      : WidgetView(std::move(widget), session, closeResult), hooks_(std::move(hooks)) {
    EXPECT_TRUE(qv::ui::IsGuiThread());
  }
  ~ProbeView() override {
    EXPECT_TRUE(qv::ui::IsGuiThread());
    if (hooks_.gone) hooks_.gone();
  }
  void Show() override {
    EXPECT_TRUE(qv::ui::IsGuiThread());
    WidgetView::Show();
    if (hooks_.shown) hooks_.shown();
  }
  void Refresh() override {
    EXPECT_TRUE(qv::ui::IsGuiThread());
    if (hooks_.refreshed) hooks_.refreshed();
  }

 private:
  Hooks hooks_;
};

ModalFlow ProbeFlow(ProbeView::Hooks hooks, std::function<std::unique_ptr<QWidget>()> widget = nullptr) {
  ModalFlow flow;
  flow.makeView = [hooks, widget](const std::shared_ptr<ModalSession>& s) {
    auto w = widget ? widget() : std::make_unique<QLabel>(QStringLiteral("probe"));
    return std::make_unique<ProbeView>(std::move(w), s, hooks);
  };
  return flow;
}

TEST(ModalFromThreads, EightWindowsAtOnceEachWithItsOwnResult) {
  constexpr int kThreads = 8;
  std::array<std::shared_ptr<ModalSession>, kThreads> sessions;
  for (auto& s : sessions) s = ModalSession::Create();
  int open = 0;  // GUI thread only
  int mostOpen = 0;
  std::array<std::atomic<bool>, kThreads> gone{};
  std::array<bool, kThreads> goneAtReturn{};
  std::array<ModalOutcome, kThreads> outcomes{};
  std::atomic<int> returned{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    ProbeView::Hooks hooks;
    // Only when all eight windows are up does any of them get its answer.
    hooks.shown = [&] {
      mostOpen = std::max(mostOpen, ++open);
      if (open == kThreads)
        for (int k = 0; k < kThreads; ++k) sessions[k]->Finish(100 + k);
    };
    hooks.gone = [&, i] {
      --open;
      gone[i] = true;
    };
    threads.emplace_back([&, i, hooks] {
      EXPECT_FALSE(qv::ui::IsGuiThread());
      outcomes[i] = qv::ui::RunModal(sessions[i], ProbeFlow(hooks));
      goneAtReturn[i] = gone[i];
      ++returned;
    });
  }
  bool allReturned = PumpUntil([&] { return returned == kThreads; });
  if (!allReturned) {
    for (auto& s : sessions) s->Finish(-1);
    PumpUntil([&] { return returned == kThreads; });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allReturned);
  EXPECT_EQ(mostOpen, kThreads);
  EXPECT_EQ(open, 0);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i].status, ModalStatus::kDone) << i;
    EXPECT_EQ(outcomes[i].result, 100 + i) << i;
    EXPECT_TRUE(goneAtReturn[i]) << "window " << i << " outlived its RunModal";
  }
}

TEST(GuiThread, WaitingPathIsRefusedInsteadOfWaitingForItself) {
  std::atomic<bool> built{false};
  ModalOutcome outcome = qv::ui::WaitModal(ModalSession::Create(), NoViewFlow(built));
  EXPECT_EQ(outcome.status, ModalStatus::kWouldDeadlock);
  EXPECT_FALSE(built);
}

TEST(GuiThread, RunModalRunsTheWindowInALoopOfItsOwn) {
  auto session = ModalSession::Create();
  std::thread worker;
  bool gone = false;
  ProbeView::Hooks hooks;
  hooks.shown = [&] { worker = std::thread([session] { session->Finish(42); }); };
  hooks.gone = [&] { gone = true; };
  ModalOutcome outcome = qv::ui::RunModal(session, ProbeFlow(hooks));
  worker.join();
  EXPECT_EQ(outcome.status, ModalStatus::kDone);
  EXPECT_EQ(outcome.result, 42);
  EXPECT_TRUE(gone);
}

// Work handed to the GUI thread may itself run a modal window there; other
// threads' windows still open while it waits.
TEST(GuiThread, OtherWindowsOpenWhileHandedWorkWaitsInAWindow) {
  auto outer = ModalSession::Create();
  auto inner = ModalSession::Create();
  std::thread worker;
  ModalOutcome outerOutcome{}, innerOutcome{};
  std::atomic<bool> outerReturned{false};
  ProbeView::Hooks innerHooks;
  innerHooks.shown = [&] {
    outer->Finish(1);
    inner->Finish(2);
  };
  ProbeView::Hooks outerHooks;
  outerHooks.shown = [&] {
    worker = std::thread([&] { innerOutcome = qv::ui::RunModal(inner, ProbeFlow(innerHooks)); });
  };
  ASSERT_TRUE(qv::ui::Post([&] {
    outerOutcome = qv::ui::RunModal(outer, ProbeFlow(outerHooks));
    outerReturned = true;
  }));
  bool returned = PumpUntil([&] { return outerReturned.load(); });
  if (!returned) {
    outer->Finish(-1);
    inner->Finish(-1);
    PumpUntil([&] { return outerReturned.load(); });
  }
  if (worker.joinable()) worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(outerOutcome.result, 1);
  EXPECT_EQ(innerOutcome.result, 2);
}

// The ways a window ends, each seen from the GUI thread's own RunModal.
TEST(GuiThread, WaysAWindowEnds) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> widget;
    std::function<void(QWidget*, ModalSession&)> end;
    int result;
  };
  const Case cases[] = {
      {"dialog done", [] { return std::make_unique<QDialog>(); },
       [](QWidget* w, ModalSession&) { static_cast<QDialog*>(w)->done(7); }, 7},
      {"dialog rejected by Escape", [] { return std::make_unique<QDialog>(); },
       [](QWidget* w, ModalSession&) { static_cast<QDialog*>(w)->reject(); }, QDialog::Rejected},
      {"closed from its frame", [] { return std::make_unique<QLabel>(); },
       [](QWidget* w, ModalSession&) { w->close(); }, -4},
      {"first finish wins", [] { return std::make_unique<QLabel>(); },
       [](QWidget*, ModalSession& s) {
         EXPECT_TRUE(s.Finish(1));
         EXPECT_FALSE(s.Finish(2));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = ModalSession::Create();
    QWidget* widget = nullptr;
    ModalFlow flow;
    flow.makeView = [&](const std::shared_ptr<ModalSession>& s) {
      auto w = c.widget();
      widget = w.get();
      ProbeView::Hooks hooks;
      // From the window's own event handling, as a click would.
      hooks.shown = [&] { QTimer::singleShot(0, widget, [&] { c.end(widget, *session); }); };
      return std::make_unique<ProbeView>(std::move(w), s, hooks, -4);
    };
    ModalOutcome outcome = qv::ui::RunModal(session, flow);
    EXPECT_EQ(outcome.status, ModalStatus::kDone);
    EXPECT_EQ(outcome.result, c.result);
  }
}

TEST(GuiThread, FlowsThatNeverShowAWindow) {
  // Finished before it was run: answered without building a window.
  auto early = ModalSession::Create();
  early->Finish(5);
  std::atomic<bool> built{false};
  ModalFlow flow = NoViewFlow(built);
  ModalOutcome outcome = qv::ui::RunModal(early, flow);
  EXPECT_EQ(outcome.status, ModalStatus::kDone);
  EXPECT_EQ(outcome.result, 5);
  EXPECT_FALSE(built);
  // Asked again: the same answer.
  outcome = qv::ui::RunModal(early, flow);
  EXPECT_EQ(outcome.result, 5);

  // A view that cannot be made counts as no display.
  outcome = qv::ui::RunModal(ModalSession::Create(), flow);
  EXPECT_TRUE(built);
  EXPECT_EQ(outcome.status, ModalStatus::kNoDisplay);
}

TEST(ModalSession, RefreshesFromAWorkerReachTheWindowOnce) {
  auto session = ModalSession::Create();
  std::atomic<bool> shown{false};
  int refreshes = 0;  // GUI thread only
  ProbeView::Hooks hooks;
  hooks.shown = [&] { shown = true; };
  hooks.refreshed = [&] { ++refreshes; };
  ModalOutcome outcome{};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    outcome = qv::ui::RunModal(session, ProbeFlow(hooks));
    returned = true;
  });
  bool up = PumpUntil([&] { return shown.load(); });
  // The GUI thread is busy (joining) while a worker asks for many redraws.
  std::thread([&] {
    for (int i = 0; i < 100; ++i) session->Refresh();
  }).join();
  bool refreshed = PumpUntil([&] { return refreshes > 0; });
  session->Finish(0);
  bool ended = PumpUntil([&] { return returned.load(); });
  waiter.join();
  EXPECT_TRUE(up && refreshed && ended);
  EXPECT_EQ(outcome.status, ModalStatus::kDone);
  EXPECT_EQ(refreshes, 1);
}

// The rule of the dialog templates, worked out by hand: a horizontal unit is
// base x / 4 pixels, a vertical one base y / 8, halves rounded up.
TEST(DialogUnits, TemplateRectanglesInPixels) {
  struct Case {
    qv::ui::DialogBaseUnits font;
    int x, y, w, h;
    qv::ui::PixelRect px;
  };
  const Case cases[] = {
      {qv::ui::kDialogFont8pt, 88, 25, 427, 295, {132, 41, 641, 479}},  // a 640 x 480 picture's frame
      {qv::ui::kDialogFont8pt, 6, 3, 171, 222, {9, 5, 257, 361}},       // a 256 x 360 one's
      {qv::ui::kDialogFont8pt, 39, 10, 85, 111, {59, 16, 128, 180}},    // a 128 x 180 one's
      {qv::ui::kDialogFont8pt, 33, 132, 101, 8, {50, 215, 152, 13}},
      {qv::ui::kDialogFont8pt, 1, 1, 2, 4, {2, 2, 3, 7}},  // 1.5, 1.625, 3, 6.5
      {qv::ui::kDialogFont9pt, 98, 59, 50, 14, {172, 111, 88, 26}},
      {qv::ui::kDialogFont9pt, 0, 0, 320, 200, {0, 0, 560, 375}},
      {qv::ui::kDialogFont9pt, 1, 1, 1, 3, {2, 2, 2, 6}},  // 1.75, 1.875, 1.75, 5.625
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::ui::DialogRect(c.font, c.x, c.y, c.w, c.h), c.px) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(qv::ui::DialogUnitsToPixels(-1, 6, 4), -2);  // halves away from zero both ways
}

// The window active at a call, asked from another thread, becomes the owner
// of a dialog; the owner going first leaves the dialog alone.
TEST(GuiThread, ForegroundWindowOwnsADialogWithoutOwningIt) {
  auto host = std::make_unique<QWidget>();
  host->setWindowTitle("host");
  host->show();
  host->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == host.get(); }));
  std::atomic<qv::ui::WindowId> asked{0};
  std::thread other([&] { asked = qv::ui::ForegroundWindow(); });
  ASSERT_TRUE(PumpUntil([&] { return asked != 0; }));
  other.join();
  EXPECT_EQ(asked.load(), static_cast<qv::ui::WindowId>(host->winId()));
  EXPECT_EQ(qv::ui::ForegroundWindow(), asked.load());  // on the GUI thread itself

  auto dialog = std::make_unique<QDialog>();
  qv::ui::SetOwnerWindow(dialog.get(), asked);
  dialog->show();
  EXPECT_EQ(qv::ui::OwnerWindow(dialog.get()), asked.load());
  EXPECT_EQ(dialog->parentWidget(), nullptr);
  host.reset();
  EXPECT_EQ(qv::ui::OwnerWindow(dialog.get()), 0u);
  EXPECT_TRUE(dialog->isVisible());

  // No owner, or one that is gone: a window of its own.
  auto alone = std::make_unique<QDialog>();
  qv::ui::SetOwnerWindow(alone.get(), asked);
  qv::ui::SetOwnerWindow(alone.get(), 0);
  EXPECT_EQ(qv::ui::OwnerWindow(alone.get()), 0u);
}

TEST(MainLoop, QuitEndsItWithItsCodeAndAbortsOpenWindows) {
  auto session = ModalSession::Create();
  bool gone = false;
  ProbeView::Hooks hooks;
  hooks.shown = [] { qv::ui::Quit(3); };
  hooks.gone = [&] { gone = true; };
  ModalOutcome outcome{};
  std::thread waiter([&] { outcome = qv::ui::RunModal(session, ProbeFlow(hooks)); });
  EXPECT_EQ(qv::ui::RunMainLoop(), 3);
  waiter.join();
  EXPECT_EQ(outcome.status, ModalStatus::kAborted);
  EXPECT_TRUE(gone);
}

}  // namespace
