// Request round trips through the WebSocket server and the memory that idle
// connections hold.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/net.h"
#include "ws_client.h"
#include "ws_server.h"

namespace {

using namespace selvane;

// The text behind the label looks like "     5120 kB": std::stol skips the blanks and stops at the
// unit, giving 5120. Without a VmRSS line the result is 0.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A server as the program runs it, logging to a throw-away folder.
struct Server {
  Server() {
    SetLogDirectory("/tmp/selvane-bench-log");
    ServerOptions o;
    // With port 0 no fixed number is assumed; the benchmarks ask Port() for the one in use.
    o.port = 0;
    server = std::make_unique<WsServer>(std::move(o));
    server->Start();
  }
  std::unique_ptr<WsServer> server;
};

// The function-local static is built once, by whichever benchmark thread arrives first, and the
// 8-thread run shares it. Each iteration opens its own connection, so the time includes connect,
// upgrade and close as well as the request.
void BM_RequestRoundTrip(benchmark::State& state) {
  static Server s;
  const std::string request = wsbench::MaskedFrame("FPCancel|0|");
  for (auto _ : state) {
    if (wsbench::RoundTrip(s.server->Port(), request).empty()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime()->Threads(1)->Threads(8);

void BM_IdleConnectionsMemory(benchmark::State& state) {
  static Server s;
  const int n = static_cast<int>(state.range(0));
  // Both are overwritten in each iteration, so the counters below report the last round, not a
  // mean.
  long before = 0, after = 0;
  for (auto _ : state) {
    before = RssKiB();
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(qv::net::ConnectTcp("127.0.0.1", s.server->Port(), 2000));
    // A connect can return before the server has counted the connection. The wait ends after 200 *
    // 5 ms = 1 s at the latest, so a stuck server cannot hang the run.
    for (int i = 0; i < 200 && s.server->ActiveConnections() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = RssKiB();
    for (int fd : fds) qv::net::Close(fd);
    // Waits up to 2 s for the count to fall to zero, so that the next round's "before" is not
    // taken with this round's connections still open.
    for (int i = 0; i < 400 && s.server->ActiveConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["connections"] = n;
  state.counters["rss_KiB"] = static_cast<double>(after);
  state.counters["added_KiB_per_conn"] = static_cast<double>(after - before) / n;
}
BENCHMARK(BM_IdleConnectionsMemory)->Arg(64)->Iterations(3)->UseRealTime();

// The cap full of slow clients: each finishes the upgrade, announces a frame
// of 2,097,151 bytes and sends one byte of it. Resident memory then, and how
// long a normal request takes to be answered.
void BM_CapFullOfSlowClients(benchmark::State& state) {
  static Server s;
  const int n = static_cast<int>(state.range(0));
  // The length 15 is explicit because the zero bytes would otherwise end the literal: 2 header
  // bytes, 8 of length (0x1FFFFF = 2,097,151), 4 of mask and 1 of payload.
  std::string start = wsbench::kUpgrade + std::string("\x81\xFF\0\0\0\0\0\x1F\xFF\xFF\x01\x02\x03\x04x", 15);
  const std::string request = wsbench::MaskedFrame("FPCancel|0|");
  long before = 0, after = 0;
  double answerMs = 0;
  for (auto _ : state) {
    before = RssKiB();
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = qv::net::ConnectTcp("127.0.0.1", s.server->Port(), 2000);
      qv::net::SendAll(fd, start.data(), start.size(), 2000);
      fds.push_back(fd);
    }
    for (int i = 0; i < 200 && s.server->ActiveConnections() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits only for the connection count; this pause leaves time for the bytes
    // already sent to be handled before memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = RssKiB();
    // The slow clients stay open until the answer is in; closing them earlier would time an idle
    // server.
    auto t0 = std::chrono::steady_clock::now();
    if (wsbench::RoundTrip(s.server->Port(), request).empty()) state.SkipWithError("normal request not answered");
    answerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (int fd : fds) qv::net::Close(fd);
    for (int i = 0; i < 400 && s.server->ActiveConnections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["connections"] = n;
  state.counters["rss_KiB"] = static_cast<double>(after);
  state.counters["added_KiB_per_conn"] = static_cast<double>(after - before) / n;
  state.counters["normal_answer_ms"] = answerMs;
}
BENCHMARK(BM_CapFullOfSlowClients)->Arg(64)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
