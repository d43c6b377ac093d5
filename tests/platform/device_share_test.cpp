// A device's share: its users take turns by a lock on the node itself, in the
// order they came, and share a mark that only those who may write the node
// can move, whoever came first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_share.h"
#include "platform/hid.h"
#include "platform/turn_queue.h"
#include "../sim/device_node.h"

namespace {

namespace fs = std::filesystem;
using qv::dev::ShareDeviceNode;
using qv::dev::TakeResult;

constexpr gid_t kNogroup = 65534;

// A regular file stands for the device node.
class DeviceShare : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("device_share_test." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    node_ = (root_ / "node").string();
    int fd = ::open(node_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    fs::remove_all(root_);
  }
  std::unique_ptr<qv::dev::DeviceShare> open() {
    int fd = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return ShareDeviceNode(node_, fd);
  }
  fs::path root_;
  std::string node_;
  std::vector<int> fds_;
};

TEST_F(DeviceShare, HandlesOfOneNodeTakeTurnsAndShareTheMark) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->take(-1), TakeResult::Taken);
  EXPECT_TRUE(a->held());
  EXPECT_EQ(b->take(0), TakeResult::TimedOut);
  EXPECT_EQ(b->take(20), TakeResult::TimedOut);
  qv::dev::DeviceMark first, seen;
  ASSERT_TRUE(a->mark(&first));
  // A child of fork has a share of its own: the parent's lock is not its.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(!a->held() && a->take(0) == TakeResult::TimedOut ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  a->give();
  EXPECT_FALSE(a->held());
  ASSERT_EQ(b->take(0), TakeResult::Taken);
  ASSERT_TRUE(b->lastMark(&seen));
  EXPECT_EQ(seen, first);
  // Marks made one right after the other still differ.
  qv::dev::DeviceMark second, third;
  ASSERT_TRUE(b->mark(&second));
  ASSERT_TRUE(b->mark(&third));
  EXPECT_FALSE(second == first);
  EXPECT_FALSE(third == second);
  ASSERT_TRUE(a->lastMark(&seen));
  EXPECT_EQ(seen, third);
  b->give();
}

// Waiters get the device in the order they came, with a bound or without,
// and a holder that gives it and asks again at once queues behind them
// instead of taking it back first.
TEST_F(DeviceShare, WaitersAndAHolderAskingAgainTakeItInOrder) {
  for (int waitMs : {-1, 60000}) {
    SCOPED_TRACE(waitMs);
    auto holder = open(), first = open(), second = open();
    ASSERT_TRUE(holder && first && second);
    ASSERT_EQ(holder->take(waitMs), TakeResult::Taken);
    std::mutex m;
    std::vector<std::string> order;
    auto wait = [&](qv::dev::DeviceShare* share, const char* name) {
      if (share->take(waitMs) != TakeResult::Taken) return;
      {
        std::lock_guard<std::mutex> l(m);
        order.push_back(name);
      }
      share->give();
    };
    // The holder's ticket is the first; each waiter is in line once it
    // holds the next one.
    int probe = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    auto awaitTicket = [probe](off_t at) {
      for (int i = 0; i < 10000; ++i) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = at;
        fl.l_len = 1;
        if (::fcntl(probe, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    std::thread w1(wait, first.get(), "first");
    EXPECT_TRUE(awaitTicket(qv::dev::kFirstTicket + 1));
    std::thread w2(wait, second.get(), "second");
    EXPECT_TRUE(awaitTicket(qv::dev::kFirstTicket + 2));
    ::close(probe);
    holder->give();
    if (holder->take(waitMs) == TakeResult::Taken) {
      {
        std::lock_guard<std::mutex> l(m);
        order.push_back("holder");
      }
      holder->give();
    }
    w1.join();
    w2.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "holder"}));
  }
}

// A key's node as udev makes it (sim/device_node.h). The people are ids no
// account has.
struct Person {
  const char* name;
  uid_t uid;
  std::vector<gid_t> groups;
};

// What a person's step came to, sent back by the child that took it.
struct Step {
  bool opens = false;   // may open the node for reading and writing
  bool marked = false;  // could mark it
  bool read = false;    // could read its mark
  qv::dev::DeviceMark mark, last;
};

class NodeUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes, access lists and other users need root";
    const unsigned base = 2000000000u + 8u * static_cast<unsigned>(::getpid() % 100000);
    group_ = static_cast<gid_t>(base);
    seat_ = {"the logged-in user", base + 1, {}};
    second_ = {"a second person", base + 2, {}};
    member_ = {"a member of the node's group", base + 3, {group_}};
    root_ = {"root", 0, {}};
    stranger_ = {"a user who may not open the node", base + 4, {}};
    dir_ = fs::path(::testing::TempDir()) / ("device_share_nodes." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
    node_ = (dir_ / "key").string();
    if (!sim::MakeKeyNode(node_, group_, seat_.uid))
      GTEST_SKIP() << "no device node with an access list can be made here: " << std::strerror(errno);
    // Opened before anyone loses the right to: a process that opened the
    // node keeps its descriptor whatever the node's rights become.
    fd_ = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) GTEST_SKIP() << "the node cannot be opened here (nodev?): " << std::strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // p's step in a child of its own, through the descriptor opened before:
  // the device taken, marked when asked, its mark read.
  Step step(const Person& p, bool mark) {
    int out[2];
    Step s;
    if (::pipe(out) != 0) return s;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      Step r;
      if (p.uid == 0 || (::setgroups(p.groups.size(), p.groups.data()) == 0 && ::setgid(kNogroup) == 0 &&
                         ::setuid(p.uid) == 0)) {
        int own = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
        r.opens = own >= 0;
        if (own >= 0) ::close(own);
        auto share = ShareDeviceNode(node_, fd_);
        if (share && share->take(-1) == TakeResult::Taken) {
          if (mark) r.marked = share->mark(&r.mark);
          r.read = share->lastMark(&r.last);
          share->give();
        }
      }
      ::_exit(::write(out[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    ::close(out[1]);
    if (pid > 0) {
      if (::read(out[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = Step{};
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    return s;
  }

  // p may use the node: it marks, and the mark is new and everyone's.
  void marks(const Person& p, qv::dev::DeviceMark* previous) {
    SCOPED_TRACE(p.name);
    Step s = step(p, true);
    EXPECT_TRUE(s.opens);
    ASSERT_TRUE(s.marked);
    EXPECT_FALSE(s.mark == *previous);
    // Whoever may open the node now sees the mark; whoever may not cannot
    // take the device to look.
    for (const Person* q : {&seat_, &second_, &member_, &root_, &stranger_}) {
      SCOPED_TRACE(q->name);
      Step seen = step(*q, false);
      EXPECT_EQ(seen.read, seen.opens);
      if (seen.opens) {
        EXPECT_EQ(seen.last, s.mark);
      }
    }
    *previous = s.mark;
  }

  // p may not use the node now: even through a descriptor opened before, it
  // cannot take the device or mark it, and the mark stays as it was.
  void refused(const Person& p, const qv::dev::DeviceMark& current) {
    SCOPED_TRACE(p.name);
    Step s = step(p, true);
    EXPECT_FALSE(s.opens);
    EXPECT_FALSE(s.marked);
    Step seen = step(root_, false);
    EXPECT_TRUE(seen.read);
    EXPECT_EQ(seen.last, current);
  }

  gid_t group_ = 0;
  Person seat_, second_, member_, root_, stranger_;
  fs::path dir_;
  std::string node_;
  int fd_ = -1;
};

// Every user who may open the node shares its mark, in any order; one who
// may not changes nothing.
TEST_F(NodeUsers, EveryoneWhoMayOpenTheNodeSharesItsMarkWhoeverCameFirst) {
  const std::vector<const Person*> orders[] = {
      {&seat_, &member_, &root_},
      {&root_, &seat_},
      {&member_, &seat_},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(std::string("first: ") + order.front()->name);
    qv::dev::DeviceMark current;
    for (const Person* p : order) marks(*p, &current);
    refused(stranger_, current);
  }
}

// The access list moves to a second person: they share the mark at once,
// the first one's descriptor can no longer move it, and the mark the first
// one set while they could still counts for everyone else.
TEST_F(NodeUsers, TheAccessListMovingToASecondPersonMovesTheRightToMark) {
  qv::dev::DeviceMark current;
  marks(member_, &current);
  const qv::dev::DeviceMark members = current;
  refused(second_, current);
  marks(seat_, &current);
  ASSERT_TRUE(sim::GiveNodeAccess(node_, second_.uid));
  Step seen = step(member_, false);
  EXPECT_EQ(seen.last, current);
  EXPECT_FALSE(seen.last == members);
  refused(seat_, current);
  marks(second_, &current);
  marks(member_, &current);
  refused(seat_, current);
}

// A user who may not open the node tries what they can reach: a touch of the
// node by name and through a descriptor that needs no right. The mark stays.
TEST_F(NodeUsers, AUserWhoMayNotOpenTheNodeCannotMoveTheMark) {
  qv::dev::DeviceMark current;
  marks(seat_, &current);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(stranger_.uid) == 0;
    int path = ::open(node_.c_str(), O_PATH | O_CLOEXEC);
    ok = ok && ::utimensat(AT_FDCWD, node_.c_str(), nullptr, 0) != 0 && path >= 0 &&
         ::utimensat(path, "", nullptr, AT_EMPTY_PATH) != 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  refused(stranger_, current);
  marks(member_, &current);
}


// A holder that forked a child which never touches the device, then died:
// the next user gets the device while that child still lives with copies of
// all the holder's descriptors. For the key's and the fingerprint readers'
// share of a node, the simulators' stand-in, and the card reader's claim.
TEST_F(DeviceShare, TheHoldersDeathFreesTheDeviceWhateverItsChildrenDo) {
  struct Case {
    const char* name;
    // Opens a handle of the device; the function takes it, waiting up to waitMs.
    std::function<std::function<bool(int waitMs)>()> open;
  };
  const std::vector<Case> cases = {
      {"node share",
       [this] {
         std::shared_ptr<qv::dev::DeviceShare> share = open();
         return [share](int waitMs) { return share && share->take(waitMs) == TakeResult::Taken; };
       }},
      {"stand-in share",
       [this] {
         std::shared_ptr<qv::dev::DeviceShare> share = qv::dev::ShareStandIn(node_);
         return [share](int waitMs) { return share && share->take(waitMs) == TakeResult::Taken; };
       }},
      {"reader claim",
       [this] {
         std::shared_ptr<qv::dev::HidDevice> dev = qv::dev::WrapHidFd(::open(node_.c_str(), O_RDWR | O_CLOEXEC), std::nullopt);
         return [dev](int waitMs) { return dev->claimInTurn(waitMs) == qv::dev::Claim::kTaken; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ready: the holder has the device and its child runs; lives: open while
    // the child lives; release: ends the child (also when this test dies).
    int ready[2], lives[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(lives, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      auto take = c.open();
      if (!take(0)) ::_exit(1);
      pid_t child = ::fork();
      if (child == 0) {
        ::close(release[1]);
        char x;
        (void)!::read(release[0], &x, 1);
        ::_exit(0);
      }
      (void)!::write(ready[1], child > 0 ? "y" : "n", 1);
      for (;;) ::pause();
    }
    ::close(lives[1]);
    ::close(release[0]);
    char c1 = 0;
    EXPECT_EQ(::read(ready[0], &c1, 1), 1);
    EXPECT_EQ(c1, 'y');
    auto mine = c.open();
    EXPECT_FALSE(mine(0));
    ::kill(holder, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(mine(30000));
    struct pollfd p {lives[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the child had ended";
    // The child ends, and is seen to.
    ::close(release[1]);
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
    for (int fd : {ready[0], ready[1], lives[0]}) ::close(fd);
  }
}

}  // namespace
