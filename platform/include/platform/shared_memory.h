#pragma once
// Memory shared by the processes of one user under a name: the file
// <name>.state in the user's private folder (qv::fs::UserPrivateFolder), which
// no other user can make first, mapped by every process that opens it. The
// file must be the user's own, mode 0600, with no other name. It is zero when
// first made in a boot: a file left from an earlier boot (one in a home
// outlives a reboot) is cleared before use, since the ids of the processes it
// names may belong to others by now. Within a boot it outlives its processes,
// so what it holds must tell live owners from dead ones on its own.
#include <cstddef>
#include <string>

#include "platform/api.h"

namespace qv::dev {

class QV_PLATFORM_API SharedMemory {
 public:
  // name: without '/'. dir: the folder of the file; empty for the user's
  // private folder. A folder that is not the user's alone is refused.
  SharedMemory(const std::string& name, size_t size, const std::string& dir = {});
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Null when the file could not be had, trusted or mapped; then nothing is
  // shared and the caller must not go on as if it were.
  void* data() const { return map_ ? static_cast<char*>(map_) + kHeaderSize : nullptr; }
  size_t size() const { return size_; }
  // The file; empty when the name or folder was refused.
  // Removes the named file of this user; for tests.
  static void Remove(const std::string& name, const std::string& dir = {});

  // The size of the file's header, which holds the boot it was made in.
  static constexpr size_t kHeaderSize = 64;

 private:
  void* map_ = nullptr;  // the header, then the data
  size_t size_ = 0;
};

// True while a process of this id exists.
QV_PLATFORM_API bool ProcessAlive(int pid);

}  // namespace qv::dev
