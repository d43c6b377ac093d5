// Two threads and two processes on one reader: "DactyrLib" keeps their
// transfers apart, and a holder that dies lets the others go on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "command_sets.h"
#include "device_exports_impl.h"
#include "fixture.h"
#include "hid_server.h"
#include "platform/named_mutex.h"
#include "wait_child.h"

namespace fpdtest {

using qvtest::WaitChild;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return v;
}

// One round of transfers as the exports run them: each under the library mutex.
// Returns a description of the first thing that went wrong, or empty.
std::string Round(DeviceHandle* h, const std::vector<uint8_t>& expectImage, uint8_t seed) {
  dactyr::Library& lib = dactyr::Lib();
  dactyr::HidChannel c(lib.hid, static_cast<dactyr::DriverHandle*>(h->device));
  std::vector<uint8_t> image(92160);
  dactyr::ImageInfo info;
  {
    dactyr::KSRHold g(lib.mutex);
    if (!g) return "lock";
    if (int rc = c.uploadImage(0x0F, image.data(), image.size(), &info)) return "upload " + std::to_string(rc);
  }
  if (image != expectImage) return "image differs";
  auto t = Pattern(512, seed);
  std::vector<uint8_t> back(512);
  size_t n = back.size();
  {
    dactyr::KSRHold g(lib.mutex);
    if (!g) return "lock";
    if (int rc = c.downloadTemplate(seed, 1, t.data(), t.size())) return "download " + std::to_string(rc);
    if (int rc = c.uploadTemplate(seed, 1, back.data(), &n)) return "template upload " + std::to_string(rc);
  }
  if (back != t) return "template differs";
  char text[100];
  dactyr::KSRHold g(lib.mutex);
  if (!g) return "lock";
  if (int rc = c.readVersion(text, sizeof text)) return "version " + std::to_string(rc);
  return {};
}

TEST(Interleaving, DetectorSeesAForeignFrameInsideATransfer) {
  sim::HidReaderModel m;
  auto download = Bytes("00 88 00 00 05 00 52 01 00 02 00 5A 00");
  auto version = Bytes("00 88 00 00 01 00 0D 0E 00");
  download.resize(65);
  version.resize(65);
  m.hostReport(1, download.data(), download.size());
  m.hostReport(2, version.data(), version.size());
  ASSERT_FALSE(m.violations().empty());
  EXPECT_NE(m.violations()[0].find("interleaved"), std::string::npos);
}

TEST(Interleaving, TwoThreadsTwoHandles) {
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped(&hid);
  sim::HidReaderModel& m = hid.add();
  m.dropPackets = {3, 4};
  auto expect = m.imageBytes();
  std::string errors[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      DeviceHandle* h = nullptr;
      if (dactyr::OpenHandle("hid#sim/0", &h) != 0) {
        errors[t] = "open";
        return;
      }
      for (int i = 0; i < 6 && errors[t].empty(); ++i) errors[t] = Round(h, expect, static_cast<uint8_t>(10 * t + i));
      dactyr::CloseHandle(h);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_TRUE(m.violations().empty()) << m.violations().front();
}

TEST(Interleaving, TwoProcesses) {
  sim::HidReaderModel m;
  m.dropPackets = {3, 4};
  auto expect = m.imageBytes();
  sim::SocketHidServer server(m);
  int fds[2] = {server.addClient(), server.addClient()};
  // The children inherit the parent's lock file; each must lock through a
  // description of its own, or they would not exclude each other.
  ASSERT_TRUE(dactyr::KSRHold(dactyr::Lib().mutex));
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    if (children[k] == 0) {
      sim::SocketHidBackend backend(fds[k], server.node());
      qv::dev::SetBackends({&backend, nullptr, nullptr});
      DeviceHandle* h = nullptr;
      if (dactyr::OpenHandle("hid#sock/0", &h) != 0) _exit(2);
      for (int i = 0; i < 6; ++i)
        if (!Round(h, expect, static_cast<uint8_t>(10 * k + i)).empty()) _exit(3);
      dactyr::CloseHandle(h);
      _exit(0);
    }
  }
  server.start();
  EXPECT_EQ(WaitChild(children[0], 60000), 0);
  EXPECT_EQ(WaitChild(children[1], 60000), 0);
  server.stop();
  for (int fd : fds) close(fd);
  EXPECT_TRUE(m.violations().empty()) << m.violations().front();
  std::set<int> sources;
  for (auto& r : m.log()) sources.insert(r.source);
  EXPECT_EQ(sources.size(), 2u);
}

TEST(LibraryMutex, HolderThatDiesReleasesIt) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    static dactyr::KSRHold held(dactyr::Lib().mutex);
    if (!held) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  qv::dev::NamedMutex probe("DactyrLib");
  EXPECT_FALSE(probe.try_lock());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The library's own open waits on it and now goes through.
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped(&hid);
  hid.add();
  DeviceHandle* h = nullptr;
  EXPECT_EQ(dactyr::OpenHandle("hid#sim/0", &h), 0);
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
  close(ready[0]);
  close(ready[1]);
}

// A thread of the parent in the middle of handing out or taking back a
// handle while another forks: the child finds the library's lock free and
// opens, uses and closes a reader of its own.
TEST(LibraryMutex, ChildOfForkFindsTheLibraryLocksFree) {
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped(&hid);
  hid.add();
  dactyr::Library& lib = dactyr::Lib();
  std::promise<void> taken;
  std::thread parentCall([&] {
    std::lock_guard<std::mutex> g(lib.handlesMutex);
    taken.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  taken.get_future().wait();
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    DeviceHandle* h = nullptr;
    char text[100] = {};
    const bool ok = dactyr::OpenDevice(&h) == 0 && dactyr::RunCommand(h, &dactyr::CommandSet::getDevVer, text) == 0 &&
                    dactyr::CloseHandle(h) == 0;
    _exit(ok ? 0 : 1);
  }
  parentCall.join();
  EXPECT_EQ(WaitChild(child, 30000), 0);
}

}  // namespace
}  // namespace fpdtest
