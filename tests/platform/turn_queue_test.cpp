// A device taken in turn: who waits gets it in the order they came, and a
// holder that lets go and comes straight back queues behind them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    return ClaimInTurn(fd, waitMs, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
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

TEST_F(TurnQueue, AWaitPastTheBoundLeavesTheQueue) {
  int holder = Open();
  ASSERT_EQ(Claim::kTaken, Take(holder, 0));
  int waiter = Open();
  EXPECT_EQ(Claim::kHeld, Take(waiter, 50));
  EXPECT_EQ(1, Places());
  ::close(holder);
  EXPECT_EQ(Claim::kTaken, Take(waiter, 0));
  ::close(waiter);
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
  EXPECT_EQ(Claim::kFailed, ClaimInTurn(fd, 1000, [&] { return tried = true; }));
  EXPECT_FALSE(tried);
  ::close(fd);
  ::close(other);
}

}  // namespace
