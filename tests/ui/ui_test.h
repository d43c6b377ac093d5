#pragma once
// Shared by the window tests (their main is ui_test_main.cpp).
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/ui.h"

// Set by each test program: whether it starts the layer the way the program
// does (Init on the main thread) or uses it the way a library does.
extern const bool kInitOnMainThread;

namespace uitest {

using qv::ui::ModalFlow;
using qv::ui::ModalOutcome;
using qv::ui::ModalSession;
using qv::ui::ModalStatus;

// A flow whose window cannot be made; built tells whether that was tried.
inline ModalFlow NoViewFlow(std::atomic<bool>& built) {
  ModalFlow flow;
  flow.makeView = [&built](const std::shared_ptr<ModalSession>&) -> std::unique_ptr<qv::ui::View> {
    built = true;
    return nullptr;
  };
  return flow;
}

// Waits until cond holds, running the GUI thread's events when this thread
// is it; false after 10 s.
inline bool PumpUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (qv::ui::IsGuiThread()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace uitest
