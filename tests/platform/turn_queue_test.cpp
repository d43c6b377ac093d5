// A device taken in turn: who waits gets it in the order they came, and a
// holder that lets go and comes straight back queues behind them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/turn_queue.h"

namespace {

using qv::dev::Claim;
using qv::dev::ClaimInTurn;

// The file standing for a device node; each user opens it for itself.
class TurnQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/turn-queue-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    node_ = name;
  }
  void TearDown() override { ::unlink(node_.c_str()); }

  int Open() const { return ::open(node_.c_str(), O_RDWR | O_CLOEXEC); }
  static Claim Take(int fd, int waitMs) {
    return ClaimInTurn(fd, waitMs, [fd](bool wait) { return qv::dev::TakeFlock(fd, wait); });
  }
  // Byte locks held on the node by others than a fresh description: the
  // holder's and the waiters' places.
  int Places() const {
    int fd = Open();
    int n = 0;
    struct flock fl {};
    for (off_t at = 0; n < 100; at = fl.l_start + fl.l_len, ++n) {
      fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = at;
      if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_len == 0) break;
    }
    ::close(fd);
    return n;
  }
  // Bounded wait until the queue holds n places.
  void AwaitPlaces(int n) const {
    for (int i = 0; i < 3000 && Places() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(n, Places());
  }

  std::string node_;
};

TEST_F(TurnQueue, WaitersTakeItInTheOrderTheyCameAndTheHolderComesBackLast) {
  int holder = Open();
  ASSERT_EQ(Claim::kTaken, Take(holder, 0));
  AwaitPlaces(1);

  // Two waiters in turn, then the holder again; each keeps the device until
  // let go, and notes when it got it.
  std::atomic<int> next{0};
  std::atomic<int> got[3] = {-1, -1, -1};
  std::atomic<bool> letGo[3] = {false, false, false};
  std::vector<std::thread> users;
  auto user = [&](int who, int fd) {
    if (Take(fd, 60000) == Claim::kTaken) got[who] = next++;
    for (int i = 0; i < 6000 && !letGo[who]; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
  };
  for (int who = 0; who < 2; ++who) {
    users.emplace_back(user, who, Open());
    AwaitPlaces(2 + who);
  }
  ::close(holder);
  // Back at once: it may neither take the device nor wait ahead of them.
  int again = Open();
  EXPECT_EQ(Claim::kHeld, Take(again, 0));
  users.emplace_back(user, 2, again);
  for (int who = 0; who < 3; ++who) {
    for (int i = 0; i < 3000 && got[who] < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(who, got[who].load());
    letGo[who] = true;
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(0, Places());
}

// A bound ends the wait in the kernel, also for a thread that blocks every
// signal (as threads that wait for signals themselves do); the thread's mask
// is as it was, with nothing left pending.
TEST_F(TurnQueue, AWaitPastTheBoundLeavesTheQueue) {
  for (bool blocksSignals : {false, true}) {
    SCOPED_TRACE(blocksSignals ? "every signal blocked" : "no signal blocked");
    int holder = Open();
    ASSERT_EQ(Claim::kTaken, Take(holder, 0));
    int waiter = Open();
    Claim got = Claim::kTaken;
    bool maskKept = false, nothingPending = false;
    std::thread t([&] {
      sigset_t all, before, after, pending;
      sigfillset(&all);
      if (blocksSignals) ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
      ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
      got = Take(waiter, 50);
      ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
      maskKept = sigismember(&after, SIGURG) == sigismember(&before, SIGURG);
      nothingPending = ::sigpending(&pending) == 0 && !sigismember(&pending, SIGURG);
    });
    t.join();
    EXPECT_EQ(Claim::kHeld, got);
    EXPECT_TRUE(maskKept);
    EXPECT_TRUE(nothingPending);
    EXPECT_EQ(1, Places());
    ::close(holder);
    EXPECT_EQ(Claim::kTaken, Take(waiter, 0));
    ::close(waiter);
  }
}

// What a thread is doing now: the system call it is blocked in (-1 while it
// runs) and how often it gave up the processor so far.
struct ThreadState {
  long syscall = -1;
  long switches = -1;
};

ThreadState StateOf(pid_t tid) {
  ThreadState st;
  std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sc(task + "/syscall");
  std::string first;
  if (sc >> first && first != "running") st.syscall = std::stol(first);
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) st.switches = std::stol(line.substr(24));
  }
  return st;
}

// A waiter sleeps in the kernel on what it waits for, and is woken by its
// release: seen blocked in a lock call, it does not wake while the holder
// keeps the device, however long that is, with a bound or without.
TEST_F(TurnQueue, AWaiterSleepsInALockCallUntilTheHolderLetsGo) {
  struct Case {
    const char* name;
    int waitMs;
    std::function<Claim(int fd, int waitMs)> take;
  };
  const auto byte = [](int fd, int waitMs) {
    int64_t ticket = 0;
    return qv::dev::ClaimByteInTurn(fd, 1, waitMs, &ticket);
  };
  const std::vector<Case> cases = {
      {"flock, no bound", -1, Take},
      {"flock, bounded", 60000, Take},
      {"byte, no bound", -1, byte},
      {"byte, bounded", 60000, byte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int holder = Open(), waiter = Open();
    ASSERT_EQ(Claim::kTaken, c.take(holder, 0));
    std::atomic<pid_t> tid{0};
    std::atomic<int> got{-1};
    std::thread t([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      got = static_cast<int>(c.take(waiter, c.waitMs));
    });
    ThreadState blocked;
    for (int i = 0; i < 3000; ++i) {
      blocked = tid ? StateOf(tid) : ThreadState{};
      if (blocked.syscall == SYS_fcntl || blocked.syscall == SYS_flock) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(blocked.syscall == SYS_fcntl || blocked.syscall == SYS_flock) << blocked.syscall;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ThreadState later = StateOf(tid);
    EXPECT_EQ(blocked.syscall, later.syscall);
    EXPECT_LE(later.switches - blocked.switches, 1);
    EXPECT_EQ(-1, got.load());
    ::close(holder);
    t.join();
    EXPECT_EQ(static_cast<int>(Claim::kTaken), got.load());
    ::close(waiter);
  }
}

// A lock over the whole node leaves no place to queue at: the claim fails
// instead of going ahead without its turn.
TEST_F(TurnQueue, NoPlaceInTheQueueIsAFailureNotAClaim) {
  int other = Open();
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(0, ::fcntl(other, F_OFD_SETLK, &whole));
  int fd = Open();
  bool tried = false;
  EXPECT_EQ(Claim::kFailed, ClaimInTurn(fd, 1000, [&](bool) { return tried = true; }));
  EXPECT_FALSE(tried);
  ::close(fd);
  ::close(other);
}

}  // namespace
