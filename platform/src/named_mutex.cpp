#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/turn_queue.h"

namespace qv::dev {

namespace {

// The byte whose lock is the mutex itself; the turns lie above kFirstTicket.
constexpr int64_t kHeldByte = 0;

// Every description this process locks through, so that a child of fork can
// drop its copies: an inherited copy would keep a dead holder's locks alive.
// The one mutex also guards the holder fields of every NamedMutex.
struct Registry {
  std::mutex mu;
  std::vector<int> fds;
  uint64_t generation = 0;  // counts the forks this process came through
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
                       ++g.generation;
                       g.mu.unlock();
                     });
    return made;
  }();
  return *r;
}

// Called with Reg().mu held.
void Forget(Registry& r, int fd) {
  auto it = std::find(r.fds.begin(), r.fds.end(), fd);
  if (it == r.fds.end()) return;
  r.fds.erase(it);
  ::close(fd);
}

int OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A description of the lock file of this waiter's own, registered; -1 when
// none can be had. Called with Reg().mu held, so no fork copies it unlisted.
int OpenTurn(Registry& r, int lockFile) {
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", lockFile);
  int fd = ::open(self, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  try {
    r.fds.push_back(fd);
  } catch (...) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name, const std::string& dir) {
  const std::string d = dir.empty() ? qv::fs::UserPrivateFolder() : dir;
  if (!qv::fs::ClosedDirectory(d) || name.empty() || name.find('/') != std::string::npos) return;
  path_ = d + "/" + name + ".lock";
  fd_ = OpenLockFile(path_);
}

NamedMutex::~NamedMutex() {
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mu);
    if (depth_ > 0 && generation_ == r.generation) Forget(r, holdFd_);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool NamedMutex::lock() { return acquire(-1); }

bool NamedMutex::try_lock() { return acquire(0); }

bool NamedMutex::acquire(int waitMs) {
  if (fd_ < 0) return false;
  Registry& r = Reg();
  int fd;
  {
    std::lock_guard<std::mutex> g(r.mu);
    // A hold that came through fork is the parent's: the child has none.
    if (depth_ > 0 && generation_ != r.generation) depth_ = 0;
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return true;
    }
    fd = OpenTurn(r, fd_);
    if (fd < 0) return false;
  }
  // The held byte decides between two that both found no one ahead.
  int64_t ticket = 0;
  Claim c = ClaimByteInTurn(fd, kHeldByte, waitMs, &ticket);
  std::lock_guard<std::mutex> g(r.mu);
  if (c != Claim::kTaken) {
    Forget(r, fd);
    return false;
  }
  owner_ = std::this_thread::get_id();
  generation_ = r.generation;
  depth_ = 1;
  holdFd_ = fd;
  ticket_ = ticket;
  return true;
}

void NamedMutex::unlock() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (generation_ != r.generation) {  // the parent's hold; fork closed the copy
    depth_ = 0;
    return;
  }
  if (--depth_ > 0) return;
  // Explicitly, not by close alone: a description also held elsewhere
  // would keep its locks.
  LockByte(holdFd_, kHeldByte, false);
  EndTurn(holdFd_, ticket_);
  Forget(r, holdFd_);
  holdFd_ = -1;
  owner_ = {};
}

}  // namespace qv::dev
