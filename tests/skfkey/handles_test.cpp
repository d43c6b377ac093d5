// Handles: made, checked and released; values no open made are refused.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "handles.h"
#include "transport.h"
#include "wait_child.h"

namespace {

using namespace keytest;
using tessik::HandleType;

TEST(Handles, RegistryRefusesForeignStaleAndMistypedValues) {
  auto rec = std::make_shared<tessik::AppRecord>();
  void* h = nullptr;
  ASSERT_TRUE(tessik::MakeHandle(rec, HandleType::Application, &h));
  EXPECT_NE(h, nullptr);
  EXPECT_NE(reinterpret_cast<intptr_t>(h), -1);
  EXPECT_EQ(tessik::CheckHandle(h, HandleType::Application), rec);
  EXPECT_EQ(tessik::CheckHandle(h, HandleType::Container), nullptr);
  for (uintptr_t v : {uintptr_t(0), uintptr_t(1), ~uintptr_t(0), reinterpret_cast<uintptr_t>(h) + 1,
                      reinterpret_cast<uintptr_t>(rec.get())})
    EXPECT_EQ(tessik::CheckHandle(reinterpret_cast<void*>(v), HandleType::Application), nullptr) << v;
  ASSERT_TRUE(tessik::ReleaseHandle(h, HandleType::Application));
  EXPECT_FALSE(tessik::ReleaseHandle(h, HandleType::Application));
  // The slot is reused, but the old value stays dead.
  void* again = nullptr;
  ASSERT_TRUE(tessik::MakeHandle(std::make_shared<tessik::AppRecord>(), HandleType::Application, &again));
  EXPECT_NE(again, h);
  EXPECT_EQ(tessik::CheckHandle(h, HandleType::Application), nullptr);
  EXPECT_NE(tessik::CheckHandle(again, HandleType::Application), nullptr);
  EXPECT_TRUE(tessik::ReleaseHandle(again, HandleType::Application));
}

// Forks `forks` children, one at a time, each running `child` (its exit
// code), the parent running `afterFork` after each fork; empty when every
// child ended with 0 within 30 s, else what went wrong.
std::string ChildrenOfForkEnd(int forks, const std::function<int()>& child,
                              const std::function<void()>& afterFork = {}) {
  for (int i = 0; i < forks; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) ::_exit(child());
    if (afterFork) afterFork();
    const int rc = qvtest::WaitChild(pid, 30000);
    if (rc != 0) return "child " + std::to_string(i) + (rc < 0 ? " did not end" : " failed");
  }
  return "";
}

// A child of fork finds the handle table free, whatever another thread of
// its parent was doing with it at the fork.
TEST(Handles, AChildOfForkFindsTheTableFree) {
  std::atomic<bool> stop{false};
  void* const stranger = reinterpret_cast<void*>(uintptr_t(0x5A5A5A));
  std::thread busy([&] {
    while (!stop) (void)tessik::ReleaseHandle(stranger, HandleType::Device);
  });
  std::string fault = ChildrenOfForkEnd(200, [&] {
    (void)tessik::CheckHandle(stranger, HandleType::Device);
    return 0;
  });
  stop = true;
  busy.join();
  EXPECT_EQ(fault, "");
}

// The threads of one handle take the key in turn: each holds it alone, and
// none runs without it (a thread let in while the one before gave the key
// back would take the key for held by SKF_LockDev).
TEST_F(SimKey, ThreadsOfOneHandleHoldTheKeyAloneAndNeverRunWithoutIt) {
  auto device = tessik::Device(dev);
  ASSERT_TRUE(device && device->gate);
  std::atomic<int> inside{0}, together{0}, withoutKey{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (device->gate->enter() != SAR_OK) continue;
        if (inside.fetch_add(1) != 0) ++together;
        if (!device->gate->share()->held()) ++withoutKey;
        inside.fetch_sub(1);
        device->gate->leave();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(together, 0);
  EXPECT_EQ(withoutKey, 0);
}

// A child of fork uses an open key whatever its parent's other threads were
// doing with it at the fork (one holding its turn, one waiting for it): the
// child waits only for the key itself, which the holder gives back after the
// fork. The threads are blocked at the fork, so that no allocation of theirs
// is caught midway.
TEST_F(SimKey, AChildOfForkUsesTheKeyWhateverItsParentsThreadsHeld) {
  auto device = tessik::Device(dev);
  ASSERT_TRUE(device && device->gate);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> stage{0};  // 1: the holder is in; 2: the child is forked
    auto until = [&](int s) {
      for (int i = 0; i < 30000 && stage < s; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread holder([&] {
      if (device->gate->enter() != SAR_OK) return;
      stage = 1;
      until(2);
      device->gate->leave();
    });
    until(1);
    std::thread waiter([&] {
      if (device->gate->enter() == SAR_OK) device->gate->leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter lines up
    std::string fault = ChildrenOfForkEnd(
        1,
        [&] {
          BYTE r[8];
          return SKF_GenRandom(dev, r, sizeof r) == SAR_OK ? 0 : 1;
        },
        [&] { stage = 2; });
    stage = 2;
    holder.join();
    waiter.join();
    EXPECT_EQ(fault, "");
  }
}

class HandleUse : public SimKey {};

TEST_F(HandleUse, BadApplicationAndContainerHandlesGetTheirFamilysAnswer) {
  HAPPLICATION app = createApp();
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_OK);
  ULONG size = 0, type = 0;
  key.clearLog();
  struct Bad {
    const char* name;
    HANDLE h;
  } bads[] = {{"zero", nullptr}, {"container as application", con}, {"made up", reinterpret_cast<HANDLE>(0x1234)}};
  for (const auto& b : bads) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(SKF_EnumFile(b.h, nullptr, &size), 14u);
    EXPECT_EQ(SKF_CreateFile(b.h, S("f"), 1, 0xFF, 0xFF), 14u);
    EXPECT_EQ(SKF_CreateContainer(b.h, S("x"), &con), 14u);
    tessik::SetLastError(0);
    EXPECT_EQ(SKF_CloseApplication(b.h), SAR_FAIL);
    EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
  }
  ASSERT_EQ(SKF_OpenContainer(app, S("C1"), &con), SAR_OK);
  key.clearLog();
  for (HANDLE h : {HANDLE(nullptr), HANDLE(app)}) {
    tessik::SetLastError(0);
    EXPECT_EQ(SKF_GetContainerType(h, &type), SAR_FAIL);
    EXPECT_EQ(tessik::GetLastError(), tessik::kLastErrorBadHandle);
    EXPECT_EQ(SKF_CloseContainer(h), SAR_FAIL);
    EXPECT_EQ(SKF_ExportCertificate(h, TRUE, nullptr, &size), SAR_FAIL);
  }
  EXPECT_TRUE(key.log().empty());  // no bad handle reaches the key
  EXPECT_EQ(SKF_CloseContainer(con), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(con), SAR_FAIL);  // closed twice
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_FAIL);
  EXPECT_EQ(SKF_EnumFile(app, nullptr, &size), 14u);  // stale
}

TEST_F(HandleUse, ContainerOutlivesItsApplicationHandle) {
  HAPPLICATION app = createApp();
  HCONTAINER con = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, S("C1"), &con), SAR_OK);
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  ULONG type = 9;
  EXPECT_EQ(SKF_GetContainerType(con, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(SKF_CloseContainer(con), SAR_OK);
}

TEST_F(HandleUse, HandlesOfAClosedDeviceFailInTheExchange) {
  HAPPLICATION app = createApp();
  ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  key.clearLog();
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumFile(app, nullptr, &size), SAR_FAIL);
  EXPECT_TRUE(key.log().empty());
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  // A new connection gets a handle of its own; the old one stays closed.
  DEVHANDLE old = dev;
  ASSERT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &dev), SAR_OK);
  EXPECT_NE(dev, old);
  EXPECT_EQ(SKF_EnumApplication(old, nullptr, &size), SAR_FAIL);
}

TEST_F(HandleUse, RemovedDeviceValues) {
  HAPPLICATION app = nullptr;
  ULONG size = 0;
  for (DEVHANDLE d : {DEVHANDLE(nullptr), reinterpret_cast<DEVHANDLE>(intptr_t(-1))}) {
    EXPECT_EQ(SKF_OpenApplication(d, S("APP1"), &app), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_DeleteApplication(d, S("APP1")), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_CreateApplication(d, S("A"), S("123456"), 3, S("123456"), 3, 0xFF, &app), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_EnumApplication(d, nullptr, &size), SAR_FAIL);
  }
  EXPECT_TRUE(key.log().empty());
}

}  // namespace
