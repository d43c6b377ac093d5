// The window layer without a display: the same flows run without windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ui.h"
#include "ui_test.h"

extern const bool kInitOnMainThread = false;

namespace {

using namespace uitest;

TEST(Headless, FlowsRunWithoutWindows) {
  ASSERT_TRUE(qv::ui::Headless());
  EXPECT_FALSE(qv::ui::IsGuiThread());
  EXPECT_FALSE(qv::ui::Post([] {}));
  EXPECT_EQ(qv::ui::ForegroundWindow(), 0u);  // a dialog then has no owner

  std::atomic<bool> built{false};
  ModalFlow flow = NoViewFlow(built);

  // A flow only a user can end is answered at once.
  ModalOutcome outcome = qv::ui::RunModal(ModalSession::Create(), flow);
  EXPECT_EQ(outcome.status, ModalStatus::kNoDisplay);

  // A flow that a worker ends is waited for, as with a window.
  flow.endsWithoutWindow = true;
  auto session = ModalSession::Create();
  std::thread worker([session] { session->Finish(-4); });
  outcome = qv::ui::WaitModal(session, flow);
  worker.join();
  EXPECT_EQ(outcome.status, ModalStatus::kDone);
  EXPECT_EQ(outcome.result, -4);
  EXPECT_FALSE(built);
}

TEST(Headless, QuitFromAnotherThreadEndsTheMainLoop) {
  int argc = 1;
  char name[] = "ui_headless_test";
  char* argv[] = {name, nullptr};
  EXPECT_FALSE(qv::ui::Init(argc, argv, qv::ui::InitOptions{}));
  std::thread quitter([] { qv::ui::Quit(7); });
  EXPECT_EQ(qv::ui::RunMainLoop(), 7);
  quitter.join();
}

}  // namespace
