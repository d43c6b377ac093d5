#pragma once
// A mutex named across processes of one user: flock on a per-user lock file
// plus an in-process recursive mutex. The kernel drops the lock when its
// holder dies, so a crashed holder never blocks the others.
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "platform/api.h"

namespace qv::dev {

class QV_PLATFORM_API NamedMutex {
 public:
  // dir empty: /run/user/<uid> when it is the user's own, else
  // /tmp/.qv-locks-<uid> (created 0700 and checked).
  explicit NamedMutex(const std::string& name, const std::string& dir = {});
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without time-out; recursive for the owning thread.
  void lock();
  void unlock();
  // Takes it only when free; for tests and tools.
  bool try_lock();
  // Path of the lock file; empty when none could be made (then the lock
  // serialises the threads of this process only).
  const std::string& path() const { return path_; }

 private:
  bool reopenIfForked();
  std::recursive_mutex local_;
  std::string path_;
  int fd_ = -1;
  pid_t pid_ = 0;
  int depth_ = 0;
};

}  // namespace qv::dev
