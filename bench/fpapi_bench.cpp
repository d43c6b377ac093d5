// Fingerprint requests through the service and libPrindle, the simulated
// reader answering at once: FPGetTz (with the capture window's fixed 500 ms
// close delay, headless) and FPImage (no window); and the library's own
// image and text work per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "platform/net.h"
#include "prindle.h"
#include "sim_backends.h"
#include "support.h"
#include "ws_server.h"

namespace {

using namespace selvane;

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string MaskedFrame(const std::string& payload) {
  std::string f = {'\x81', static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ (1 + i % 4));
  return f;
}

// Rates 79, above the service's minimum of 55.
std::vector<uint8_t> Finger() {
  std::vector<uint8_t> img(92160, 255);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 200; ++x) img[static_cast<size_t>(y) * 256 + x] = (x + y) % 2 ? 0 : 255;
  return img;
}

// The service as the program runs it, its reader the simulated one.
struct Setup {
  Setup() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    sim::HidReaderModel& m = hid.add();
    // A real print where the shared data is at hand, else a pattern that
    // rates high enough but holds no minutiae (FPGetTz then answers -6).
    auto prints = fpalgo_test::LoadRealPrints("fvc2002-db1b");
    m.image = prints.empty() ? Finger() : prints.front().image;
    std::memcpy(m.sensor, prints.empty() ? "FPC" : "OPT", 3);
    SetLogDirectory("/tmp/selvane-bench-log");
    ServerOptions o;
    o.port = 0;
    server = std::make_unique<WsServer>(std::move(o));
    server->Start();
  }
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped{&hid};
  std::unique_ptr<WsServer> server;
};

Setup& S() {
  static Setup s;
  return s;
}

bool Recv(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = qv::net::RecvSome(fd, p + got, n - got, 20000);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One request; the reply's text.
std::string RoundTrip(uint16_t port, const std::string& request) {
  int fd = qv::net::ConnectTcp("127.0.0.1", port, 2000);
  if (fd < 0) return {};
  std::string out = kUpgrade + request;
  qv::net::SendAll(fd, out.data(), out.size(), 2000);
  char head[129 + 10];
  std::string reply;
  if (Recv(fd, head, 129 + 2)) {
    size_t n = static_cast<uint8_t>(head[130]) & 0x7F;
    if (n == 126 && Recv(fd, head, 2)) n = static_cast<uint8_t>(head[0]) << 8 | static_cast<uint8_t>(head[1]);
    else if (n == 127 && Recv(fd, head, 8)) n = static_cast<size_t>(static_cast<uint8_t>(head[5])) << 16 |
                                                 static_cast<uint8_t>(head[6]) << 8 | static_cast<uint8_t>(head[7]);
    reply.resize(n);
    if (!Recv(fd, reply.data(), n)) reply.clear();
  }
  static const char kClose[6] = {'\x88', '\x80', 0, 0, 0, 0};
  qv::net::SendAll(fd, kClose, sizeof kClose, 2000);
  char buf[2];
  qv::net::RecvSome(fd, buf, 2, 2000);
  qv::net::Close(fd);
  return reply;
}

void Request(benchmark::State& state, const char* command) {
  Setup& s = S();
  const std::string request = MaskedFrame(command);
  std::string last;
  for (auto _ : state) {
    last = RoundTrip(s.server->Port(), request);
    if (last.rfind("{result:", 0) != 0) state.SkipWithError("no reply");
  }
  // The answer as it stands while the extraction stages may be missing.
  state.SetLabel(last.substr(0, last.find(',')));
  state.SetItemsProcessed(state.iterations());
}

void BM_FPGetTzRoundTrip(benchmark::State& state) { Request(state, "FPGetTz|0|"); }
BENCHMARK(BM_FPGetTzRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FPImageRoundTrip(benchmark::State& state) { Request(state, "FPImage|0|"); }
BENCHMARK(BM_FPImageRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TemplateBase64(benchmark::State& state) {
  uint8_t t[512] = {}, back[513];
  char text[684];
  for (auto _ : state) {
    benchmark::DoNotOptimize(wqBase64Encode(t, 512, text, 684));
    benchmark::DoNotOptimize(wqBase64Decode(text, 684, back));
  }
}
BENCHMARK(BM_TemplateBase64);

void BM_ImageToBmp(benchmark::State& state) {
  std::vector<uint8_t> img = Finger(), bmp(93238);
  for (auto _ : state) benchmark::DoNotOptimize(wqRaw2Bmp(bmp.data(), img.data(), 256, 360));
}
BENCHMARK(BM_ImageToBmp);

}  // namespace

BENCHMARK_MAIN();
