#pragma once
// Shared by the window tests (their main is ui_test_main.cpp).
#include <atomic>
#include <memory>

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

}  // namespace uitest
