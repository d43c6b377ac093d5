// Cost per command through the simulated key of the simulator build of the
// platform library, as an integrator's program sees it: libTessik, the HID
// packets over the socket, and the key server process (its state file
// included). The program runs itself again with that library in place and a
// scenario folder of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tessik.h"

namespace {

char* S(const char* s) { return const_cast<char*>(s); }

// CPU time the key server of this folder has used so far, in microseconds.
double ServerCpuUs() {
  const char* dir = std::getenv("QV_KEY_SIM_DIR");
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0, argv1;
    if (!std::getline(cmd, argv0, '\0') || !std::getline(cmd, argv1, '\0')) continue;
    if (argv0 != "keysim_server" || argv1 != dir) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// The server's work per command over a benchmark's run.
struct ServerWork {
  double start = ServerCpuUs();
  void report(benchmark::State& state, int64_t commands) {
    if (commands > 0) state.counters["server_us_per_cmd"] = (ServerCpuUs() - start) / static_cast<double>(commands);
  }
};

struct SimKey {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  SimKey() {
    char names[4096];
    ULONG size = sizeof names;
    if (SKF_EnumDev(TRUE, names, &size) != SAR_OK) return;
    for (const char* p = names; *p; p += std::strlen(p) + 1)
      if (*p == 'h' && SKF_ConnectDev(S(p), &dev) == SAR_OK) break;
    if (!dev) return;
    if (SKF_OpenApplication(dev, S("BENCH"), &app) != SAR_OK &&
        SKF_CreateApplication(dev, S("BENCH"), S("admin123"), 5, S("user1234"), 5, 0xFF, &app) != SAR_OK)
      return;
    if (SKF_OpenContainer(app, S("C"), &con) != SAR_OK) SKF_CreateContainer(app, S("C"), &con);
  }
  ~SimKey() {
    if (con) SKF_CloseContainer(con);
    if (app) SKF_CloseApplication(app);
    if (dev) SKF_DisConnectDev(dev);
  }
};

// Calls of `commands` commands each until the time is up, with the server's
// work per command.
void Run(benchmark::State& state, int commands, const std::function<ULONG()>& call) {
  ServerWork work;
  for (auto _ : state)
    if (call() != SAR_OK) return state.SkipWithError("command failed");
  work.report(state, state.iterations() * commands);
  state.SetItemsProcessed(state.iterations() * commands);
}

// A command that changes nothing on the key: 8 random bytes.
void BM_SimRandom(benchmark::State& state) {
  SimKey k;
  if (!k.dev) return state.SkipWithError("no simulated key");
  BYTE r[8];
  Run(state, 1, [&] { return SKF_GenRandom(k.dev, r, sizeof r); });
}
BENCHMARK(BM_SimRandom)->UseRealTime();

// A command about the key's stored state that leaves it as it is.
void BM_SimContainerType(benchmark::State& state) {
  SimKey k;
  if (!k.con) return state.SkipWithError("no container");
  ULONG type = 0;
  Run(state, 1, [&] { return SKF_GetContainerType(k.con, &type); });
}
BENCHMARK(BM_SimContainerType)->UseRealTime();

// A right PIN: five commands, the last of which may change stored state.
void BM_SimVerifyPin(benchmark::State& state) {
  SimKey k;
  if (!k.app) return state.SkipWithError("no application");
  ULONG tries = 0;
  Run(state, 5, [&] { return SKF_VerifyPIN(k.app, USER_TYPE, S("user1234"), &tries); });
}
BENCHMARK(BM_SimVerifyPin)->UseRealTime();

// A command that changes stored state every time: a file written.
void BM_SimWriteFile(benchmark::State& state) {
  SimKey k;
  if (!k.app) return state.SkipWithError("no application");
  SKF_CreateFile(k.app, S("f"), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
  BYTE data[16] = {};
  Run(state, 1, [&] {
    ++data[0];
    return SKF_WriteFile(k.app, S("f"), 0, data, sizeof data);
  });
}
BENCHMARK(BM_SimWriteFile)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Once more, with the simulator build of the platform library in place and
  // a folder of its own (short: the server's socket lives there).
  if (!std::getenv("QV_KEY_SIM_DIR")) {
    char dir[] = "/tmp/qvkeybench.XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    std::string lib = QV_SIM_PLATFORM_DIR;
    if (const char* old = std::getenv("LD_LIBRARY_PATH")) lib += std::string(":") + old;
    ::setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
    ::setenv("QV_KEY_SIM_DIR", dir, 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd = "'" + self + "'";
    for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
    int rc = std::system(cmd.c_str());
    std::filesystem::remove_all(dir);  // the server ends when its folder goes
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
