#include "platform/turn_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/device.h"

namespace qv::dev {

namespace {

// Locks looked past, and tickets lost to others, before giving up.
constexpr int kMaxSteps = 4096;

// Whether a description other than fd's holds a lock in [start, start + len)
// (len 0: to the end) that one of type would conflict with (F_WRLCK: any,
// F_RDLCK: write locks only): 1 and that lock, 0 none, -1 the question failed.
int LockedByOthers(int fd, off_t start, off_t len, struct flock& found, short type = F_WRLCK) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return 0;
  found = fl;
  return 1;
}

bool SetLock(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0;
}

bool HeldByAnother(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EACCES; }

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
    if (!HeldByAnother(errno) && errno != EINTR) return 0;
    ++steps;  // another came at the same moment and took it
  }
  return 0;
}

// The place held just ahead of ticket (a write lock below it, the highest
// one): 1 and that lock, 0 none, -1 the question failed. Read locks of other
// waiters are not places and are passed over.
int PlaceAhead(int fd, off_t ticket, struct flock& ahead) {
  int found = 0;
  for (off_t from = kFirstTicket; from < ticket;) {
    struct flock fl {};
    const int r = LockedByOthers(fd, from, ticket - from, fl, F_RDLCK);
    if (r < 0) return -1;
    if (r == 0) break;
    ahead = fl;
    found = 1;
    if (fl.l_len <= 0) break;
    from = fl.l_start + fl.l_len;
  }
  return found;
}

// Whether no lower ticket is held: a read lock over the places ahead, which
// the kernel grants once none of them is held, and which is let go again at
// once. Asked to wait, it sleeps on the place just ahead alone, so a release
// wakes only the one behind it, then looks again. False with errno set as
// fcntl left it.
bool NoneAhead(int fd, off_t ticket, bool wait) {
  if (ticket <= kFirstTicket) return true;
  for (;;) {
    if (SetLock(fd, F_RDLCK, kFirstTicket, ticket - kFirstTicket, false)) {
      SetLock(fd, F_UNLCK, kFirstTicket, ticket - kFirstTicket, false);
      return true;
    }
    if (!wait || !HeldByAnother(errno)) return false;
    struct flock ahead {};
    int r = PlaceAhead(fd, ticket, ahead);
    if (r < 0) return false;
    if (r == 0) continue;  // let go meanwhile
    // Within the places only: the device's own bytes lie below them.
    off_t start = std::max<off_t>(ahead.l_start, kFirstTicket);
    off_t end = ahead.l_len > 0 ? std::min<off_t>(ahead.l_start + ahead.l_len, ticket) : ticket;
    if (!SetLock(fd, F_RDLCK, start, end - start, true)) return false;
    SetLock(fd, F_UNLCK, start, end - start, false);
  }
}

// ---- ending a blocked lock call at a deadline ----

// SIGURG, which nothing sends unasked (its default is to ignore it): the
// timer's signal carries a mark of its own, and any other goes on to the
// handler that was there before.
constexpr int kAlarmSignal = SIGURG;
struct sigaction gPrevious {};
int gMark;

void OnAlarm(int sig, siginfo_t* info, void* context) {
  if (info && info->si_code == SI_TIMER && info->si_value.sival_ptr == &gMark) return;  // it only ends a wait
  const int saved = errno;
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction) gPrevious.sa_sigaction(sig, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
  }
  errno = saved;
}

// The handler in place, without SA_RESTART so that a blocked lock call ends;
// put back when someone replaced it since.
bool AlarmHandlerInPlace() {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  struct sigaction now {};
  if (::sigaction(kAlarmSignal, nullptr, &now) != 0) return false;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnAlarm) return true;
  struct sigaction mine {};
  mine.sa_sigaction = OnAlarm;
  mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&mine.sa_mask);
  gPrevious = now;
  return ::sigaction(kAlarmSignal, &mine, nullptr) == 0;
}

// A timer of the calling thread's own that interrupts its blocked lock calls
// (EINTR) from the deadline on. It fires again every millisecond past the
// deadline: a signal that came just before a call blocked cannot leave the
// call blocked. Made only when a wait has to block.
class DeadlineAlarm {
 public:
  explicit DeadlineAlarm(int64_t deadlineMs) : deadline_(deadlineMs) {}
  ~DeadlineAlarm() {
    if (!armed_) return;
    ::timer_delete(timer_);  // drops a signal of it still pending
    if (unblocked_) ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

  // False when no timer could be had: then no call may block.
  bool arm() {
    if (armed_ || deadline_ < 0) return true;
    if (!AlarmHandlerInPlace()) return false;
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = kAlarmSignal;
    ev.sigev_value.sival_ptr = &gMark;
    ev._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return false;
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(deadline_ / 1000);
    when.it_value.tv_nsec = static_cast<long>(deadline_ % 1000) * 1000000;
    when.it_interval.tv_nsec = 1000000;
    if (::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) != 0) {
      ::timer_delete(timer_);
      return false;
    }
    armed_ = true;
    // A thread that blocks the signal (to wait for signals itself) gets it
    // for the wait alone.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, kAlarmSignal);
    if (::pthread_sigmask(SIG_UNBLOCK, &alarm, &mask_) == 0) unblocked_ = sigismember(&mask_, kAlarmSignal) == 1;
    return true;
  }

 private:
  int64_t deadline_;
  timer_t timer_{};
  sigset_t mask_{};
  bool armed_ = false;
  bool unblocked_ = false;
};

}  // namespace

Claim ClaimInTurn(int fd, int waitMs, const TakeClaim& take, int64_t* kept) {
  const int64_t deadline = waitMs < 0 ? -1 : SteadyMs() + waitMs;
  const off_t ticket = TakeTicket(fd);
  if (ticket == 0) return Claim::kFailed;
  Claim c = Claim::kFailed;
  {
    DeadlineAlarm alarm(deadline);
    // First without blocking, as most claims find no one; then blocked in
    // the kernel until the places ahead are let go and the claim is free, so
    // the one given the device is woken by its release.
    for (bool wait = false;;) {
      if (NoneAhead(fd, ticket, wait) && take(wait)) {
        c = Claim::kTaken;
        break;
      }
      const int e = errno;
      const bool past = deadline >= 0 && SteadyMs() >= deadline;
      if (e == EINTR && !past) continue;  // another signal: wait on
      if (e == EINTR) {
        c = Claim::kHeld;
        break;
      }
      if (!HeldByAnother(e)) break;
      // Held, and either no wait was asked for, the time is up, or the
      // claim cannot be waited for.
      if (wait || waitMs == 0 || past) {
        c = Claim::kHeld;
        break;
      }
      if (!alarm.arm()) break;
      wait = true;
    }
  }
  // The ticket stays with the claim: who comes now queues behind it.
  if (c == Claim::kTaken) {
    if (kept) *kept = ticket;
  } else {
    LockByte(fd, ticket, false);
  }
  return c;
}

Claim ClaimByteInTurn(int fd, int64_t at, int waitMs, int64_t* ticket) {
  int64_t kept = 0;
  Claim c = ClaimInTurn(fd, waitMs, [&](bool wait) { return LockByte(fd, at, true, wait); }, &kept);
  if (c == Claim::kTaken) *ticket = kept;
  return c;
}

void EndTurn(int fd, int64_t ticket) {
  if (ticket >= kFirstTicket) LockByte(fd, ticket, false);
}

bool LockByte(int fd, int64_t at, bool lock, bool wait) {
  return SetLock(fd, lock ? F_WRLCK : F_UNLCK, static_cast<off_t>(at), 1, lock && wait);
}

bool TakeFlock(int fd, bool wait) { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0; }

}  // namespace qv::dev
