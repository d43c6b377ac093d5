/*
 * Lends out one flag under a mutex, with a bounded count of sleeping waiters.
 */
#include "command_lock.h"

namespace selvane {

bool CommandLock::Enter() {
  std::unique_lock<std::mutex> lock(m_);
  if (held_) {
    if (waiting_ >= maxWaiting_) return false;
    ++waiting_;
    free_.wait(lock, [this] { return !held_; });
    --waiting_;
  }
  held_ = true;
  return true;
}

void CommandLock::Leave() {
  {
    std::lock_guard<std::mutex> lock(m_);
    held_ = false;
  }
  // A newcomer may enter first; the woken waiter then sleeps again.
  free_.notify_one();
}

}  // namespace selvane
