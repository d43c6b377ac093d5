// A device's share: its users take turns by a lock on the node itself, in the
// order they came, and keep a record that only they could have made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace {

namespace fs = std::filesystem;
using qv::dev::ShareDeviceNode;
using qv::dev::TakeResult;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs f in a child as the user nobody; false when that could not be done.
bool AsNobody(const std::function<bool()>& f) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0 && f();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A regular file stands for the device node; the records go into a folder
// everyone may write, as /dev/shm is.
class DeviceShare : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("device_share_test." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "records");
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "records", fs::perms(01777));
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
    return ShareDeviceNode(node_, fd, (root_ / "records").string());
  }
  std::string recordPath() const {
    struct stat st {};
    ::stat(node_.c_str(), &st);
    return (root_ / "records" / ("qv-device." + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino))).string();
  }
  fs::path root_;
  std::string node_;
  std::vector<int> fds_;
};

TEST_F(DeviceShare, ARecordIsTrustedOnlyWhenNoOneWithoutTheDeviceCouldWriteIt) {
  const bool root = ::geteuid() == 0;
  auto makeAs = [&](bool nobody, mode_t mode) {
    auto make = [this, mode] {
      int fd = ::open(recordPath().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      return fd >= 0 && ::fchmod(fd, mode) == 0 && ::close(fd) == 0;
    };
    return nobody ? AsNobody(make) : make();
  };
  struct Case {
    const char* name;
    mode_t nodeMode;
    gid_t nodeGroup;
    bool needsRoot;
    std::function<bool()> premake;  // null: no record yet
    bool trusted;
  } cases[] = {
      {"none yet", 0660, kNogroup, true, nullptr, true},
      {"made by a user who cannot open the node", 0600, 0, true, [&] { return makeAs(true, 0600); }, false},
      {"made by a member of the node's group", 0660, kNogroup, true, [&] { return makeAs(true, 0660); }, true},
      {"writable by everyone", 0600, 0, false, [&] { return makeAs(false, 0666); }, false},
      {"a link", 0600, 0, false,
       [&] { return ::symlink(node_.c_str(), recordPath().c_str()) == 0; }, false},
      {"a second name of another file", 0600, 0, false,
       [&] {
         std::string other = (root_ / "other").string();
         int fd = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
         return fd >= 0 && ::close(fd) == 0 && ::link(other.c_str(), recordPath().c_str()) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    ::unlink(recordPath().c_str());
    ::unlink((root_ / "other").c_str());
    ASSERT_EQ(::chmod(node_.c_str(), c.nodeMode), 0);
    if (root) {
      ASSERT_EQ(::chown(node_.c_str(), 0, c.nodeGroup), 0);
    }
    if (c.premake) {
      ASSERT_TRUE(c.premake());
    }
    auto share = open();
    ASSERT_TRUE(share);
    const uint8_t mine[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t back[8] = {};
    EXPECT_EQ(share->writeRecord(mine, sizeof mine), c.trusted);
    EXPECT_EQ(share->readRecord(back, sizeof back), c.trusted);
    if (c.trusted) {
      EXPECT_EQ(0, std::memcmp(back, mine, sizeof mine));
    }
    if (!c.premake) {
      // Made here: the node's users may write it, no one else.
      struct stat st {};
      ASSERT_EQ(::lstat(recordPath().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u);
      EXPECT_EQ(st.st_gid, c.nodeGroup);
    }
  }
  if (!root) GTEST_SKIP() << "the cases of other users need root";
}

TEST_F(DeviceShare, HandlesOfOneNodeTakeTurnsAndShareTheRecord) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->take(-1), TakeResult::Taken);
  EXPECT_TRUE(a->held());
  EXPECT_EQ(b->take(0), TakeResult::TimedOut);
  EXPECT_EQ(b->take(20), TakeResult::TimedOut);
  const uint8_t value[4] = {9, 8, 7, 6};
  ASSERT_TRUE(a->writeRecord(value, sizeof value));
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
  uint8_t back[4] = {};
  ASSERT_TRUE(b->readRecord(back, sizeof back));
  EXPECT_EQ(0, std::memcmp(back, value, sizeof value));
  b->give();
  // A record never written reads as zeros beyond its end.
  uint8_t longer[8];
  std::memset(longer, 0xEE, sizeof longer);
  ASSERT_TRUE(b->readRecord(longer, sizeof longer));
  EXPECT_EQ(longer[7], 0);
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
