// The window layer in a process that never made an application object, as a
// library sees it: the layer starts a GUI thread of its own at the first window.
#include <gtest/gtest.h>

#include <QLabel>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "platform/ui_qt.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = false;

namespace {

using namespace uitest;

// A window that answers with code once it is up, and notes its thread.
ModalFlow AnsweringFlow(int code, std::atomic<std::thread::id>* guiThread) {
  ModalFlow flow;
  flow.makeView = [code, guiThread](const std::shared_ptr<ModalSession>& s) {
    EXPECT_TRUE(qv::ui::IsGuiThread());
    *guiThread = std::this_thread::get_id();
    auto view = std::make_unique<qv::ui::WidgetView>(std::make_unique<QLabel>(QString::number(code)), s, -4);
    s->Finish(code);
    return view;
  };
  return flow;
}

TEST(PrivateGuiThread, StartsAtTheFirstWindowAndServesEveryThread) {
  EXPECT_FALSE(qv::ui::Headless());
  EXPECT_FALSE(qv::ui::IsGuiThread());

  std::atomic<std::thread::id> gui;
  ModalOutcome first = qv::ui::RunModal(ModalSession::Create(), AnsweringFlow(9, &gui));
  EXPECT_EQ(first.status, ModalStatus::kDone);
  EXPECT_EQ(first.result, 9);
  const std::thread::id guiThread = gui.load();
  EXPECT_NE(guiThread, std::this_thread::get_id());
  EXPECT_FALSE(qv::ui::IsGuiThread());

  constexpr int kThreads = 8;
  std::array<ModalOutcome, kThreads> outcomes{};
  std::array<std::atomic<std::thread::id>, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { outcomes[i] = qv::ui::RunModal(ModalSession::Create(), AnsweringFlow(i, &seen[i])); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i].status, ModalStatus::kDone);
    EXPECT_EQ(outcomes[i].result, i);
    EXPECT_EQ(seen[i].load(), guiThread) << "one GUI thread for the whole process";
  }
}

}  // namespace
