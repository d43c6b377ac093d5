#pragma once
// A mutex named across the processes of one user: byte-range locks on a
// per-user lock file, taken in turn (turn_queue.h) through an open file
// description of each waiter's own, so threads and processes alike get it in
// the order they asked. The kernel drops the locks of a holder that dies, so
// a crashed holder never blocks the others. A lock file that cannot be had
// safely leaves the mutex unusable: it then refuses to lock, never keeping
// out only this process's threads.
#include <cstdint>
#include <string>
#include <thread>

#include "platform/api.h"

namespace qv::dev {

class QV_PLATFORM_API NamedMutex {
 public:
  // dir empty: the user's private folder (qv::fs::UserPrivateFolder), never
  // one that another user could make first. The folder must be the user's
  // alone; without one (no session, no home of its own) the mutex is
  // unusable.
  explicit NamedMutex(const std::string& name, const std::string& dir = {});
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Whether it keeps other processes out: its lock file is open.
  bool usable() const { return fd_ >= 0; }
  // Waits in turn without time-out; recursive for the owning thread. False,
  // with nothing taken, when the mutex is unusable or the turn could not be
  // kept; then the caller must not go on as if it held it.
  [[nodiscard]] bool lock();
  // Takes it only when free and no one waits; for tests and tools.
  [[nodiscard]] bool try_lock();
  void unlock();
  // Path of the lock file; empty when the name or folder was refused.
  const std::string& path() const { return path_; }

  // Holds the mutex for one scope; false when it could not be had.
  class Hold {
   public:
    explicit Hold(NamedMutex& m) : m_(m.lock() ? &m : nullptr) {}
    ~Hold() {
      if (m_) m_->unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return m_ != nullptr; }

   private:
    NamedMutex* m_;
  };

 private:
  bool acquire(int waitMs);

  std::string path_;
  int fd_ = -1;  // the lock file; never locked through, only opened again
  // The holder of this process; guarded by the platform's fork-private mutex.
  std::thread::id owner_;
  uint64_t generation_ = 0;  // fork generation the hold belongs to
  int depth_ = 0;
  int holdFd_ = -1;
  int64_t ticket_ = 0;
};

}  // namespace qv::dev
