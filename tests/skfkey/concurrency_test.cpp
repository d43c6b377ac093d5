// Two processes share one key, whoever runs them: each command's packets
// reach the key whole, never mixed with another process's, and a handle that
// locked the device has the key to itself until it lets go.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <thread>

#include "fixture.h"
#include "device_node.h"
#include "wait_child.h"

namespace {

using namespace keytest;

class SharedKey : public SimKey {};

constexpr uid_t kNobody = 65534;

// Only root may run a child as another user.
bool CanRunAsAnotherUser() { return ::geteuid() == 0; }

// The child becomes the user nobody; false when it could not.
bool BecomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

// A child's connection to the key through its socket, with APP1 open; the
// run's result becomes the child's exit status. With deviceNode, node is a
// device node the child opens and shares as the hidraw backend does.
int ChildWithApp(int fd, const std::string& node, const std::function<int(DEVHANDLE, HAPPLICATION)>& run,
                 bool deviceNode = false) {
  sim::KeySocketBackend hidBackend(fd, 65, node, deviceNode);
  sim::KeySimScsiBackend noScsi;
  sim::ScopedBackends scoped(&hidBackend, &noScsi);
  DEVHANDLE d = nullptr;
  HAPPLICATION app = nullptr;
  if (SKF_ConnectDev(S("hid#sock/key"), &d) != SAR_OK) return 10;
  if (SKF_OpenApplication(d, S("APP1"), &app) != SAR_OK) return 11;
  int rc = run(d, app);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(d);
  return rc;
}

// A child's whole run of file writes and reads.
int ChildRun(int fd, const std::string& node, BYTE tag) {
  return ChildWithApp(fd, node, [tag](DEVHANDLE, HAPPLICATION app) {
    // 300 bytes of data: six packets a command.
    std::vector<BYTE> data(300, tag), back(300);
    ULONG offset = tag == 1 ? 0 : 300;
    for (int i = 0; i < 40; ++i) {
      data[0] = static_cast<BYTE>(i);
      if (SKF_WriteFile(app, S("f"), offset, data.data(), 300) != SAR_OK) return 12;
      ULONG n = 300;
      if (SKF_ReadFile(app, S("f"), offset, 300, back.data(), &n) != SAR_OK || n != 300 || back != data) return 13;
    }
    return 0;
  });
}

// A child becomes the user it runs as; false when it could not.
using Become = std::function<bool(int i)>;

// The second child runs as the user nobody when otherUser is set.
Become SecondAsNobody(bool otherUser) {
  return [otherUser](int i) { return !otherUser || i == 0 || BecomeNobody(); };
}

// Two forked processes, each reaching the key through its own socket with
// the real hidraw I/O code; each child's run ends in its exit status. Child i
// first becomes the user become(i) makes it.
void RunTwoChildren(sim::KeyModel& key, const std::function<int(int fd, int i)>& child,
                    const Become& become = SecondAsNobody(false)) {
  sim::KeySocketServer server(key);
  int fds[2] = {server.addClient(), server.addClient()};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  // Fork before the server thread exists: a child forked while that thread
  // holds the allocator's lock would wait on it forever.
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      if (!become(i)) ::_exit(99);
      ::_exit(child(fds[i], i));
    }
  }
  server.start();
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  server.stop();
  for (int fd : fds) ::close(fd);
}

TEST_F(SharedKey, TwoProcessesNeverInterleave) {
  HAPPLICATION app = createApp();
  ASSERT_EQ(SKF_CreateFile(app, S("f"), 600, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  SKF_CloseApplication(app);
  key.clearLog();
  std::string node = hid.devices[0].node->path();
  RunTwoChildren(key, [&](int fd, int i) { return ChildRun(fd, node, static_cast<BYTE>(i + 1)); });
  size_t writes = 0;
  for (auto& e : key.log()) writes += e.apdu.size() > 1 && e.apdu[1] == 0x3A;
  EXPECT_EQ(writes, 80u);
  // TearDown finds no interleaved packets among the violations.
}

TEST(KeySim, NoticesInterleavedPackets) {
  // The check the test above relies on: packets of two handles mixed.
  sim::KeyModel key;
  std::vector<uint8_t> first(65, 0), second(65, 0);
  first[1] = second[1] = 0x99;
  first[4] = second[4] = 59;
  ASSERT_TRUE(key.hostReport(501, first.data(), first.size(), 0));
  ASSERT_TRUE(key.hostReport(502, second.data(), second.size(), 0));
  auto v = key.violations();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front(), "packets of two commands interleave");
}

}  // namespace

namespace {

using namespace keytest;

TEST_F(SharedKey, TwoThreadsOnTwoConnectionsNeverInterleave) {
  HAPPLICATION app = createApp();
  ASSERT_EQ(SKF_CreateFile(app, S("f"), 600, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  SKF_CloseApplication(app);
  auto worker = [this](BYTE tag, int* failures) {
    DEVHANDLE d = nullptr;
    HAPPLICATION a = nullptr;
    if (SKF_ConnectDev(S("hid#sim/key0"), &d) != SAR_OK || SKF_OpenApplication(d, S("APP1"), &a) != SAR_OK) {
      ++*failures;
      return;
    }
    std::vector<BYTE> data(300, tag), back(300);
    for (int i = 0; i < 50; ++i) {
      ULONG n = 300;
      if (SKF_WriteFile(a, S("f"), tag == 1 ? 0 : 300, data.data(), 300) != SAR_OK ||
          SKF_ReadFile(a, S("f"), tag == 1 ? 0 : 300, 300, back.data(), &n) != SAR_OK || back != data)
        ++*failures;
    }
    SKF_CloseApplication(a);
    SKF_DisConnectDev(d);
  };
  int failures[2] = {0, 0};
  std::thread t1(worker, 1, &failures[0]), t2(worker, 2, &failures[1]);
  t1.join();
  t2.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
}

}  // namespace

// Operations whose commands share the key's one challenge or one digest, from
// two callers at once: a right PIN never costs a try, and no digest is ever
// wrong with result 0.
namespace {

using namespace keytest;

constexpr int kRounds = 200;

// What one caller does many times; the number of calls that went wrong.
int VerifyRightPin(HAPPLICATION app) {
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    ULONG tries = 99;
    if (SKF_VerifyPIN(app, USER_TYPE, S("user1234"), &tries) != SAR_OK) ++wrong;
  }
  return wrong;
}

// SM3 digests of data of the caller's own; a refusal is allowed, a wrong
// value with result 0 is not. *done counts digests that came back.
int DigestOwnData(DEVHANDLE d, BYTE tag, const std::vector<BYTE>& expected, int* done) {
  int wrong = 0;
  std::vector<BYTE> data(100, tag);
  for (int i = 0; i < kRounds; ++i) {
    HANDLE h = nullptr;
    if (SKF_DigestInit(d, SGD_SM3, nullptr, nullptr, 0, &h) != SAR_OK) continue;
    BYTE out[32];
    ULONG n = sizeof out;
    ULONG rc = SKF_DigestUpdate(h, data.data(), 50);
    if (rc == SAR_OK) rc = SKF_DigestUpdate(h, data.data() + 50, 50);
    if (rc == SAR_OK) rc = SKF_DigestFinal(h, out, &n);
    if (rc == SAR_OK) {
      ++*done;
      if (std::vector<BYTE>(out, out + n) != expected) ++wrong;
    } else if (rc != SAR_HASHOBJERR) {
      ++wrong;
    }
    SKF_CloseHandle(h);
  }
  return wrong;
}

std::vector<BYTE> Sm3(DEVHANDLE d, BYTE tag) {
  std::vector<BYTE> data(100, tag), out(32);
  HANDLE h = nullptr;
  ULONG n = 32;
  EXPECT_EQ(SKF_DigestInit(d, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  EXPECT_EQ(SKF_Digest(h, data.data(), 100, out.data(), &n), SAR_OK);
  SKF_CloseHandle(h);
  return out;
}

class SharedOperations : public SimKey {
 protected:
  void SetUp() override {
    SimKey::SetUp();
    SKF_CloseApplication(createApp());
    expected[0] = Sm3(dev, 1);
    expected[1] = Sm3(dev, 2);
    ASSERT_NE(expected[0], expected[1]);
  }
  ULONG userTriesLeft() {
    HAPPLICATION app = nullptr;
    ULONG max = 0, left = 0;
    BOOL isDefault = FALSE;
    EXPECT_EQ(SKF_OpenApplication(dev, S("APP1"), &app), SAR_OK);
    EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    EXPECT_EQ(max, 3u);
    SKF_CloseApplication(app);
    return left;
  }
  std::vector<BYTE> expected[2];
};

TEST_F(SharedOperations, TwoThreadsVerifyPinsAndDigest) {
  int wrong[4] = {}, done[2] = {};
  auto worker = [&](int i) {
    DEVHANDLE d = nullptr;
    HAPPLICATION a = nullptr;
    if (SKF_ConnectDev(S("hid#sim/key0"), &d) != SAR_OK || SKF_OpenApplication(d, S("APP1"), &a) != SAR_OK) {
      wrong[i] = wrong[i + 2] = -1;
      return;
    }
    wrong[i] = VerifyRightPin(a);
    wrong[i + 2] = DigestOwnData(d, static_cast<BYTE>(i + 1), expected[i], &done[i]);
    SKF_CloseApplication(a);
    SKF_DisConnectDev(d);
  };
  std::thread t1(worker, 0), t2(worker, 1);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong[0] + wrong[1], 0) << "right PINs refused";
  EXPECT_EQ(wrong[2] + wrong[3], 0) << "digests wrong";
  EXPECT_GT(done[0] + done[1], 0);
  EXPECT_EQ(userTriesLeft(), 3u);
}

// A child's run: PIN verifications, then digests; 0 when all went right.
int ChildOperations(int fd, const std::string& node, BYTE tag, const std::vector<BYTE>& expected,
                    bool deviceNode = false) {
  return ChildWithApp(
      fd, node,
      [&](DEVHANDLE d, HAPPLICATION app) {
        if (VerifyRightPin(app) != 0) return 12;
        int done = 0;
        return DigestOwnData(d, tag, expected, &done) != 0 ? 13 : 0;
      },
      deviceNode);
}

// The same with the second process run by this user, or by another one: the
// key keeps them apart all the same.
class TwoProcesses : public SharedOperations, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run a child as another user";
    SharedOperations::SetUp();
  }
};

TEST_P(TwoProcesses, VerifyPinsAndDigest) {
  std::string node = hid.devices[0].node->path();
  RunTwoChildren(
      key, [&](int fd, int i) { return ChildOperations(fd, node, static_cast<BYTE>(i + 1), expected[i]); },
      SecondAsNobody(GetParam()));
  EXPECT_EQ(userTriesLeft(), 3u);
}

// Device authentication as callers do it under a locked device: a
// challenge, its encryption on the key with the device key, the answer. The
// other process asks for random numbers all the while, each of which would
// replace the challenge.
TEST_P(TwoProcesses, ALockedDeviceIsTheHandlesAlone) {
  std::string node = hid.devices[0].node->path();
  int locked[2], done[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe2(done, O_NONBLOCK), 0);
  constexpr int kAuthRounds = 60;
  RunTwoChildren(
      key,
      [&](int fd, int i) {
        return ChildWithApp(fd, node, [&](DEVHANDLE d, HAPPLICATION) {
          if (i == 1) {
            char c = 0;
            if (::read(locked[0], &c, 1) != 1) return 20;
            BYTE r[8];
            // Bounded: the first call waits until the other process unlocks.
            for (int n = 0; n < 100000 && ::read(done[0], &c, 1) != 1; ++n)
              if (SKF_GenRandom(d, r, sizeof r) != SAR_OK) return 21;
            return 0;
          }
          BYTE devKey[16] = {};  // the simulated key's device key
          HANDLE k = nullptr;
          BLOCKCIPHERPARAM plain{};
          if (SKF_SetSymmKey(d, devKey, SGD_SMS4_ECB, &k) != SAR_OK) return 22;
          if (SKF_LockDev(d, 0xFFFFFFFF) != SAR_OK) return 23;
          if (::write(locked[1], "L", 1) != 1) return 24;
          int failed = 0;
          for (int n = 0; n < kAuthRounds; ++n) {
            BYTE block[16] = {}, auth[16];
            ULONG len = sizeof auth;
            if (SKF_GenRandom(d, block, 8) != SAR_OK || SKF_EncryptInit(k, plain) != SAR_OK ||
                SKF_Encrypt(k, block, 16, auth, &len) != SAR_OK || SKF_DevAuth(d, auth, 16) != SAR_OK)
              ++failed;
          }
          if (SKF_UnlockDev(d) != SAR_OK) return 25;
          SKF_CloseHandle(k);
          (void)!::write(done[1], "D", 1);
          return failed ? 26 : 0;
        });
      },
      SecondAsNobody(GetParam()));
  for (int fd : {locked[0], locked[1], done[0], done[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Users, TwoProcesses, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OtherUser" : "SameUser"; });

// The key's node as the udev rule makes it (sim/device_node.h), the key
// behind it served to each child through a socket: every user who may open
// the node verifies PINs and digests, whoever came first, and two of them
// at once never get a wrong digest or lose a try.
class KeyNodeUsers : public SharedOperations {
 protected:
  void SetUp() override {
    if (!CanRunAsAnotherUser()) GTEST_SKIP() << "device nodes, access lists and other users need root";
    SharedOperations::SetUp();
    const unsigned base = 2000000000u + 8u * static_cast<unsigned>(::getpid() % 100000) + 4u;
    group_ = static_cast<gid_t>(base);
    seat_ = base + 1;
    second_ = base + 2;
    member_ = base + 3;
    char dir[] = "/tmp/keynode-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    dir_ = dir;
    ::chmod(dir, 0755);
    node_ = dir_ + "/key";
    if (!sim::MakeKeyNode(node_, group_, seat_))
      GTEST_SKIP() << "no device node with an access list can be made here: " << std::strerror(errno);
  }
  void TearDown() override {
    if (!node_.empty()) ::unlink(node_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    SharedOperations::TearDown();
  }
  // Root (0), the logged-in user, a second person or a member of the group.
  Become as(uid_t uid) const {
    return [uid, g = group_, member = member_](int) {
      if (uid == 0) return true;
      gid_t groups[1] = {g};
      return ::setgroups(uid == member ? 1 : 0, groups) == 0 && ::setgid(65534) == 0 && ::setuid(uid) == 0;
    };
  }
  // One child as uid: a PIN verified and a digest made, each once; its exit
  // status.
  int runAs(uid_t uid) {
    sim::KeySocketServer server(key);
    int fd = server.addClient();
    if (fd < 0) return -1;
    Become become = as(uid);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!become(0)) ::_exit(99);
      ::_exit(ChildWithApp(
          fd, node_,
          [&](DEVHANDLE d, HAPPLICATION app) {
            ULONG tries = 0;
            if (SKF_VerifyPIN(app, USER_TYPE, S("user1234"), &tries) != SAR_OK) return 12;
            return Sm3(d, 1) == expected[0] ? 0 : 13;
          },
          true));
    }
    server.start();
    // A child that never ends is killed, and counts as failed.
    const int rc = pid > 0 ? qvtest::WaitChild(pid, 60000) : -1;
    server.stop();
    ::close(fd);
    return rc;
  }
  gid_t group_ = 0;
  uid_t seat_ = 0, second_ = 0, member_ = 0;
  std::string dir_, node_;
};

TEST_F(KeyNodeUsers, EachUserWhoMayOpenTheNodeUsesTheKeyWhoeverCameFirst) {
  struct Order {
    const char* name;
    std::vector<uid_t> users;  // 1: the access list moves to the second person here
  };
  const Order orders[] = {
      {"the logged-in user first", {seat_, member_, 0}},
      {"root first", {0, seat_}},
      {"a group member first", {member_, seat_}},
      {"the access list moves to a second person", {seat_, 1, second_, member_}},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(sim::GiveNodeAccess(node_, seat_));
    for (uid_t u : o.users) {
      if (u == 1) {
        ASSERT_TRUE(sim::GiveNodeAccess(node_, second_));
        continue;
      }
      SCOPED_TRACE(u);
      EXPECT_EQ(runAs(u), 0);
    }
  }
  EXPECT_EQ(userTriesLeft(), 3u);
}

TEST_F(KeyNodeUsers, TheLoggedInUserAndAGroupMemberAtOnceNeverGetAWrongDigest) {
  RunTwoChildren(
      key,
      [&](int fd, int i) { return ChildOperations(fd, node_, static_cast<BYTE>(i + 1), expected[i], true); },
      [&](int i) { return as(i == 0 ? seat_ : member_)(i); });
  EXPECT_EQ(userTriesLeft(), 3u);
}

// Within a process: a second handle's call waits while the first holds the
// key, runs once it lets go, and a lock asked for with a time-out ends with
// SAR_TIMEOUTERR. The key comes free by unlocking, by closing the handle,
// and when the holder's process dies.
TEST_F(SharedKey, LockDevHoldsOtherHandlesOff) {
  DEVHANDLE other = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &other), SAR_OK);
  ASSERT_EQ(SKF_LockDev(dev, 0xFFFFFFFF), SAR_OK);
  EXPECT_EQ(SKF_LockDev(dev, 0), SAR_OK);  // again: it is this handle's already
  std::atomic<bool> done{false};
  ULONG otherRc = 0;
  std::thread waiter([&] {
    BYTE r[8];
    otherRc = SKF_GenRandom(other, r, sizeof r);
    done = true;
  });
  // The holder's own calls go on; the other handle's call does not come
  // through meanwhile, however long it is given.
  BYTE r[8];
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(SKF_GenRandom(dev, r, sizeof r), SAR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(done);
  EXPECT_EQ(SKF_LockDev(other, 20), SAR_TIMEOUTERR);
  ASSERT_EQ(SKF_UnlockDev(dev), SAR_OK);
  waiter.join();
  EXPECT_EQ(otherRc, SAR_OK);

  // Closing the holding handle frees the key.
  DEVHANDLE third = nullptr;
  ASSERT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &third), SAR_OK);
  ASSERT_EQ(SKF_LockDev(third, 0), SAR_OK);
  EXPECT_EQ(SKF_LockDev(other, 0), SAR_TIMEOUTERR);
  SKF_DisConnectDev(third);
  EXPECT_EQ(SKF_LockDev(other, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(other), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(other), SAR_OK);  // unlocking a key not held is no fault
  SKF_DisConnectDev(other);
}

// A process that opened the key's node keeps its descriptor when its user
// loses the right to the node (the access list moved to another user): it
// may no longer replace the key's digest, which others' digests rely on.
// Digests and PIN functions answer an error and send nothing; commands that
// replace nothing shared go on.
TEST_F(SharedKey, AUserWhoMayNoLongerWriteTheNodeChangesNoDigest) {
  if (!CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run a child as another user";
  SKF_CloseApplication(createApp());
  hid.devices.push_back({&key});
  auto& spec = hid.devices.back();
  spec.deviceNode = true;
  ASSERT_EQ(::chmod(spec.node->path().c_str(), 0600), 0);  // root's alone
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DEVHANDLE d = nullptr;
    HAPPLICATION app = nullptr;
    if (SKF_ConnectDev(S("hid#sim/key1"), &d) != SAR_OK || SKF_OpenApplication(d, S("APP1"), &app) != SAR_OK)
      ::_exit(10);
    if (!BecomeNobody()) ::_exit(11);
    key.clearLog();
    HANDLE h = nullptr;
    if (SKF_DigestInit(d, SGD_SM3, nullptr, nullptr, 0, &h) != SAR_FAIL) ::_exit(12);
    ULONG tries = 0;
    if (SKF_VerifyPIN(app, USER_TYPE, S("user1234"), &tries) != SAR_FAIL) ::_exit(13);
    if (!key.log().empty()) ::_exit(14);
    BYTE r[8];
    ::_exit(SKF_GenRandom(d, r, sizeof r) == SAR_OK ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The holder's death frees a locked key at once, also when it forked a child
// that never touches the key and lives on with copies of its descriptors.
TEST_F(SharedKey, TheHoldersDeathFreesALockedDevice) {
  std::string node = hid.devices[0].node->path();
  for (bool forksAChild : {false, true}) {
    SCOPED_TRACE(forksAChild ? "holder with a child" : "holder alone");
    sim::KeySocketServer server(key);
    int fd = server.addClient();
    ASSERT_GE(fd, 0);
    // locked: the holder has the key (and its child runs); lives: open while
    // the child lives; release: ends the child, also when this test dies.
    int locked[2], lives[2], release[2];
    ASSERT_EQ(::pipe2(locked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(lives, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      sim::KeySocketBackend backend(fd, 65, node);
      sim::ScopedBackends scoped(&backend);
      DEVHANDLE d = nullptr;
      if (SKF_ConnectDev(S("hid#sock/key"), &d) != SAR_OK || SKF_LockDev(d, 0xFFFFFFFF) != SAR_OK) ::_exit(1);
      if (forksAChild) {
        pid_t child = ::fork();
        if (child < 0) ::_exit(2);
        if (child == 0) {
          ::close(release[1]);
          char x;
          (void)!::read(release[0], &x, 1);
          ::_exit(0);
        }
      }
      (void)!::write(locked[1], "L", 1);
      for (;;) ::pause();
    }
    ::close(lives[1]);
    ::close(release[0]);
    server.start();
    char c = 0;
    bool heldByChild = ::read(locked[0], &c, 1) == 1;
    EXPECT_TRUE(heldByChild);
    if (heldByChild) {
      EXPECT_EQ(SKF_LockDev(dev, 0), SAR_TIMEOUTERR);
    }
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(SKF_LockDev(dev, 30000), SAR_OK);
    if (forksAChild) {
      struct pollfd p {lives[0], POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "the child had ended";
    }
    EXPECT_EQ(SKF_UnlockDev(dev), SAR_OK);
    // The child ends, and is seen to.
    ::close(release[1]);
    struct pollfd p {lives[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
    server.stop();
    ::close(fd);
    for (int e : {locked[0], locked[1], lives[0]}) ::close(e);
  }
}

// Another set-up between a digest's commands replaces its state on the key:
// the first digest is refused instead of ending in a wrong value.
TEST_F(SharedOperations, ADigestWhoseStateWasReplacedIsRefused) {
  std::vector<BYTE> data(100, 1);
  HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &first), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(first, data.data(), 50), SAR_OK);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &second), SAR_OK);
  key.clearLog();
  BYTE out[32];
  ULONG n = sizeof out;
  EXPECT_EQ(SKF_DigestUpdate(first, data.data() + 50, 50), SAR_HASHOBJERR);
  EXPECT_EQ(SKF_DigestFinal(first, out, &n), SAR_HASHOBJERR);
  EXPECT_TRUE(key.log().empty());
  ASSERT_EQ(SKF_DigestUpdate(second, data.data(), 100), SAR_OK);
  ASSERT_EQ(SKF_DigestFinal(second, out, &n), SAR_OK);
  EXPECT_EQ(std::vector<BYTE>(out, out + n), expected[0]);
  // A PIN verification digests the PIN on the key: a digest begun before it
  // is refused too.
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev, S("APP1"), &app), SAR_OK);
  SKF_CloseHandle(first);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &first), SAR_OK);
  ULONG tries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, S("user1234"), &tries), SAR_OK);
  n = sizeof out;
  EXPECT_EQ(SKF_Digest(first, data.data(), 100, out, &n), SAR_HASHOBJERR);
  SKF_CloseHandle(first);
  SKF_CloseHandle(second);
  SKF_CloseApplication(app);
  // Digest commands sent raw replace or feed the key's digest just the same.
  const std::vector<uint8_t> raw[] = {FromHex("80 B4 00 01"), FromHex("80 B8 00 00 00 00 03 61 62 63")};
  for (const auto& cmd : raw) {
    SCOPED_TRACE(Hex(cmd));
    ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &first), SAR_OK);
    BYTE answer[16];
    ULONG answerLen = sizeof answer;
    ASSERT_EQ(SKF_Transmit(dev, const_cast<BYTE*>(cmd.data()), static_cast<ULONG>(cmd.size()), answer, &answerLen),
              SAR_OK);
    n = sizeof out;
    EXPECT_EQ(SKF_DigestUpdate(first, data.data(), 100), SAR_HASHOBJERR);
    EXPECT_EQ(SKF_DigestFinal(first, out, &n), SAR_HASHOBJERR);
    SKF_CloseHandle(first);
  }
}

}  // namespace
