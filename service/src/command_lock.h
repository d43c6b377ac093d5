#pragma once
// The process-wide lock of a group of commands (the card commands, the face
// commands, the camera previews). Its queue is bounded: a request that would
// wait behind too many others is answered busy at once, so requests queued on
// one lock cannot take every connection of the server.
#include <condition_variable>
#include <mutex>

namespace selvane {

class CommandLock {
 public:
  // Requests that may wait while one holds the lock.
  static constexpr int kDefaultMaxWaiting = 8;
  explicit CommandLock(int maxWaiting = kDefaultMaxWaiting) : maxWaiting_(maxWaiting) {}
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;

  // Takes the lock, waiting for it; false at once when maxWaiting requests
  // wait already.
  bool Enter();
  void Leave();

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
  int waiting_ = 0;
  const int maxWaiting_;
};

// Holds a CommandLock for a scope when it could be had.
class CommandLockHold {
 public:
  explicit CommandLockHold(CommandLock& lock) : lock_(lock), held_(lock.Enter()) {}
  ~CommandLockHold() {
    if (held_) lock_.Leave();
  }
  CommandLockHold(const CommandLockHold&) = delete;
  CommandLockHold& operator=(const CommandLockHold&) = delete;
  // False: the command answers kBusy.
  explicit operator bool() const { return held_; }

 private:
  CommandLock& lock_;
  const bool held_;
};

}  // namespace selvane
