#pragma once
// Descriptions that belong to this process alone (platform-internal). Locks
// live on an open file description, and a child of fork shares the parent's:
// a copy left open in a child would keep the locks of a holder that died. So
// every description that locks is opened here, and a child of fork closes its
// copies before it runs on.
#include <cstdint>
#include <mutex>

namespace qv::dev::detail {

// Guards the list, and may guard what the callers keep beside their
// descriptions; fork waits for it, so a child never sees a half-made change.
std::mutex& ForkPrivateMutex();
// Opens path as a new description of this process's own (O_CLOEXEC added);
// -1 with errno set when it cannot. With ForkPrivateMutex() held.
int OpenForkPrivate(const char* path, int flags);
// A new description of what fd is open on, through /proc; -1 with errno set
// when there is none (a socket, or no /proc). With ForkPrivateMutex() held.
int ReopenForkPrivate(int fd, int flags);
// Closes one of them. With ForkPrivateMutex() held.
void CloseForkPrivate(int fd);
// How many forks this process came through: descriptions opened in an
// earlier generation are closed, and their numbers may name other files now.
uint64_t ForkGeneration();

// One such description, opened when first asked for; one that came through
// fork was the parent's, closed by then, and another is opened.
class OwnDescription {
 public:
  OwnDescription() = default;
  OwnDescription(const OwnDescription&) = delete;
  OwnDescription& operator=(const OwnDescription&) = delete;
  ~OwnDescription();
  // The description, from open() when this generation has none; -1 when none
  // can be had. With ForkPrivateMutex() held, under which open() runs.
  template <class Open>
  int get(Open open) {
    if (!current()) {
      fd_ = -1;
      generation_ = ForkGeneration();
    }
    if (fd_ < 0) fd_ = open();
    return fd_;
  }
  // False in a child of fork until get() is called again.
  bool current() const { return generation_ == ForkGeneration(); }

 private:
  int fd_ = -1;
  uint64_t generation_ = ForkGeneration();
};

}  // namespace qv::dev::detail
