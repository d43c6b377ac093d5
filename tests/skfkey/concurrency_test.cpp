// Two processes share one key: each command's packets reach the key whole,
// never mixed with another process's.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace {

using namespace keytest;

class SharedKey : public SimKey {};

// A child's whole run; its exit status tells the parent how it went.
int ChildRun(int fd, BYTE tag) {
  sim::KeySocketBackend hidBackend(fd, 65);
  sim::KeySimScsiBackend noScsi;
  sim::ScopedBackends scoped(&hidBackend, &noScsi);
  DEVHANDLE d = nullptr;
  HAPPLICATION app = nullptr;
  if (SKF_ConnectDev(S("hid#sock/key"), &d) != SAR_OK) return 10;
  if (SKF_OpenApplication(d, S("APP1"), &app) != SAR_OK) return 11;
  // 300 bytes of data: six packets a command.
  std::vector<BYTE> data(300, tag), back(300);
  ULONG offset = tag == 1 ? 0 : 300;
  for (int i = 0; i < 40; ++i) {
    data[0] = static_cast<BYTE>(i);
    if (SKF_WriteFile(app, S("f"), offset, data.data(), 300) != SAR_OK) return 12;
    ULONG n = 300;
    if (SKF_ReadFile(app, S("f"), offset, 300, back.data(), &n) != SAR_OK || n != 300 || back != data) return 13;
  }
  SKF_CloseApplication(app);
  SKF_DisConnectDev(d);
  return 0;
}

TEST_F(SharedKey, TwoProcessesNeverInterleave) {
  HAPPLICATION app = createApp();
  ASSERT_EQ(SKF_CreateFile(app, S("f"), 600, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  SKF_CloseApplication(app);
  sim::KeySocketServer server(key);
  int fds[2] = {server.addClient(), server.addClient()};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  key.clearLog();
  // Fork before the server thread exists: a child forked while that thread
  // holds the allocator's lock would wait on it forever.
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) ::_exit(ChildRun(fds[i], static_cast<BYTE>(i + 1)));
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
