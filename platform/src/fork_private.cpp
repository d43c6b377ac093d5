/*
 * Keeps one process-wide list of descriptors that a child of fork must not keep. Opening adds to
 * the list and closing removes from it, while the fork handlers hold its mutex across the fork.
 * The child then closes what is listed, empties the list and raises the generation, by which
 * OwnDescription sees that its number is stale.
 */
#include "fork_private.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace qv::dev::detail {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<int> fds;
  std::atomic<uint64_t> generation{0};
};

Registry& Reg() {
  // Never destroyed: fork handlers may run after static destructors.
  static Registry* r = [] {
    auto* made = new Registry;
    ::pthread_atfork([] { Reg().mu.lock(); }, [] { Reg().mu.unlock(); },
                     [] {
                       Registry& g = Reg();
                       for (int fd : g.fds) ::close(fd);
                       g.fds.clear();
                       g.generation.fetch_add(1, std::memory_order_relaxed);
                       g.mu.unlock();
                     });
    return made;
  }();
  return *r;
}

int Keep(int fd) {
  if (fd < 0) return -1;
  try {
    Reg().fds.push_back(fd);
  } catch (...) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

}  // namespace

std::mutex& ForkPrivateMutex() { return Reg().mu; }

int OpenForkPrivate(const char* path, int flags) { return Keep(::open(path, flags | O_CLOEXEC)); }

int ReopenForkPrivate(int fd, int flags) {
  char self[48];
  // Opening through /proc makes a new open file description; dup would share the old one and its
  // locks.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return OpenForkPrivate(self, flags);
}

void CloseForkPrivate(int fd) {
  auto& fds = Reg().fds;
  auto it = std::find(fds.begin(), fds.end(), fd);
  // A number no longer listed is left alone.
  if (it == fds.end()) return;
  fds.erase(it);
  ::close(fd);
}

uint64_t ForkGeneration() { return Reg().generation.load(std::memory_order_relaxed); }

OwnDescription::~OwnDescription() {
  std::lock_guard<std::mutex> g(ForkPrivateMutex());
  if (fd_ >= 0 && current()) CloseForkPrivate(fd_);
}

}  // namespace qv::dev::detail
