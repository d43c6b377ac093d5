// Two processes share one key: each command's packets reach the key whole,
// never mixed with another process's.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "fixture.h"

namespace {

using namespace keytest;

class SharedKey : public SimKey {};

// A child's connection to the key through its socket, with APP1 open; the
// run's result becomes the child's exit status.
int ChildWithApp(int fd, const std::string& node, const std::function<int(DEVHANDLE, HAPPLICATION)>& run) {
  sim::KeySocketBackend hidBackend(fd, 65, node);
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

// Two forked processes, each reaching the key through its own socket with
// the real hidraw I/O code; each child's run ends in its exit status.
void RunTwoChildren(sim::KeyModel& key, const std::function<int(int fd, int i)>& child) {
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
    if (pids[i] == 0) ::_exit(child(fds[i], i));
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
int ChildOperations(int fd, const std::string& node, BYTE tag, const std::vector<BYTE>& expected) {
  return ChildWithApp(fd, node, [&](DEVHANDLE d, HAPPLICATION app) {
    if (VerifyRightPin(app) != 0) return 12;
    int done = 0;
    return DigestOwnData(d, tag, expected, &done) != 0 ? 13 : 0;
  });
}

TEST_F(SharedOperations, TwoProcessesVerifyPinsAndDigest) {
  std::string node = hid.devices[0].node->path();
  RunTwoChildren(key, [&](int fd, int i) { return ChildOperations(fd, node, static_cast<BYTE>(i + 1), expected[i]); });
  EXPECT_EQ(userTriesLeft(), 3u);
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
}

}  // namespace
