#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "fork_private.h"
#include "platform/files.h"
#include "platform/turn_queue.h"

namespace qv::dev {

namespace {

// The byte whose lock is the mutex itself; the turns lie above kFirstTicket.
constexpr int64_t kHeldByte = 0;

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

}  // namespace

NamedMutex::NamedMutex(const std::string& name, const std::string& dir) {
  const std::string d = dir.empty() ? qv::fs::UserPrivateFolder() : dir;
  if (!qv::fs::ClosedDirectory(d) || name.empty() || name.find('/') != std::string::npos) return;
  path_ = d + "/" + name + ".lock";
  fd_ = OpenLockFile(path_);
}

NamedMutex::~NamedMutex() {
  {
    std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
    if (depth_ > 0 && generation_ == detail::ForkGeneration()) detail::CloseForkPrivate(holdFd_);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool NamedMutex::lock() { return acquire(-1); }

bool NamedMutex::try_lock() { return acquire(0); }

bool NamedMutex::acquire(int waitMs) {
  if (fd_ < 0) return false;
  int fd;
  {
    std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
    // A hold that came through fork is the parent's: the child has none.
    if (depth_ > 0 && generation_ != detail::ForkGeneration()) depth_ = 0;
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
      ++depth_;
      return true;
    }
    // A description of this waiter's own, which a child of fork does not
    // keep (an inherited copy would keep a dead holder's locks alive).
    fd = detail::ReopenForkPrivate(fd_, O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
  }
  // The held byte decides between two that both found no one ahead.
  int64_t ticket = 0;
  Claim c = ClaimByteInTurn(fd, kHeldByte, waitMs, &ticket);
  std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
  if (c != Claim::kTaken) {
    detail::CloseForkPrivate(fd);
    return false;
  }
  owner_ = std::this_thread::get_id();
  generation_ = detail::ForkGeneration();
  depth_ = 1;
  holdFd_ = fd;
  ticket_ = ticket;
  return true;
}

void NamedMutex::unlock() {
  std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (generation_ != detail::ForkGeneration()) {  // the parent's hold; fork closed the copy
    depth_ = 0;
    return;
  }
  if (--depth_ > 0) return;
  // Explicitly, not by close alone: a description also held elsewhere
  // would keep its locks.
  LockByte(holdFd_, kHeldByte, false);
  EndTurn(holdFd_, ticket_);
  detail::CloseForkPrivate(holdFd_);
  holdFd_ = -1;
  owner_ = {};
}

}  // namespace qv::dev
