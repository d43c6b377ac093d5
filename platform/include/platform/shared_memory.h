#pragma once
// Memory shared by the processes of one user under a name: a POSIX shared
// memory object of mode 0600 that must belong to the user. It is zero when
// first made and outlives its processes (until reboot), so what it holds must
// tell live owners from dead ones on its own.
#include <cstddef>
#include <string>

#include "platform/api.h"

namespace qv::dev {

class QV_PLATFORM_API SharedMemory {
 public:
  // name: without '/'; the object is "/<name>.<uid>".
  SharedMemory(const std::string& name, size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Null when the object could not be made, mapped or trusted.
  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Removes the named object of this user; for tests.
  static void Remove(const std::string& name);

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// True while a process of this id exists.
QV_PLATFORM_API bool ProcessAlive(int pid);

}  // namespace qv::dev
