#include "platform/turn_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/device.h"

namespace qv::dev {

namespace {

// How often the first in line looks whether the holder let go.
constexpr int kPollMs = 2;
// Locks looked past, and tickets lost to others, before giving up.
constexpr int kMaxSteps = 4096;

// Whether a description other than fd's holds a lock in [start, start + len)
// (len 0: to the end): 1 and that lock, 0 none, -1 the question failed.
int LockedByOthers(int fd, off_t start, off_t len, struct flock& found) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return 0;
  found = fl;
  return 1;
}

// A ticket above every one held now; 0 when none could be had.
off_t TakeTicket(int fd) {
  for (int steps = 0; steps < kMaxSteps;) {
    off_t next = kFirstTicket;
    struct flock found {};
    int r;
    while ((r = LockedByOthers(fd, next, 0, found)) == 1) {
      // A lock to the end of the file leaves no room above it.
      if (found.l_len <= 0 || ++steps >= kMaxSteps) return 0;
      next = std::max(next, found.l_start + found.l_len);
    }
    if (r < 0) return 0;
    if (LockByte(fd, next, true)) return next;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return 0;
    ++steps;  // another came at the same moment and took it
  }
  return 0;
}

}  // namespace

Claim ClaimInTurn(int fd, int waitMs, const std::function<bool()>& take, int64_t* kept) {
  const int64_t deadline = waitMs < 0 ? -1 : SteadyMs() + waitMs;
  const off_t ticket = TakeTicket(fd);
  if (ticket == 0) return Claim::kFailed;
  for (;;) {
    struct flock found {};
    int ahead = ticket > kFirstTicket ? LockedByOthers(fd, kFirstTicket, ticket - kFirstTicket, found) : 0;
    if (ahead < 0) break;
    // The ticket stays with the claim: who comes now queues behind it.
    if (ahead == 0 && take()) {
      if (kept) *kept = ticket;
      return Claim::kTaken;
    }
    if (deadline >= 0 && SteadyMs() >= deadline) {
      LockByte(fd, ticket, false);
      return Claim::kHeld;
    }
    SleepMs(kPollMs);
  }
  LockByte(fd, ticket, false);
  return Claim::kFailed;
}

Claim ClaimByteInTurn(int fd, int64_t at, int waitMs, int64_t* ticket) {
  // An error taking the byte ends the wait as if taken; the turn is given back below.
  bool failed = false;
  int64_t kept = 0;
  Claim c = ClaimInTurn(
      fd, waitMs,
      [&] {
        if (LockByte(fd, at, true)) return true;
        failed = errno != EAGAIN && errno != EACCES && errno != EINTR;
        return failed;
      },
      &kept);
  if (c != Claim::kTaken) return c;
  if (failed) {
    EndTurn(fd, kept);
    return Claim::kFailed;
  }
  *ticket = kept;
  return c;
}

void EndTurn(int fd, int64_t ticket) {
  if (ticket >= kFirstTicket) LockByte(fd, ticket, false);
}

bool LockByte(int fd, int64_t at, bool lock) {
  struct flock fl {};
  fl.l_type = lock ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace qv::dev
